"""tools/stubcheck.py: mypy.stubtest compares every module's installed .pyi with the compiled
module, for the interpreter that runs this (`.venv/bin/python tools/stubcheck.py`).

The modules are those of cmake/modules.cmake. A module that cannot be imported because a
third-party package it needs is not installed for this interpreter is skipped, and said so.
"""
import importlib
import importlib.util
import os
import pathlib
import re
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
ALLOWLIST = ROOT / "tools" / "stubtest-allowlist.txt"
# Third-party packages that the stubs name but whose types are taken as Any (see main).
NAMED_ONLY = [f"{package}.*" for package in (
    "torch", "transformers", "sentence_transformers", "numpy", "pandas", "pyarrow", "ray", "datahub",
    "boto3", "botocore", "social_core", "onelogin", "jupyterhub", "dockerspawner", "docker")]


def declared_modules():
    text = (ROOT / "cmake" / "modules.cmake").read_text()
    return re.findall(r"^\s*brindlex_add_module\(\s*([\w.]+)", text, re.MULTILINE)


def missing_dependency(error):
    """The third-party package whose absence made an import fail, or None."""
    top = (error.name or "").partition(".")[0]
    if not top or top == "brindlex" or importlib.util.find_spec(top) is not None:
        return None
    return top


def stub_tree(into):
    """mypy reads stubs from a search path, not from site-packages without a py.typed: copy
    the installed brindlex namespace (the modules' stubs and the host stand-ins they import)."""
    import brindlex

    for portion in reversed(list(brindlex.__path__)):  # the first portion wins, as on import
        for path in pathlib.Path(portion).rglob("*.py*"):
            if path.suffix in (".py", ".pyi") and "__pycache__" not in path.parts:
                target = into / "brindlex" / path.relative_to(portion)
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, target)


def stubtest_with_fastapi_markers(args):
    """mypy.stubtest, except that a FastAPI parameter marker as a default (`Depends(...)`,
    `Query(...)`, `Path(...)` ...) is not held against the parameter's type. fastapi types those
    markers as Any so that `user: User = Depends(current_user)` checks in source; a stub's
    `user: User = ...` cannot say that, and stubtest sees a Depends where a User is declared.
    Whether a default is there at all is still compared."""
    from fastapi import params
    from mypy import stubtest

    markers = (params.Depends, params.Param, params.Body)
    compare_default = stubtest._verify_arg_default_value

    def compare_default_but_markers(stub_arg, runtime_arg):
        for message in compare_default(stub_arg, runtime_arg):
            if not (isinstance(runtime_arg.default, markers) and "has a default value of type" in message):
                yield message

    stubtest._verify_arg_default_value = compare_default_but_markers
    return stubtest.test_stubs(stubtest.parse_options(args))


def main():
    checked = []
    for name in declared_modules():
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            dependency = missing_dependency(e)
            if dependency is None:
                raise
            print(f"stubcheck: skipped {name}: {dependency} is not installed for {sys.executable}")
            continue
        checked.append(name)

    print(f"stubcheck: stubtest over {len(checked)} modules on Python {sys.version.split()[0]} "
          "(mypy reads them first: about a minute)", flush=True)
    with tempfile.TemporaryDirectory(prefix="brindlex-stubcheck-") as tmp:
        stub_tree(pathlib.Path(tmp))
        # The host stand-ins are read for the names the stubs import, not checked themselves;
        # a third-party package without types (pyarrow, boto3 ...) gives Any, as in any user's
        # code, while a module that is not there at all still fails the check. The large typed
        # packages that the stubs only name (torch, Ray, DataHub ...) are given as Any too: mypy
        # would spend three quarters of the check reading them, and the stubs' names, signatures
        # and defaults are compared all the same. SQLAlchemy is read: the stubs' tables are its
        # declarative classes, whose metaclass and mapped attributes are compared.
        config = pathlib.Path(tmp) / "mypy.ini"
        config.write_text("[mypy]\nfollow_imports = silent\ndisable_error_code = import-untyped\n"
                          f"[mypy-{','.join(NAMED_ONLY)}]\nfollow_imports = skip\n")
        os.environ["MYPYPATH"] = tmp
        # From the scratch folder, so that nothing in the working directory shadows the
        # installed package.
        os.chdir(tmp)
        status = stubtest_with_fastapi_markers(["--mypy-config-file", str(config),
                                                "--allowlist", str(ALLOWLIST), *checked])
    if status == 0:
        print(f"stubcheck: {len(checked)} modules match their stubs on Python {sys.version.split()[0]}")
    return status


if __name__ == "__main__":
    sys.exit(main())
