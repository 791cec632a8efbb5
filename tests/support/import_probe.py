"""import_probe.py: import a module in a fresh interpreter with host modules missing or replaced
(the import_failure fixture of tests/conftest.py runs `python -m support.import_probe`).

Each listed package searches only the module's own file (in its own package)
and a directory holding the given files; import, report how it failed, then
give the packages their path back and import again, so nothing the failed
import left behind can pass unseen.

Arguments: the dotted module, {package: {file: text}} as JSON, and a fresh folder for the
replacements. Prints how the first import failed as JSON (null if it did not).
"""
import importlib
import importlib.util
import json
import os
import sys

module, packages, root = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
# The module's own file alone, linked into a folder of its own: an installed tree
# keeps the host's stand-ins right beside it.
origin = importlib.util.find_spec(module).origin
own = os.path.join(root, "_own")
os.makedirs(own)
os.symlink(origin, os.path.join(own, os.path.basename(origin)))
saved = {}
for package, files in packages.items():
    where = os.path.join(root, package)
    os.makedirs(where)
    for name, text in files.items():
        with open(os.path.join(where, name), "w") as f:
            f.write(text)
    pkg = importlib.import_module(package)
    saved[package] = pkg.__path__
    pkg.__path__ = [own, where] if module.rpartition(".")[0] == package else [where]
try:
    importlib.import_module(module)
    failure = None
except Exception as e:
    failure = {"type": type(e).__name__, "message": str(e).replace(root, "{root}"),
               "name": getattr(e, "name", None), "chained": e.__cause__ or e.__context__,
               "loaded": module in sys.modules}
    failure["chained"] = repr(failure["chained"]) if failure["chained"] else None
for package, path in saved.items():
    sys.modules[package].__path__ = path
for name, m in list(sys.modules.items()):
    if (getattr(m, "__file__", None) or "").startswith(root):
        del sys.modules[name]
importlib.import_module(module)
print(json.dumps(failure))
