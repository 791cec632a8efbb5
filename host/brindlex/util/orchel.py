"""orchel.py: the platform's built-in app and tool catalogue files (host stand-in).

The catalogue lives under the installation root, in orchel/default/apps.json
(apps) and orchel/default/tools.json (tool servers). Each file holds a JSON list
of entries, or a mapping whose "apps" (or "tools") key holds that list.
"""
import json
import os

from brindlex.lib.util import get_brindlex_root


def get_orchel_dir() -> str:
    return os.path.join(get_brindlex_root(), "orchel", "default")


def get_orchel_apps_path() -> str:
    """Path of the app catalogue file."""
    return os.path.join(get_orchel_dir(), "apps.json")


def is_orchel_available() -> bool:
    """Whether the app catalogue file exists."""
    return os.path.exists(get_orchel_apps_path())


def _load(path, key):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if isinstance(data, dict):
        data = data.get(key, [])
    if not isinstance(data, list):
        raise ValueError(f"Catalogue {path} holds no list of entries")
    for i, entry in enumerate(data):
        if not isinstance(entry, dict):
            raise ValueError(f"Catalogue {path}: entry {i} is not a mapping")
    return data


def load_orchel_apps(path=None) -> list:
    """The entries of the app catalogue file at `path` (default: the installed one)."""
    return _load(path or get_orchel_apps_path(), "apps")


def get_orchel_app_names() -> list:
    """The names of the app catalogue's entries, in file order."""
    if not is_orchel_available():
        return []
    return [e["name"] for e in load_orchel_apps() if "name" in e]


def load_tool_servers(path) -> list:
    """The entries of the tool catalogue file at `path`."""
    return _load(path, "tools")
