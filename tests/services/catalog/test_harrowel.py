"""The plugin loader: class-name rule, the plugins folder, its error texts and refused names.

Each case runs in a fresh interpreter, since loading a plugin puts the plugins folder first on
the process's module search path for good."""
import json

import pytest

from support.processes import scaled

# A copy of the loader beside a plugins folder of small plugin modules.
_TABLE = r"""
import importlib.util, json, os, shutil, sys
root, names = sys.argv[1], json.loads(sys.argv[2])
so = importlib.util.find_spec("brindlex.services.catalog.harrowel").origin
os.makedirs(os.path.join(root, "plugins"))
shutil.copy(so, root)
files = {
    "my_data_ombrine.py": "class MyDataPlugin: pass",
    "datahub_x.py": "class DatahubPlugin: pass",
    "data.py": "class Plugin: pass",
    "data_.py": "class DataPlugin: pass",
    "a__b.py": "class APlugin: pass",
    "broken_x.py": "import no_such_module_anywhere",
    "lacking_x.py": "x = 1",
    "attrerr_x.py": "import os\nos.no_such_attribute",
    "value_x.py": "raise ValueError('boom')",
    "func_x.py": "def FuncPlugin(): pass",
}
for name, text in files.items():
    with open(os.path.join(root, "plugins", name), "w") as f:
        f.write(text)
spec = importlib.util.spec_from_file_location("harrowel", os.path.join(root, os.path.basename(so)))
loader = importlib.util.module_from_spec(spec)
spec.loader.exec_module(loader)
folder = os.path.join(os.path.dirname(os.path.realpath(loader.__file__)), "plugins")
out = {}
for name in names:
    before = list(sys.path)
    try:
        found = loader.load_plugin(name)
        out[name] = ["ok", found.__name__, found.__module__]
    except Exception as e:
        cause = e.__cause__
        out[name] = [type(e).__name__, str(e).replace(root, "{root}"), type(cause).__name__ if cause else None]
    out[name].append(sys.path[: len(sys.path) - len(before)] == [folder] and sys.path[1:] == before)
print(json.dumps(out))
"""

CASES = {
    "my_data_ombrine": ["ok", "MyDataPlugin", "my_data_ombrine"],
    "MY_DATA_OMBRINE": ["ok", "MyDataPlugin", "my_data_ombrine"],
    "dataHub_x": ["ok", "DatahubPlugin", "datahub_x"],
    "data": ["ok", "Plugin", "data"],
    "data_": ["ok", "DataPlugin", "data_"],
    "a__b": ["ok", "APlugin", "a__b"],
    "func_x": ["ok", "FuncPlugin", "func_x"],
    "missing_x": ["ImportError", "Plugin 'missing_x' not found in the plugins directory.", "ModuleNotFoundError"],
    "broken_x": ["ImportError", "Plugin 'broken_x' not found in the plugins directory.", "ModuleNotFoundError"],
    "Lacking_X": ["AttributeError",
                  "Plugin 'Lacking_X' does not define a 'LackingPlugin' class in the plugins directory.",
                  "AttributeError"],
    "attrerr_x": ["AttributeError",
                  "Plugin 'attrerr_x' does not define a 'AttrerrPlugin' class in the plugins directory.",
                  "AttributeError"],
    "value_x": ["ValueError", "boom", None],
    # Refused: not a plugin name, or a module that lies outside the plugins folder.
    "": ["ImportError", "Plugin '' not found in the plugins directory.", "ImportError"],
    "_x": ["ImportError", "Plugin '_x' not found in the plugins directory.", "ImportError"],
    "../x": ["ImportError", "Plugin '../x' not found in the plugins directory.", "ImportError"],
    "x.y": ["ImportError", "Plugin 'x.y' not found in the plugins directory.", "ImportError"],
    "json": ["ImportError", "Plugin 'json' not found in the plugins directory.", "ImportError"],
    "os": ["ImportError", "Plugin 'os' not found in the plugins directory.", "ImportError"],
    "sys": ["ImportError", "Plugin 'sys' not found in the plugins directory.", "ImportError"],
    "bad\ud800": ["ImportError", "Plugin 'bad\ud800' not found in the plugins directory.", "ImportError"],
}


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    import subprocess
    import sys

    root = tmp_path_factory.mktemp("loader")
    r = subprocess.run([sys.executable, "-c", _TABLE, str(root), json.dumps(list(CASES))],
                       capture_output=True, text=True, timeout=scaled(120))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("name", list(CASES), ids=lambda n: ascii(n)[1:-1] or "empty")
def test_names_and_errors(table, name):
    *result, path_grew_by_one = table[name]
    assert result == CASES[name]
    assert path_grew_by_one  # the plugins folder first, once per call, whatever the outcome


_REAL = r"""
import json, logging, os, sys
os.environ["BRINDLEX_RUNTIME_CONFIG_DB"] = os.path.abspath("runtime_config.db")
from brindlex.services.catalog import harrowel
from brindlex.services.catalog.plugins import data_ombrine as dotted
from brindlex.services.catalog.config import settings
settings.datahub_rest_host, settings.rest_port = "127.0.0.1", 9
cls = harrowel.load_plugin("data_ombrine")
again = harrowel.load_plugin("Data_Ombrine")
bare = sys.modules["data_ombrine"]
out = {
    "class": cls.__name__, "same_again": cls is again, "is_dotted": cls is dotted.DataPlugin,
    "same_file": bare.__file__ == dotted.__file__, "module": cls.__module__,
    "logger": cls().logger.name, "dotted_logger": dotted.DataPlugin().logger.name,
    "front": sys.path[:2] == [sys.path[0]] * 2,
}
for bad in (None, b"data_ombrine", type("S", (str,), {})("data_ombrine")):
    before = len(sys.path)
    try:
        harrowel.load_plugin(bad)
    except TypeError as e:
        out.setdefault("refused", []).append([str(e), len(sys.path) == before])
print(json.dumps(out))
"""


def test_catalog_plugin_under_its_bare_name(python):
    out = json.loads(python(_REAL))
    assert out.pop("refused") == [
        ["Argument 'plugin_name' has incorrect type (expected str, got NoneType)", True],
        ["Argument 'plugin_name' has incorrect type (expected str, got bytes)", True],
        ["Argument 'plugin_name' has incorrect type (expected str, got S)", True],
    ]
    assert out == {"class": "DataPlugin", "same_again": True, "is_dotted": False, "same_file": True,
                   "module": "data_ombrine", "logger": "data_ombrine",
                   "dotted_logger": "brindlex.services.catalog.plugins.data_ombrine", "front": True}
