"""Records, classes, exact checks, argument binding and imports of the kit."""
import asyncio
import copy
import importlib
import importlib.util
import inspect
import json
import os
import pickle
import sys
import typing

import pytest

import _kitprobe as probe

from kit_support import rss_kib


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
