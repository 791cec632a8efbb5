"""The Python expressions native code writes (kit/py.hpp), each against the expression itself."""
import datetime
import decimal
import logging
import math
import types

import _kitprobe as probe
import pytest


class Rude:
    """Compares and formats badly on purpose."""

    def __eq__(self, other):
        raise RuntimeError("eq refused")

    __hash__ = object.__hash__

    def __format__(self, spec):
        raise ValueError("format refused")

    def __len__(self):
        raise LookupError("len refused")


class Truthless:
    def __bool__(self):
        raise TypeError("no truth")


class AnswersTruthless:
    def __eq__(self, other):
        return Truthless()

    __hash__ = object.__hash__


class Slotted:
    @property
    def broken(self):
        raise KeyError("inside the property")

    @property
    def missing(self):
        raise AttributeError("inside the property")


nan = float("nan")


@pytest.mark.parametrize("x, y", [
    (1, 1), (1, 1.0), (1, 2), ("a", "a"), (nan, nan), (None, None), ((), []), ([1], [1]),
], ids=["int", "int-float", "unequal", "text", "same-nan", "none", "tuple-list", "lists"])
def test_comparisons_are_the_operators(x, y):
    assert probe.py_eq(x, y) is (x == y)
    assert probe.py_ne(x, y) is (x != y)


def test_nan_equality_takes_no_identity_shortcut():
    # `in` takes the shortcut for one object; `==` does not.
    assert probe.py_eq(nan, nan) is False and probe.py_contains([nan], nan) is True


@pytest.mark.parametrize("call, error", [
    (lambda: probe.py_eq(Rude(), 1), RuntimeError),
    (lambda: probe.py_eq(AnswersTruthless(), 1), TypeError),
    (lambda: probe.py_lt(1, "a"), TypeError),
    (lambda: probe.py_contains(5, 1), TypeError),
    (lambda: probe.py_contains([Rude()], 1), RuntimeError),
    (lambda: probe.py_len(Rude()), LookupError),
    (lambda: probe.py_len(5), TypeError),
    (lambda: probe.py_getitem({}, "k"), KeyError),
    (lambda: probe.py_getitem([], 0), IndexError),
    (lambda: probe.py_setitem((), 0, 1), TypeError),
    (lambda: probe.py_isinstance(1, 5), TypeError),
    (lambda: probe.py_getattr(Slotted(), "broken", 0), KeyError),
    (lambda: probe.py_join(",", ["a", 1]), TypeError),
    (lambda: probe.py_format(1, Rude()), ValueError),
    (lambda: probe.py_dict(5), TypeError),
    (lambda: probe.py_dict([(1, 2, 3)]), ValueError),
    (lambda: probe.py_add(set(), []), TypeError),
    (lambda: probe.py_add(frozenset(), 1), AttributeError),
], ids=["eq-raises", "eq-truth-raises", "lt-types", "in-non-container", "in-element-raises",
        "len-raises", "len-none", "missing-key", "missing-index", "immutable", "isinstance-type",
        "getattr-other-error", "join-non-text", "format-raises", "dict-non-mapping", "dict-bad-pair",
        "add-unhashable", "add-frozen"])
def test_errors_are_the_interpreters(call, error):
    with pytest.raises(error):
        call()


def test_lookups():
    d = {"k": 1}
    assert probe.py_contains(d, "k") and not probe.py_contains(d, "x")
    assert probe.py_get(d, "k", 0) == 1 and probe.py_get(d, "x", 0) == 0 and probe.py_get_none(d, "x") is None
    assert probe.py_getitem(d, "k") == 1 and probe.py_len(d) == 1
    probe.py_setitem(d, "n", 2)
    assert d == {"k": 1, "n": 2}
    assert probe.py_getattr(Slotted(), "missing", "dflt") == "dflt"
    assert probe.py_getattr(Slotted(), "nothing", None) is None
    assert probe.py_getattr(1, "real", None) == 1
    assert probe.py_isinstance(True, int) and probe.py_isinstance(1, (str, int))
    assert not probe.py_isinstance("1", (bytes, int))


class Tracking(set):
    def add(self, item):
        super().add(("tracked", item))


def test_new_dicts_and_set_additions():
    d = {"k": 1}
    copy = probe.py_dict(d)
    assert copy == d and copy is not d and type(copy) is dict
    assert probe.py_dict([("a", 1)]) == {"a": 1} and probe.py_dict(types.MappingProxyType(d)) == d
    s = {1}
    probe.py_add(s, 2)
    probe.py_add(s, 1)
    assert s == {1, 2}
    tracking = Tracking()
    probe.py_add(tracking, 3)
    assert tracking == {("tracked", 3)}


def _unpacked(item, names):
    """What `first, second = item` (or with a third name) gives, or its error as (type, message)."""
    try:
        if names == 2:
            first, second = item
            return first, second
        first, second, third = item
        return first, second, third
    except Exception as e:
        return type(e), str(e)


def _probe_unpacked(item, names):
    try:
        return (probe.py_unpack_pair if names == 2 else probe.py_unpack3)(item)
    except Exception as e:
        return type(e), str(e)


class OwnIterError:
    def __iter__(self):
        raise TypeError("my own")


class OldSequence:
    """Iterable through __getitem__ alone."""

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i * 10


@pytest.mark.parametrize("names", [2, 3], ids=["pair", "three"])
@pytest.mark.parametrize("make", [
    lambda: (1, 2), lambda: "ab", lambda: iter([[], None]), lambda: {"k": 1, "n": 2},
    lambda: [], lambda: [1], lambda: [1, 2, 3], lambda: [1, 2, 3, 4], lambda: (x for x in range(10)), lambda: 5,
    lambda: None, lambda: Rude(), lambda: OwnIterError(), lambda: OldSequence(),
    lambda: datetime.date(2020, 1, 1), lambda: decimal.Decimal(1),
], ids=["tuple", "text", "iterator", "dict-keys", "empty", "one", "three", "four", "endless-generator", "int",
        "none", "not-iterable-class", "iter-raises-type-error", "getitem-only", "extension-type", "decimal"])
def test_unpack_is_the_assignment(make, names):
    assert tuple(_probe_unpacked(make(), names)) == tuple(_unpacked(make(), names))


class Counted:
    """Truth that records each time it is asked."""

    def __init__(self, truth, asked):
        self.truth, self.asked = truth, asked

    def __bool__(self):
        self.asked.append(self.truth)
        return self.truth


@pytest.mark.parametrize("truths", [[], [False], [True], [False, True, False], [True, True], [True, False]],
                         ids=["empty", "false", "true", "one-true", "all-true", "one-false"])
def test_any_and_all_are_the_builtins(truths):
    for builtin, probed in [(any, probe.py_any), (all, probe.py_all)]:
        expected_asked, asked = [], []
        expected = builtin(Counted(t, expected_asked) for t in truths)
        assert probed(Counted(t, asked) for t in truths) is expected
        assert asked == expected_asked  # each stops where the builtin stops


@pytest.mark.parametrize("fn", [probe.py_any, probe.py_all], ids=["any", "all"])
@pytest.mark.parametrize("items, error", [(5, TypeError), ([Truthless()], TypeError), (OwnIterError(), TypeError)],
                         ids=["not-iterable", "truth-raises", "iter-raises"])
def test_any_and_all_raise_the_interpreters_errors(fn, items, error):
    with pytest.raises(error):
        fn(items)


def test_unpack_pair_passes_an_iterators_own_error():
    def failing():
        yield 1
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        probe.py_unpack_pair(failing())


class Shown:
    def __format__(self, spec):
        return f"<shown{spec}>"

    def __str__(self):
        return "plain"


@pytest.mark.parametrize("x, y", [(1, "é"), (None, 1.5), (Shown(), "🎉"), ("\ud800", b"b")],
                         ids=["int-text", "none-float", "format-method", "surrogate-bytes"])
def test_format_is_the_f_string(x, y):
    assert probe.py_format(x, y) == f"<{x}|{y}|é>"
    assert probe.py_format_one(x) == f"{x}"
    assert probe.py_str(x) == str(x)


def test_join_and_log(caplog):
    assert probe.py_join(", ", iter(["a", "b"])) == "a, b" and probe.py_join("", []) == ""
    logger = logging.getLogger("kit.test_py")
    with caplog.at_level(logging.INFO, logger="kit.test_py"):
        probe.py_log(logger, "warning", "careful \ud800")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "careful \ud800")]


def test_import_names():
    target = types.ModuleType("target")
    probe.py_import_names(target)
    import os.path
    assert target.join is os.path.join and target.sep == os.path.sep


def test_math_still_compares():
    assert probe.py_lt(1, math.inf) and not probe.py_lt(math.inf, 1)


def test_placeholder_bodies_return_none():
    import asyncio
    assert probe.py_pass(1, k=2) is None
    assert asyncio.run(probe.py_pass_async(1, k=2)) is None


def test_record_from_attributes_with_a_block_docstring():
    assert probe.Attributes.__doc__ == "\n    Read from attributes.\n    Second line.\n    "
    assert probe.Attributes.Config.from_attributes is True
    assert probe.Attributes.model_validate(types.SimpleNamespace(name="n")).name == "n"
