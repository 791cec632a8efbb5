"""Records, classes, exact checks, argument binding and imports of the kit."""
import asyncio
import builtins
import copy
import functools
import importlib
import importlib.util
import inspect
import json
import os
import pickle
import sys
import threading
import types
import typing

import _kitprobe as probe
import pydantic
import pytest
from starlette._utils import is_async_callable

from support.memory import rss_kib

# ---------------------------------------------------------------- records ---

def test_record_shape():
    assert list(probe.Item.model_fields) == ["name", "tags", "child", "count"]
    assert probe.Item.__doc__ == "An item to store."
    assert probe.Item.__module__ == "_kitprobe" and probe.Item.__qualname__ == "Item"
    assert probe.Item.Config.__qualname__ == "Item.Config"
    schema = probe.Item.model_json_schema()
    assert schema["description"] == "An item to store."
    assert schema["properties"]["tags"]["description"] == "Free tags"
    assert schema["properties"]["count"] == {"default": 0, "description": "How many", "title": "Count", "type": "integer"}
    assert schema["required"] == ["name"]


def test_record_defaults_and_forward_reference():
    a, b = probe.Item(name="a"), probe.Item(name="b")
    a.tags.append("x")
    assert b.tags == []
    item = probe.Item(name="c", child={"value": 3})
    assert type(item.child) is probe.Child and item.child.value == 3


def test_record_validates_from_attributes():
    class Row:
        name, tags, child, count = "row", ["t"], None, 2

    assert probe.Item.model_validate(Row()).model_dump() == {"name": "row", "tags": ["t"], "child": None, "count": 2}


def test_redeclared_field_keeps_its_place():
    assert list(probe.Derived.model_fields) == ["name", "tags", "child", "count", "extra"]
    assert probe.Derived(name="d").count == "many"


# ---------------------------------------------------------------- classes ---

def test_class_over_python_base():
    d = probe.CountingDict()
    d["a"] = 1
    d["b"] = 2
    assert (dict(d), d.writes, d.size) == ({"a": 1, "b": 2}, 2, 2)
    assert asyncio.run(d.fetch("b")) == 2
    made = probe.CountingDict.with_keys("x", "y")
    assert type(made) is probe.CountingDict and made.writes == 2
    assert probe.CountingDict.kind() == "counting"
    assert probe.CountingDict.__doc__ == "A dict that counts its writes."
    assert probe.CountingDict.fetch.__qualname__ == "CountingDict.fetch"
    assert probe.CountingDict.size.__doc__ == "Number of keys."
    assert inspect.signature(probe.CountingDict.__setitem__).parameters.keys() == {"self", "key", "value"}


def test_python_subclass_of_native_class_chains_super():
    class Loud(probe.CountingDict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value * 2)

    d = Loud()
    d["k"] = 2
    assert (d["k"], d.writes) == (4, 1)


# ------------------------------------------------------ binding and checks ---

def py_typed(path, count=0, items=None, *args, flag=False, **kwargs):
    return (path, count, items, args, flag, kwargs)


def py_echo(value):
    pass


@pytest.mark.parametrize(
    "native, python, args, kwargs",
    [
        (probe.echo, py_echo, (1, 2), {}),
        (probe.echo, py_echo, (), {}),
        (probe.echo, py_echo, (), {"other": 1}),
        (probe.echo, py_echo, (1,), {"value": 1}),
        (probe.typed, py_typed, (), {}),
        (probe.typed, py_typed, ("p",), {"path": "q"}),
    ],
    ids=["too-many", "missing", "unexpected-keyword", "twice", "missing-of-many", "twice-of-many"],
)
def test_binding_errors_read_like_python(native, python, args, kwargs):
    _same_binding_error(native, python, args, kwargs)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, "x"), {}, ("fast", 1, "x")),
        ((-1, "x"), {}, ("ordinary", -1, "x")),  # the fast body declines
        ((1,), {"right": "x"}, ("ordinary", 1, "x")),
        ((), {"left": 1, "right": "x"}, ("ordinary", 1, "x")),
        ((0, "x"), {}, ValueError("zero")),
        ((True, "x"), {}, TypeError("Argument 'left' has incorrect type (expected int, got bool)")),
        ((1,), {}, TypeError("fast_pair() missing 1 required positional argument: 'right'")),
        ((1, "x", 2), {}, TypeError("fast_pair() takes 2 positional arguments but 3 were given")),
    ],
    ids=["fast", "declined", "keyword", "all-keywords", "raises", "wrong-type", "missing", "too-many"],
)
def test_fast_body_serves_plain_calls_only(args, kwargs, expected):
    fast_answer = isinstance(expected, ValueError) or (isinstance(expected, tuple) and expected[0] == "fast")
    if fast_answer and not probe.fast_paths():
        expected = ("ordinary", *args)  # built without the speed-only paths: the ordinary body answers
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as caught:
            probe.fast_pair(*args, **kwargs)
        assert str(caught.value) == str(expected)
    else:
        assert probe.fast_pair(*args, **kwargs) == expected


def py_fallback(awaitable, other, log=None):
    pass


def py_options(path, *, flag=False, mode):
    pass


# Which error comes first when a call is wrong in more than one way, and the
# words for keyword-only arguments given beside too many positional ones.
@pytest.mark.parametrize(
    "native, python, args, kwargs",
    [
        (probe.echo, py_echo, (1, 2), {"zz": 3}),
        (probe.echo, py_echo, (1, 2), {"value": 3}),
        (probe.fallback, py_fallback, (1, 2, 3, 4), {"log": 5}),
        (probe.fallback, py_fallback, (1, 2, 3, 4), {"nope": 5}),
        (probe.options, py_options, (1, 2), {"flag": True}),
        (probe.options, py_options, (1, 2, 3), {"flag": True, "mode": "w"}),
        (probe.options, py_options, (1,), {}),
        (probe.echo, py_echo, (), {"\udcff": 1}),
        (probe.typed, py_typed, ("p",), {"flag": 1, "\udcff": 2, "path": "q"}),
    ],
    ids=["too-many-and-unexpected", "too-many-and-twice", "too-many-of-many-and-twice",
         "too-many-of-many-and-unexpected", "too-many-and-keyword-only", "too-many-and-keyword-only-args",
         "missing-keyword-only", "surrogate-keyword", "surrogate-into-kwargs-then-twice"],
)
def test_binding_errors_come_in_pythons_order(native, python, args, kwargs):
    _same_binding_error(native, python, args, kwargs)


def _same_binding_error(native, python, args, kwargs):
    with pytest.raises(TypeError) as expected:
        python(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        coro = native(*args, **kwargs)
        coro.close()
    assert str(got.value).replace("py_", "") == str(expected.value).replace("py_", "")


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "Argument 'path' has incorrect type (expected str, got int)"),
        ((Text("p"),), {}, "Argument 'path' has incorrect type (expected str, got Text)"),
        ((None,), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
        (("p", True), {}, "Argument 'count' has incorrect type (expected int, got bool)"),
        (("p",), {"count": 1.0}, "Argument 'count' has incorrect type (expected int, got float)"),
        (("p", 0, ()), {}, "Argument 'items' has incorrect type (expected list, got tuple)"),
    ],
    ids=["int-for-str", "str-subclass", "none-not-optional", "bool-for-int", "float-for-int", "tuple-for-list"],
)
def test_exact_argument_types(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.typed(*args, **kwargs)
    assert str(info.value) == message


def test_exact_argument_types_accept_declared_values():
    assert probe.typed("p", 3, None, 1, flag=True, x=2) == ("p", 3, None, (1,), True, {"x": 2})
    assert probe.typed("p", items=[1]) == ("p", 0, [1], (), False, {})


def test_coroutine_arguments_are_checked_before_a_coroutine_exists():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'item'"):
        probe.create_item()


@pytest.mark.parametrize(
    "value, error",
    [([1], None), (None, None), ((1,), "Expected list, got tuple"), ("x" * 300, "Expected list, got str")],
    ids=["list", "none", "tuple", "str"],
)
def test_exact_result_type(value, error):
    if error is None:
        assert probe.as_list(value) is value
    else:
        with pytest.raises(TypeError) as info:
            probe.as_list(value)
        assert str(info.value) == error


def test_method_calls_and_interned_names():
    assert probe.replace_in("a-b-c", "-", "+") == "a+b+c"
    assert probe.name_of(probe.CountingDict) == "CountingDict"
    with pytest.raises(TypeError, match="replace expected at least 2 arguments|must be str"):
        probe.replace_in("abc", 1, "x")
    with pytest.raises(AttributeError, match="'int' object has no attribute 'replace'"):
        probe.replace_in(1, "a", "b")
    with pytest.raises(AttributeError):
        probe.name_of(1)


def test_function_metadata():
    f = probe.create_item
    assert (f.__name__, f.__qualname__, f.__module__) == ("create_item", "create_item", "_kitprobe")
    assert f.__globals__ is vars(probe)
    sig = inspect.signature(f)
    assert list(sig.parameters) == ["item", "item_id", "user"]
    assert sig.return_annotation is probe.Item
    assert f.__annotations__["item"] is probe.Item
    # Names are interned, as a Python function's are: keywords spread from the signature
    # (FastAPI's call(**values)) are then the very names the call binds.
    names = [*sig.parameters, *f.__annotations__, *f.__code__.co_varnames]
    assert all(name is sys.intern(name) for name in names), names


def test_native_recursion_ends_in_recursion_error():
    class Loop(dict):
        pass

    # A native function calling itself through Python must hit the recursion limit.
    d = probe.CountingDict()
    d.data = d  # UserDict.__setitem__ writes into self.data, which is d again
    with pytest.raises(RecursionError):
        d["x"] = 1


# ---------------------------------------------------------------- imports ---

def test_import_failures_read_like_python():
    with pytest.raises(ModuleNotFoundError, match=r"^No module named 'no_such_module_x'$"):
        probe.import_from("no_such_module_x", "y")
    with pytest.raises(ImportError) as native:
        probe.import_from("os", "no_such_name")
    try:
        from os import no_such_name  # noqa: F401
    except ImportError as exc:
        expected = exc
    assert type(native.value) is ImportError
    assert str(native.value) == str(expected)
    assert probe.import_from("os", "path") is os.path
    assert probe.import_from("email", "charset") is sys.modules["email.charset"]


def _fetch(module, name):
    return "{fetch:" + module + ":" + name + "}\n"


# Package trees ({pkg} is the package's name) and the module to import; the
# import under test is {fetch:...}: a `from ... import` statement on one side,
# kit::import_from on the other.
IMPORT_CASES = {
    "submodule-whose-import-fails": (
        {"__init__.py": "", "sub.py": "import missing_dependency_xyz\n",
         "driver.py": _fetch("{pkg}", "sub")}, "driver"),
    "name-missing-from-package": ({"__init__.py": "", "driver.py": _fetch("{pkg}", "nothing")}, "driver"),
    "submodule-not-yet-imported": (
        {"__init__.py": "", "sub.py": "value = 1\n",
         "driver.py": _fetch("{pkg}", "sub") + "assert got.value == 1\n"}, "driver"),
    "circular-import": (
        {"__init__.py": "", "a.py": "import {pkg}.b\nx = 1\n", "b.py": _fetch("{pkg}.a", "x")}, "a"),
    "submodule-halted-by-none": (
        {"__init__.py": "import sys\nsys.modules[__name__ + '.sub'] = None\n", "sub.py": "",
         "driver.py": _fetch("{pkg}", "sub")}, "driver"),
    "namespace-package": (
        {"__init__.py": "", "space/x.py": "", "driver.py": _fetch("{pkg}.space", "nothing")}, "driver"),
    "attribute-of-a-module": (
        {"__init__.py": "", "mod.py": "value = 2\n",
         "driver.py": _fetch("{pkg}.mod", "value") + "assert got == 2\n"}, "driver"),
}


@pytest.mark.parametrize("case", list(IMPORT_CASES))
def test_import_from_fails_as_the_import_statement(case, tmp_path, monkeypatch):
    files, entry = IMPORT_CASES[case]
    monkeypatch.syspath_prepend(str(tmp_path))
    statements = {
        "py_" + case.replace("-", "_"): "from {module} import {name} as got",
        "kit_" + case.replace("-", "_"): "import _kitprobe\ngot = _kitprobe.import_from({module!r}, {name!r})",
    }
    seen = []
    for pkg, statement in statements.items():
        for path, text in files.items():
            text = text.replace("{pkg}", pkg)
            while "{fetch:" in text:
                start = text.index("{fetch:")
                end = text.index("}", start)
                _, module, name = text[start + 1:end].split(":")
                text = text[:start] + statement.format(module=module, name=name) + text[end + 1:]
            target = tmp_path / pkg / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
        try:
            importlib.import_module(f"{pkg}.{entry}")
            seen.append("imported")
        except ImportError as e:
            shown = lambda v: v if v is None else str(v).replace(pkg, "PKG").replace(str(tmp_path), "ROOT")
            seen.append([type(e).__name__, shown(e), shown(e.name), shown(e.path)])
        finally:
            for name in [m for m in sys.modules if m == pkg or m.startswith(pkg + ".")]:
                del sys.modules[name]
    assert seen[1] == seen[0]


# ------------------------------------------------------ two module names ---

def test_one_shared_object_under_two_module_names():
    spec = importlib.util.spec_from_file_location("kitalias._kitprobe", probe.__file__)
    alias = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = alias
    try:
        spec.loader.exec_module(alias)
        assert alias is not probe
        assert alias.Item is not probe.Item and alias.Item.__module__ == "kitalias._kitprobe"
        assert alias.create_item.__globals__ is vars(alias)
        assert asyncio.run(alias.relay(alias.echo(1))) == asyncio.run(probe.relay(probe.echo(1))) == 1
        alias.store = "alias-only"
        assert probe.store != "alias-only"
    finally:
        del sys.modules[spec.name]


# ------------------------------------------- functions as Python's are ---

def py_function():
    pass


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("value", [12345, None, "deleted"], ids=["int", "none", "del"])
def test_function_names_must_be_text(attr, value):
    def assign(f):
        if value == "deleted":
            delattr(f, attr)
        else:
            setattr(f, attr, value)

    with pytest.raises(TypeError) as expected:
        assign(py_function)
    with pytest.raises(TypeError) as got:
        assign(probe.echo)
    assert str(got.value) == str(expected.value)
    assert (probe.echo.__name__, probe.echo.__qualname__) == ("echo", "echo")


def test_renamed_function_names_its_coroutines(python):
    # Run apart: a coroutine's "never awaited" warning once formatted a
    # non-text name and aborted the interpreter.
    out = python(
        "import gc, warnings, _kitprobe as probe\n"
        "try:\n"
        "    probe.echo.__qualname__ = 12345\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "probe.echo.__qualname__ = 'Renamed.echo'\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    probe.echo(1)\n"
        "    gc.collect()\n"
        "print([str(w.message) for w in caught], repr(probe.echo).split(' at ')[0])\n"
    )
    assert out.splitlines() == [
        "__qualname__ must be set to a string object",
        "[\"coroutine 'Renamed.echo' was never awaited\"] <function Renamed.echo",
    ]


@pytest.mark.parametrize(
    "fn", [py_function, probe.echo, probe.typed, probe.CountingDict.fetch], ids=lambda f: f.__qualname__
)
def test_functions_copy_and_pickle_as_themselves(fn):
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn
    assert copy.deepcopy([fn])[0] is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_pickling_a_function_that_moved_fails_as_for_python(monkeypatch):
    echo = probe.echo
    monkeypatch.setattr(probe, "echo", probe.relay)
    with pytest.raises(pickle.PicklingError, match="not the same object as _kitprobe.echo"):
        pickle.dumps(echo)


def test_super_keeps_the_defining_class_when_another_class_reuses_a_method(python):
    # Run apart: the defect rebound the shared method for the whole process.
    out = python(
        "import _kitprobe as probe\n"
        "class Audited(probe.CountingDict):\n"
        "    __setitem__ = probe.CountingDict.__setitem__\n"
        "for cls in (probe.CountingDict, Audited):\n"
        "    d = cls()\n"
        "    d['k'] = 1\n"
        "    print(cls.__name__, dict(d), d.writes)\n"
        "print(probe.CountingDict.__setitem__.__qualname__)\n"
    )
    assert out.splitlines() == ["CountingDict {'k': 1} 1", "Audited {'k': 1} 1", "CountingDict.__setitem__"]


def test_generic_bases_resolve_as_in_a_class_statement():
    T = typing.TypeVar("T")
    made = probe.make_class("Holder", [typing.Generic[T]])

    class Holder(typing.Generic[T]):
        pass

    assert made.__orig_bases__ == Holder.__orig_bases__
    assert made.__mro__[1:] == Holder.__mro__[1:]
    assert made.__parameters__ == (T,)
    assert made[int]().get() == 1
    assert probe.make_class("Plain", [dict]).__bases__ == (dict,)
    assert "__orig_bases__" not in vars(probe.Plain)


def test_a_class_made_unbound_leaves_the_module_alone(monkeypatch):
    monkeypatch.setattr(probe, "Made", "the module's own", raising=False)
    made = probe.make_unbound_class("Made", dict)
    assert probe.Made == "the module's own"
    assert not hasattr(probe, "Unnamed") and probe.make_unbound_class("Unnamed", list) and not hasattr(probe, "Unnamed")
    assert (made.__name__, made.__qualname__, made.__module__) == ("Made", "Made", probe.__name__)
    assert repr(made(k=1)) == "made over {'k': 1}"  # super() finds the class it was made as


# ---------------------------------- what tooling that asks the type sees ---

async def echo(value):
    return value


def typed(path: str, count: int = 0, items: typing.Optional[list] = None, *args, flag=False, **kwargs):
    return path, count, items, args, flag, kwargs


def gen_count(n):
    for i in range(n):
        yield i


def options(path, *, flag=False, mode):
    return path, flag, mode


def _shape(fn):
    code = fn.__code__
    arguments = code.co_argcount + code.co_kwonlyargcount + bool(code.co_flags & inspect.CO_VARARGS) + bool(
        code.co_flags & inspect.CO_VARKEYWORDS)
    flags = inspect.CO_VARARGS | inspect.CO_VARKEYWORDS | inspect.CO_COROUTINE | inspect.CO_GENERATOR
    return {
        "type name": type(fn).__name__,
        "__class__": fn.__class__,
        "isfunction": inspect.isfunction(fn),
        "coroutine function": [inspect.iscoroutinefunction(fn), asyncio.iscoroutinefunction(fn),
                               is_async_callable(fn)],
        "generator function": inspect.isgeneratorfunction(fn),
        "__dict__": vars(fn),
        "has __set_name__": hasattr(fn, "__set_name__"),
        "in dir": sorted(set(dir(fn)) - set(vars(fn))),
        "arguments": [code.co_argcount, code.co_kwonlyargcount, code.co_varnames[:arguments],
                      code.co_flags & flags],
        "defaults": [fn.__defaults__, fn.__kwdefaults__, fn.__closure__, fn.__builtins__ is vars(builtins)],
        "signature": str(inspect.signature(fn)),
        "getfullargspec": inspect.getfullargspec(fn),
    }


@pytest.mark.parametrize(
    "native, python",
    [(probe.echo, echo), (probe.typed, typed), (probe.gen_count, gen_count), (probe.options, options)],
    ids=["coroutine-function", "function", "generator-function", "keyword-only"],
)
def test_native_function_answers_as_a_python_function(native, python):
    assert _shape(native) == _shape(python)
    assert type(native) is not types.FunctionType


@pytest.mark.parametrize(
    "native, python", [(probe.echo, echo), (probe.typed, typed)], ids=["coroutine-function", "function"]
)
def test_wrapper_of_a_native_function_is_a_plain_function(native, python):
    def wrapped(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            return fn(*args, **kwargs)

        return wrapper

    def seen(fn):
        w = wrapped(fn)
        return [sorted(vars(w)), inspect.iscoroutinefunction(w), asyncio.iscoroutinefunction(w),
                is_async_callable(w), str(inspect.signature(w)), w.__name__]

    assert seen(native) == seen(python)


class _Key(str):
    """A __dict__ key equal to the name looked up, whose comparison runs `during`."""

    def __new__(cls, text, during=None):
        key = super().__new__(cls, text)
        key.during = during
        return key

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if self.during:
            self.during()
        return str.__eq__(self, other)


# Missing names of every width (a message the lookup builds, and builds again
# from what it kept), names the function's own __dict__ holds, one looked up
# while a key's comparison swaps that __dict__ out, and __set_name__, which
# native functions have only for type.__new__.
@pytest.mark.parametrize(
    "name, own",
    [
        ("__wrapped__", {}),
        ("caf\u00e9", {}),
        ("\u540d\u524d", {}),
        ("\U0001f600x", {}),
        ("__set_name__", {}),
        ("extra", {"extra": 1}),
        ("extra", {"other": 1}),
        ("swapped", "swap"),
        (_Key("__set_name__"), {}),
        (_Key("extra"), {"extra": 1}),
    ],
    ids=["ascii", "latin-1", "bmp", "astral", "set-name", "in-dict", "not-in-dict", "dict-swapped",
         "set-name-as-str-subclass", "str-subclass-in-dict"],
)
@pytest.mark.parametrize("native, python", [(probe.echo, echo), (probe.typed, typed)], ids=["coroutine", "function"])
def test_attribute_lookup_answers_as_on_a_python_function(native, python, name, own):
    def seen(fn):
        saved = dict(vars(fn))
        vars(fn).clear()
        if own == "swap":
            vars(fn)[_Key(name, lambda: setattr(fn, "__dict__", {name: "after"}))] = "before"
        else:
            vars(fn).update(own)
        out = []
        for _ in range(2):
            try:
                out.append(["value", getattr(fn, name)])
            except AttributeError as e:
                out.append([type(e).__name__, str(e), e.name, e.obj is fn])
            out.append([hasattr(fn, name), getattr(fn, name, "default"), sorted(map(str, vars(fn)))])
        fn.__dict__ = saved
        return out

    assert seen(native) == seen(python)


# Each class statement merely holds the functions; run apart, since a
# renaming would last for the whole process.
ALIASED = """
import json, pickle, warnings, _kitprobe as probe
warnings.simplefilter("ignore")
async def echo(value):
    return value
def typed(path, count=0, items=None, *args, flag=False, **kwargs):
    return path
def seen(echo_fn, typed_fn):
    pending = echo_fn(1)
    class Handlers:
        create = echo_fn
        check = typed_fn
    out = [echo_fn.__qualname__, typed_fn.__qualname__, pending.__qualname__,
           vars(Handlers)["create"] is echo_fn, pickle.loads(pickle.dumps(typed_fn)) is typed_fn]
    try:
        typed_fn()
    except TypeError as e:
        out.append(str(e))
    pending.close()
    return out
print(json.dumps([seen(echo, typed), seen(probe.echo, probe.typed)]))
"""


def test_class_statement_leaves_module_functions_as_they_are(python):
    expected, got = json.loads(python(ALIASED))
    assert got == expected


@pytest.mark.parametrize("native, python", [(probe.echo, echo), (probe.typed, typed)], ids=["coroutine", "function"])
def test_renamed_function_is_named_so_by_what_comes_after(native, python, monkeypatch):
    def seen(fn):
        made_before = fn("p") if fn in (echo, probe.echo) else None
        monkeypatch.setattr(fn, "__qualname__", "Renamed.f")
        with pytest.raises(TypeError) as info:
            fn()
        out = [str(info.value)]
        if made_before is not None:
            made_after = fn("p")
            out += [made_before.__qualname__, made_after.__qualname__]
            made_before.close()
            made_after.close()
        monkeypatch.undo()
        return out

    assert seen(native) == seen(python)


def text_format_concat(value, tail):  # the twin of probe.text_format_concat
    return format(value, "") + tail


# type.__new__ makes a plain function a classmethod or a staticmethod under
# these names, and leaves it alone under any other.
@pytest.mark.parametrize(
    "attr, use",
    [
        ("__class_getitem__", lambda C: C["[x]"]),
        ("__init_subclass__", lambda C: type("D", (C,), {}, tail="!").__name__),
        ("__new__", lambda C: C("!")),
        ("helper", lambda C: C.helper(1, "!")),
    ],
    ids=["class-getitem", "init-subclass", "new", "other-name"],
)
def test_class_statement_wraps_special_methods_as_for_python_functions(attr, use):
    def seen(fn):
        C = type("C", (), {"__module__": __name__, attr: fn})
        try:
            used = use(C)
        except Exception as e:  # noqa: BLE001
            used = [type(e).__name__, str(e)]
        return [type(vars(C)[attr]).__name__, used, fn.__qualname__]

    assert seen(probe.text_format_concat) == seen(text_format_concat)


def _model(name, fn):
    """class Made(BaseModel): x: int; <name> = fn - as a class statement makes it."""
    meta = type(pydantic.BaseModel)
    ns = meta.__prepare__("Made", (pydantic.BaseModel,))
    ns.update({"__module__": __name__, "__qualname__": "Made", "__annotations__": {"x": int}, name: fn})
    return meta("Made", (pydantic.BaseModel,), ns, __pydantic_reset_parent_namespace__=False)


@pytest.mark.parametrize("name", ["helper", "_helper"], ids=["public", "underscore"])
@pytest.mark.parametrize(
    "native, python, call",
    [(probe.text_format_concat, text_format_concat, lambda method: method("!")),
     (probe.echo, echo, lambda method: asyncio.run(method()) is method.__self__)],
    ids=["function", "coroutine-function"],
)
def test_pydantic_model_takes_native_methods(native, python, call, name):
    def seen(fn):
        try:
            cls = _model(name, fn)
        except Exception as e:  # noqa: BLE001
            return [type(e).__name__, str(e).splitlines()[0]]
        method = getattr(cls(x=1), name)
        return [type(vars(cls).get(name)).__name__, sorted(cls.__private_attributes__), type(method).__name__,
                call(method)]

    assert seen(native) == seen(python)


def test_pydantic_model_built_by_the_kit_with_a_method():
    assert probe.make_class("Made", [pydantic.BaseModel])().get() == 1


# --------------------------------------------------------------- errors ---

# Run apart: raising from a class once wrote into the class object.
RAISE_FROM = """
import json, sys, _kitprobe as probe
def py_raise_from(exc, cause):
    raise exc from cause
def seen(fn):
    try:
        fn(eval(sys.argv[1]), eval(sys.argv[2]))
    except BaseException as e:
        return [type(e).__name__, str(e), type(e.__cause__).__name__, str(e.__cause__), e.__suppress_context__]
print(json.dumps([seen(py_raise_from), seen(probe.raise_from)]))
"""


@pytest.mark.parametrize(
    "exc, cause",
    [
        ("ValueError('v')", "KeyError('k')"),
        ("ValueError", "KeyError('k')"),
        ("ValueError('v')", "KeyError"),
        ("ValueError('v')", "None"),
        ("'not an exception'", "None"),
        ("ValueError('v')", "'not a cause'"),
    ],
    ids=["instances", "class", "cause-class", "from-none", "bad-exception", "bad-cause"],
)
def test_raise_from_as_python(exc, cause, python):
    expected, got = json.loads(python(RAISE_FROM, exc, cause))
    assert got == expected


@pytest.mark.parametrize(
    "text, expected",
    [("plain", b"plain"), ("caf\u00e9", "caf\u00e9".encode()), ("report-\udcff.csv", b"report-\\udcff.csv")],
    ids=["ascii", "non-ascii", "lone-surrogate"],
)
def test_exc_str_never_fails_on_the_text(text, expected):
    def fail():
        raise ValueError(text)

    assert probe.exc_str_of(fail) == expected


def py_raise_in_catch(fn, exc, seen):
    try:
        fn()
    except Exception:
        seen(sys.exc_info()[1])
        raise exc


def test_error_raised_in_a_catch_block_chains_to_the_caught_one():
    def fail():
        raise KeyError("k")

    def seen(fn):
        with pytest.raises(RuntimeError) as info:
            fn(fail, RuntimeError("replaced"), lambda e: None)
        return [repr(info.value.__context__), info.value.__suppress_context__, repr(sys.exc_info()[1])]

    assert seen(probe.raise_in_catch) == seen(py_raise_in_catch)


async def py_answer_after(awaitable, exc):
    try:
        return await awaitable
    except Exception:
        raise exc


async def failing(error):
    raise error


def caught_and_raised(case):
    """The error a case's awaitable raises and what is raised in its place, made afresh."""
    caught = KeyError("k")
    if case == "instance":
        return caught, RuntimeError("replaced")
    if case == "class":
        return caught, RuntimeError
    if case == "itself":
        return caught, caught
    earlier = RuntimeError("earlier")  # "cycle": the replacement is already in caught's chain
    caught.__context__ = earlier
    return caught, earlier


@pytest.mark.parametrize("case", ["instance", "class", "itself", "cycle"])
def test_an_error_answered_after_the_try_block_chains_as_in_the_except_clause(case):
    def outcome(fn):
        caught, exc = caught_and_raised(case)
        names = {id(caught): "caught", id(exc): "exc", id(None): None}
        with pytest.raises(BaseException) as info:
            asyncio.run(fn(failing(caught), exc))
        e = info.value
        return [type(e).__name__, str(e), names.get(id(e), "new"), names.get(id(e.__context__), "other"),
                names.get(id(caught.__context__), "other"), e.__suppress_context__]

    assert outcome(probe.answer_after) == outcome(py_answer_after)


def test_a_value_passes_the_coroutine_form_of_raise_during():
    async def value():
        return "v"

    assert asyncio.run(probe.answer_after(value(), RuntimeError("unused"))) == "v"


# ----------------------------------------------------- global name cache ---

def test_globals_looked_up_through_buffers_keep_no_entry_per_address():
    for _ in range(2):  # by now the buffers' own memory stays with the process
        assert probe.global_by_buffer("HTTPException", 200_000) is probe.HTTPException
    before = rss_kib()
    for shift in range(1, 6):  # the same name at new addresses each time
        probe.global_by_buffer("HTTPException", 200_000, shift)
    grown = rss_kib() - before
    assert grown < 2048, f"RSS grew by {grown} KiB"
    with pytest.raises(NameError, match="name 'no_such_global' is not defined"):
        probe.global_by_buffer("no_such_global", 1)


def test_a_global_is_read_afresh_whenever_the_module_changed(monkeypatch):
    import builtins

    def read():
        try:
            return probe.global_by_buffer("probed_name", 1)
        except NameError as e:
            return str(e)

    missing = "name 'probed_name' is not defined"
    monkeypatch.delattr(probe, "probed_name", raising=False)
    steps = [  # (change to the module or to builtins, what the global reads then)
        (lambda: None, missing),
        (lambda: monkeypatch.setattr(probe, "probed_name", 1, raising=False), 1),
        (lambda: monkeypatch.setattr(probe, "probed_name", 2), 2),
        (lambda: vars(probe).update(other=3), 2),
        (lambda: monkeypatch.setattr(builtins, "probed_name", "builtin", raising=False), 2),
        (lambda: monkeypatch.delattr(probe, "probed_name"), "builtin"),
        (lambda: monkeypatch.delattr(builtins, "probed_name"), missing),
        (lambda: vars(probe).__setitem__("probed_name", 4), 4),
        (lambda: vars(probe).pop("probed_name"), missing),
    ]
    for change, expected in steps:
        change()
        assert read() == expected


def test_a_global_is_called_as_pybind11_calls_an_object(monkeypatch):
    monkeypatch.setattr(probe, "target", lambda *args, **kwargs: (args, kwargs), raising=False)
    assert probe.call_global("v") == [
        ((), {}), (("v",), {}), (("v", 2), {}), (("v", 2), {}), ((), {"k": "v"}),
        (("v",), {"k": 3}), ((1, "text"), {})]

    def fails(*args, **kwargs):
        raise ValueError("from target")

    monkeypatch.setattr(probe, "target", fails)
    with pytest.raises(ValueError, match="from target"):
        probe.call_global("v")


# -------------------------------------------------------- first use fails ---

def test_kit_types_are_made_ready_once_their_imports_succeed(python):
    out = python(
        "import asyncio, sys\n"
        "saved, sys.modules['asyncio.coroutines'] = sys.modules['asyncio.coroutines'], None\n"
        "try:\n"
        "    import _kitprobe\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__)\n"
        "sys.modules['asyncio.coroutines'] = saved\n"
        "import _kitprobe as probe\n"
        "print(asyncio.iscoroutinefunction(probe.echo), asyncio.run(probe.relay(probe.echo(7))))\n"
    )
    assert out.splitlines() == ["ModuleNotFoundError", "True 7"]


# ------------------------------------- interpreter exit, subinterpreters ---

# The thread sleeps in a callback of each kind of native frame; with_context also while its own
# locals (the bound __enter__ and __exit__, the error of the body) are all that hold them.
DAEMON_AT_EXIT = """
import _kitprobe as probe
if sys.argv[2] == "after-subinterpreter":
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    interpreters.destroy(interpreters.create())
def body(*_):
    time.sleep(0.5)
class Slow:
    def __await__(self):
        body()
        yield 1
class Blocks:
    def __init__(self, where):
        self.where = where
    def __enter__(self):
        if self.where == "enter":
            body()
    def __exit__(self, *exc):
        if self.where == "exit":
            body()
def raises(_):
    raise ValueError("body")
def run():
    try:
        {"function": lambda: probe.with_context(open(os.devnull), body),
         "enter-blocks": lambda: probe.with_context(Blocks("enter"), len),
         "exit-blocks": lambda: probe.with_context(Blocks("exit"), len),
         "body-raised-exit-blocks": lambda: probe.with_context(Blocks("exit"), raises),
         "coroutine": lambda: probe.relay(Slow()).send(None),
         "generator": lambda: next(probe.gen_call(body)),
         "local": lambda: probe.hold_across(body)}[sys.argv[1]]()
    except ValueError:
        pass
"""


@pytest.mark.parametrize("kind", ["function", "enter-blocks", "exit-blocks", "body-raised-exit-blocks", "coroutine",
                                  "generator", "local"])
def test_daemon_thread_inside_native_code_at_exit(kind, daemon_at_exit):
    assert daemon_at_exit(DAEMON_AT_EXIT, kind, "first") == "exiting\n"


@pytest.mark.parametrize("kind", ["exit-blocks", "local"])
def test_daemon_thread_at_exit_after_a_subinterpreter(kind, daemon_at_exit):
    # Making a subinterpreter turns the interpreter's GIL-state check off for the whole process:
    # nothing native may rely on it to tell that its thread is gone.
    assert daemon_at_exit(DAEMON_AT_EXIT, kind, "after-subinterpreter") == "exiting\n"


def test_a_thread_ended_by_the_interpreter_is_not_unwound_through_native_frames(daemon_at_exit):
    # The forced unwind never reaches a native frame: a destructor there, one that tells on stdout
    # when it runs without the thread state, never runs.
    setup = "import _kitprobe as probe\ndef run():\n    probe.witness_unwind(lambda: time.sleep(0.5))\n"
    assert daemon_at_exit(setup) == "exiting\n"


# A module's body is native code too: the thread is ended inside an import that the body of
# _kitprobe makes (of FastAPI, which a finder makes slow), the body's own locals (the module, the
# name imported) on the native frames under it.
IMPORTING_AT_EXIT = """
import importlib.abc
class SlowImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "fastapi":
            time.sleep(0.5)
sys.meta_path.insert(0, SlowImport())
def run():
    import _kitprobe
"""


def test_daemon_thread_importing_a_module_at_exit(daemon_at_exit):
    assert daemon_at_exit(IMPORTING_AT_EXIT) == "exiting\n"


# C code's cleanup regions share the list on which the thread's guard lives: pthread_once's (which
# std::call_once uses) restores the list as it was at its start when it ends. The thread is ended
# in a native with-statement, under a native frame that tells on stdout if it is unwound, after or
# inside such a region; its first native call is made inside it or before it.
IN_PTHREAD_ONCE = """
import contextlib, ctypes
import _kitprobe as probe
libc = ctypes.CDLL(None)
class Sleeps:
    def __enter__(self):
        return lambda: time.sleep(0.5)
    def __exit__(self, *exc):
        pass
def first_call():
    probe.with_context(contextlib.nullcontext(), repr)
def ended():
    probe.with_context(Sleeps(), probe.witness_unwind)
def once(init):
    callback = ctypes.CFUNCTYPE(None)(init)
    libc.pthread_once(ctypes.byref(ctypes.c_int(0)), callback)
def run():
    {"first-call-inside-ended-after": lambda: (once(first_call), ended()),
     "first-call-before-ended-inside": lambda: (first_call(), once(ended)),
     "first-call-inside-ended-inside": lambda: once(lambda: (first_call(), ended()))}[sys.argv[1]]()
"""


@pytest.mark.parametrize("case", ["first-call-inside-ended-after", "first-call-before-ended-inside",
                                  "first-call-inside-ended-inside"])
def test_a_cleanup_region_of_c_code_leaves_the_guard_in_place(case, daemon_at_exit):
    assert daemon_at_exit(IN_PTHREAD_ONCE, case) == "exiting\n"


def test_short_threads_keep_nothing_once_they_end():
    # Each thread's first native call pushes the thread's guard; it goes with the thread.
    class Manager:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    def python():
        with Manager() as value:
            repr(value)

    def native():
        probe.with_context(Manager(), repr)

    def threads(fn, n):
        for _ in range(n):
            t = threading.Thread(target=fn)
            t.start()
            t.join()

    for fn in (python, native):  # thread stacks cached, arenas made
        threads(fn, 500)
    grown = {python: 0, native: 0}
    for fn in (python, native, native, python):
        before = rss_kib()
        threads(fn, 10_000)
        grown[fn] += rss_kib() - before
    assert grown[native] <= grown[python] + 256, f"KiB grown: native {grown[native]}, Python {grown[python]}"


# The interpreter's own module of subinterpreters: 3.13 renamed it and answers a failure of
# run_string() instead of raising it. A legacy subinterpreter (3.13 runs a module's init function
# in the main interpreter for it, the module's creation and body in the subinterpreter) and one
# made as the module makes them by default.
SUBINTERPRETER_IMPORT = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
if sys.argv[1] == "default":
    i = interpreters.create()
elif sys.version_info >= (3, 13):
    i = interpreters.create("legacy")
else:
    i = interpreters.create(isolated=False)
try:
    failed = interpreters.run_string(i, "import _kitprobe")
except interpreters.RunFailedError as e:
    print(str(e).replace("<class 'ImportError'>", "ImportError"))
else:
    print(failed.formatted if failed else "imported")
"""


@pytest.mark.parametrize("config", ["default", "legacy"])
def test_subinterpreter_import_is_refused(python, config):
    out = python("import sys\n" + SUBINTERPRETER_IMPORT, config)
    assert out == "ImportError: module _kitprobe does not support loading in subinterpreters\n"


@pytest.mark.parametrize("stack_kib", [0, 1024], ids=["main-thread", "thread-with-a-small-stack"])
def test_long_chains_are_freed(python, stack_kib):
    # Each holds the next, never started: freeing the first frees them all, level by level (a
    # thread's stack of 1 MiB holds a few levels, not the whole chain).
    out = python(
        "import sys, threading, warnings, _kitprobe as probe\n"
        "warnings.simplefilter('ignore')\n"
        "def run():\n"
        "    c = probe.echo(1)\n"
        "    for _ in range(100_000):\n"
        "        c = probe.relay(c)\n"
        "    del c\n"
        "    g = probe.gen_count(1)\n"
        "    for _ in range(100_000):\n"
        "        g = probe.gen_iterate(g)\n"
        "    del g\n"
        "    print('freed')\n"
        "stack_kib = int(sys.argv[1])\n"
        "if stack_kib:\n"
        "    threading.stack_size(stack_kib * 1024)\n"
        "    t = threading.Thread(target=run)\n"
        "    t.start()\n"
        "    t.join()\n"
        "else:\n"
        "    run()\n",
        str(stack_kib),
    )
    assert out == "freed\n"
