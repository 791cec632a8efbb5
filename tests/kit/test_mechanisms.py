"""Records, classes, exact checks, argument binding and imports of the kit."""
import asyncio
import importlib.util
import inspect
import os
import sys

import pytest

import _kitprobe as probe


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
