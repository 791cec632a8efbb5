"""What the tests share: stand-in services, fake servers, sample data and harnesses.

pytest puts tests/ on sys.path (pyproject.toml), so a test imports these as
`from support.velmora import ...`; child interpreters that keep the test's sys.path do too.
"""
import importlib.util
import pathlib
import sys


def sibling(test_file, name):
    """The test module `name` beside `test_file`, for the settings and steps it shares with
    another test module. pytest imports test modules under names of its own (importlib mode):
    this imports the file once, under "support.siblings.<folder>.<name>"."""
    path = pathlib.Path(test_file).resolve().with_name(name + ".py")
    key = f"support.siblings.{path.parent.name}.{name}"
    if key not in sys.modules:
        spec = importlib.util.spec_from_file_location(key, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[key] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[key]
            raise
    return sys.modules[key]
