"""Native functions and the route layer's catch-all, played beside the Python they stand for.

Each case takes the implementation to use (`PYTHON` or `NATIVE`) and returns what it saw, as
plain data; the two must agree. test_kit_conformance.py runs the table; `python -m
support.kit_cases CASE` (tests/ on PYTHONPATH) runs one case in a fresh interpreter and prints
both outcomes as JSON. The harness is conformance.py, shared with coroutine_cases.py.
"""
import asyncio
import json
import logging
import operator
import sys
import types

import _kitprobe
import _routeprobe
from fastapi import HTTPException

from support.conformance import Table, attempt

# ------------------------------------------------ the two implementations ---


def _global_by_buffer(name, times, shift=0):
    for _ in range(times):
        found = eval(name)  # the name as the function's code would read it: its globals, then builtins
    return found


class _Answer(BaseException):
    def __init__(self, exc):
        self.exc = exc


async def _answer_inside(fn, status):
    try:
        fn()
        raise _Answer(HTTPException(status_code=operator.index(status), detail="answered by the handler"))
    # Raised in the except clauses without `from`, as the handlers it stands for raise them.
    except _Answer as own:
        raise own.exc  # noqa: B904
    except Exception as e:
        logging.getLogger("routeprobe").error(f"Call failed: {e}")
        raise HTTPException(status_code=500, detail=f"{e}")  # noqa: B904


def _python_modules():
    """The Python module standing beside the probe: one whose function reads its globals."""
    globals_module = types.ModuleType("kit_cases_globals")
    globals_module.global_by_buffer = types.FunctionType(_global_by_buffer.__code__, vars(globals_module),
                                                         "global_by_buffer", _global_by_buffer.__defaults__)
    return globals_module


PYTHON = types.SimpleNamespace(globals_module=_python_modules(), answer_inside=_answer_inside)
NATIVE = types.SimpleNamespace(globals_module=_kitprobe, answer_inside=_routeprobe.answer_inside)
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


# ------------------------------------------------------------------ catch-all ---

@case()
def catch_all_takes_an_error_of_the_cpp_side(impl):
    """The handler's own answer comes from inside its catch-all, after reading its status: a
    status that is no int fails there (on the C++ side, a failed cast), and is logged and
    answered 500 with its text, whatever the text."""
    records = []
    handler = type("Records", (logging.Handler,), {"emit": lambda self, r: records.append(r.getMessage())})()
    logger = logging.getLogger("routeprobe")
    logger.addHandler(handler)

    def outcome(status):
        records.clear()
        try:
            asyncio.run(impl.answer_inside(lambda: None, status))
            return "returned"
        except HTTPException as e:
            return [e.status_code, [r.replace(e.detail, "<detail>") for r in records]]
        except Exception as e:
            return [type(e).__name__, list(records)]

    try:
        return [outcome(status) for status in (404, "404", 4.0)]
    finally:
        logger.removeHandler(handler)


run = TABLE.run


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1])))
