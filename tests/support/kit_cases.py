"""Native functions, the route layer's catch-all and work handed to a thread, played beside the
Python they stand for.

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
import _offloadprobe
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
    """What _routeprobe.answer_inside stands for (raising in its except clauses without `from`,
    as the route handlers do)."""
    try:
        fn()
        raise _Answer(HTTPException(status_code=operator.index(status), detail="answered by the handler"))
    except _Answer as own:
        raise own.exc  # noqa: B904
    except Exception as e:
        logging.getLogger("routeprobe").error(f"Call failed: {e}")
        raise HTTPException(status_code=500, detail=f"{e}")  # noqa: B904


_OFFLOAD_SOURCE = '''
import asyncio
marker = "module global"
async def global_in_thread(name):
    def global_in_thread_work(name):
        try:
            return globals()[name]
        except KeyError:
            raise NameError(f"name {name!r} is not defined") from None
    return await asyncio.to_thread(global_in_thread_work, name)
'''


def _python_modules():
    """The Python modules standing beside the probes: one whose function reads its globals, and
    one whose coroutine hands work to a thread (in sys.modules, as an imported module is)."""
    globals_module = types.ModuleType("kit_cases_globals")
    globals_module.global_by_buffer = types.FunctionType(_global_by_buffer.__code__, vars(globals_module),
                                                         "global_by_buffer", _global_by_buffer.__defaults__)
    offload = types.ModuleType("kit_cases_offload")
    exec(_OFFLOAD_SOURCE, vars(offload))
    sys.modules[offload.__name__] = offload
    return globals_module, offload


_globals_module, _offload_module = _python_modules()
PYTHON = types.SimpleNamespace(globals_module=_globals_module, answer_inside=_answer_inside,
                               offload_module=_offload_module)
NATIVE = types.SimpleNamespace(globals_module=_kitprobe, answer_inside=_routeprobe.answer_inside,
                               offload_module=_offloadprobe)
IMPLEMENTATIONS = {"python": PYTHON, "native": NATIVE}

TABLE = Table(IMPLEMENTATIONS)
CASES, ISOLATED, case = TABLE.cases, TABLE.isolated, TABLE.case


# ------------------------------------------------------------ module globals ---

@case(isolated=True)
def global_looked_up_while_a_key_compares(impl):
    """The globals hold keys whose __eq__ runs code while a name is looked up: code that makes the
    same function look up many new names (each compared as often as the interpreter's lookup
    compares it), or that binds the very name looked up."""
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
    found = attempt(lookup, "zzq1")
    by_function = compared.count("zzq1")
    # How often the colliding key is compared depends on where the name's hash (the hash seed's)
    # leads the probe in this very dict: the function compares it as often as the dict's own lookup.
    busy.append(True)
    vars(module).get("zzq1")
    busy.clear()
    by_dict = compared.count("zzq1") - by_function
    out = [found, by_function == by_dict, attempt(lookup, "shared"), attempt(lookup, "nm05"),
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


# ---------------------------------------------------------- work in a thread ---

@case()
def work_in_a_thread_reads_the_callers_own_globals(impl):
    """Whatever the caller's __module__ says, and whether or not its module is still in
    sys.modules."""
    module = impl.offload_module
    fn = module.global_in_thread

    def outcome():
        return attempt(asyncio.run, fn("marker"))

    out = [outcome()]
    try:
        fn.__module__ = "json"
        out.append(outcome())
        fn.__module__ = module.__name__
        sys.modules.pop(module.__name__)
        out.append(outcome())
    finally:
        fn.__module__ = module.__name__
        sys.modules[module.__name__] = module
    return out


run = TABLE.run


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1])))
