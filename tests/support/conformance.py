"""conformance.py: the harness of the conformance tables (coroutine_cases.py,
generator_cases.py), which play misuse on CPython's own objects and on the kit's native ones
alike: a table of cases, what a call gave as plain data, and the shared probes.
"""
import contextlib
import gc
import json
import sys
import warnings
import weakref


def shown(value):
    """`value` as plain data, without addresses."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [shown(v) for v in value]
    return type(value).__name__


def attempt(fn, *args):
    """What calling fn(*args) gave: ["returned", value] or ["raised", type, text]."""
    try:
        return ["returned", shown(fn(*args))]
    except BaseException as e:  # noqa: B902 - BaseExceptions are outcomes here too
        return ["raised", type(e).__name__, str(e)]


@contextlib.contextmanager
def deprecated_throw():
    """For throw() called with the (type, exc, tb) forms that CPython 3.12 deprecated, on purpose:
    their DeprecationWarning is not raised."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"the \(type, exc, tb\) signature of throw\(\)", DeprecationWarning)
        yield


def warned(fn, *args):
    """attempt(fn, *args) with every warning it gave: category, text and the line it names."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = attempt(fn, *args)
    return [out] + [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in caught]


class Box:
    pass


class Table:
    """Cases, each played on every implementation; `isolated` marks those that
    crashed the interpreter: each of them runs in a fresh one."""

    def __init__(self, implementations):
        self.implementations = implementations
        self.cases = {}
        self.isolated = set()

    def case(self, isolated=False):
        def register(fn):
            name = fn.__name__.replace("_", "-")
            self.cases[name] = fn
            if isolated:
                self.isolated.add(name)
            return fn

        return register

    def run(self, name):
        return {kind: self.cases[name](impl) for kind, impl in self.implementations.items()}


# Loads a table file and runs one case: a crash fails that case alone.
CHILD = """
import importlib.util, json, pathlib, sys
path = pathlib.Path(sys.argv[1])
spec = importlib.util.spec_from_file_location(path.stem, path)
cases = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cases)
print(json.dumps(cases.run(sys.argv[2])))
"""


def outcomes(table_module, name, python):
    """What both implementations gave for case `name` of a table module, as
    JSON data; an isolated case runs in a fresh interpreter (python fixture)."""
    if name in table_module.ISOLATED:
        return json.loads(python(CHILD, table_module.__file__, name))
    return json.loads(json.dumps(table_module.run(name)))


def at_recursion_limit(make, draw, seen):
    """Draw from a fresh `make()` through ever deeper calls until draw(obj)
    itself meets the recursion limit, and return seen(obj, error) then. A
    draw that ends the object is passed over."""

    def deep(n, fn):
        return fn() if n == 0 else deep(n - 1, fn)

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        for depth in range(250):
            obj = make()
            entered = []

            def step():
                entered.append(True)
                return draw(obj)

            try:
                deep(depth, step)
            except StopIteration:
                continue
            except RecursionError as e:
                if entered:
                    return seen(obj, e)
            obj.close()
        return "no RecursionError"
    finally:
        sys.setrecursionlimit(limit)


def collected(make):
    """Whether a Box caught in a cycle through the coroutine `make(box)` builds
    is freed by the garbage collector."""
    box = Box()
    box.coro = make(box)
    ref = weakref.ref(box)
    del box
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gc.collect()
    return ref() is None
