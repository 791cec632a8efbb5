"""Native functions, played beside the Python they stand for.

Each case takes the implementation to use (`PYTHON` or `NATIVE`) and returns what it saw, as
plain data; the two must agree. test_kit_conformance.py runs the table; `python -m
support.kit_cases CASE` (tests/ on PYTHONPATH) runs one case in a fresh interpreter and prints
both outcomes as JSON. The harness is conformance.py, shared with coroutine_cases.py.
"""
import json
import sys
import types

import _kitprobe

from support.conformance import Table, attempt

# ------------------------------------------------ the two implementations ---


def _global_by_buffer(name, times, shift=0):
    for _ in range(times):
        found = eval(name)  # the name as the function's code would read it: its globals, then builtins
    return found


def _python_modules():
    """The Python module standing beside the probe: one whose function reads its globals."""
    globals_module = types.ModuleType("kit_cases_globals")
    globals_module.global_by_buffer = types.FunctionType(_global_by_buffer.__code__, vars(globals_module),
                                                         "global_by_buffer", _global_by_buffer.__defaults__)
    return globals_module


PYTHON = types.SimpleNamespace(globals_module=_python_modules())
NATIVE = types.SimpleNamespace(globals_module=_kitprobe)
IMPLEMENTATIONS = {"python": PYTHON, "native": NATIVE}

TABLE = Table(IMPLEMENTATIONS)
CASES, ISOLATED, case = TABLE.cases, TABLE.isolated, TABLE.case


# ------------------------------------------------------------ module globals ---

@case(isolated=True)
def global_looked_up_while_a_key_compares(impl):
    """The globals hold keys whose __eq__ runs code while a name is looked up: code that makes the
    same function look up many new names (each name is compared once, as by the interpreter), or
    that binds the very name looked up."""
    module = impl.globals_module

    def lookup(name):
        return module.global_by_buffer(name, 1)

    busy, compared = [], []

    class LooksUpOthers:
        def __hash__(self):
            return hash("zzq1")

        def __eq__(self, other):
            compared.append(other)
            if not busy:
                busy.append(True)
                for i in range(40):
                    attempt(lookup, "nm%02d" % i)
                busy.clear()
            return False

    class BindsTheName:
        bound = False

        def __hash__(self):
            return hash("zzq2")

        def __eq__(self, other):
            if not self.bound:
                self.bound = True
                vars(module)["zzq2"] = "bound meanwhile"
            return False

    vars(module)[LooksUpOthers()] = "looks up others"
    vars(module)[BindsTheName()] = "binds the name"
    module.shared = "shared"
    out = [attempt(lookup, "zzq1"), compared.count("zzq1"), attempt(lookup, "shared"), attempt(lookup, "nm05"),
           attempt(lookup, "zzq2"), attempt(lookup, "zzq2")]
    module.zzq2 = "rebound"
    return out + [attempt(lookup, "zzq2"), attempt(lookup, "len")]


run = TABLE.run


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1])))
