"""tool_templates.py: the prebuilt tool templates, read from a file (host stand-in).

The file is <installation root>/orchel/default/tool_templates.json: a JSON list
of templates. A template is a mapping with "name" and, optionally, "description",
"image", "port", "capabilities", "required_env_vars" (names a deployment must
supply), "env_defaults" (name to default value), "category" and "tags".
"""
import copy
import json
import os

from brindlex.lib.util import get_brindlex_root

LIST_KEYS = ("capabilities", "required_env_vars", "tags")


def get_tool_templates_path() -> str:
    return os.path.join(get_brindlex_root(), "orchel", "default", "tool_templates.json")


def _check(path, templates):
    if not isinstance(templates, list):
        raise ValueError(f"Tool template file {path} holds no list of templates")
    for i, t in enumerate(templates):
        if not isinstance(t, dict) or not isinstance(t.get("name"), str) or not t["name"]:
            raise ValueError(f"Tool template file {path}: template {i} is not a mapping with a name")
        for key in LIST_KEYS:
            value = t.get(key, [])
            if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
                raise ValueError(f"Tool template file {path}: '{key}' of {t['name']} is not a list of texts")
        if not isinstance(t.get("env_defaults", {}), dict):
            raise ValueError(f"Tool template file {path}: 'env_defaults' of {t['name']} is not a mapping")
        port = t.get("port")
        if port is not None and (type(port) is not int or not 1 <= port <= 65535):
            raise ValueError(f"Tool template file {path}: 'port' of {t['name']} is not a port number")
    return templates


class ToolTemplateLibrary:
    """The prebuilt tool templates of the installation; the file is read once per library."""

    def __init__(self, path=None):
        self.path = path or get_tool_templates_path()
        self._templates = None

    def _load(self):
        if self._templates is None:
            if not os.path.exists(self.path):
                self._templates = []
            else:
                with open(self.path, encoding="utf-8") as f:
                    try:
                        data = json.load(f)
                    except ValueError as e:
                        raise ValueError(f"Tool template file {self.path} is not JSON: {e}") from None
                self._templates = _check(self.path, data)
        return self._templates

    def get_prebuilt_templates(self) -> list:
        """Every prebuilt template, in the file's order (copies: changing them changes no library)."""
        return copy.deepcopy(self._load())

    def get_template(self, name):
        """The first prebuilt template called `name`, or None."""
        found = next((t for t in self._load() if t["name"] == name), None)
        return copy.deepcopy(found)
