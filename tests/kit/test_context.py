"""The kit's `with` statement against Python's own."""
import sys

import _kitprobe as probe
import pytest


class Manager:
    """Records what the statement does with it; `swallow` is what __exit__ answers."""

    def __init__(self, swallow=None, exit_error=None):
        self.events = []
        self.tracebacks = []
        self.swallow = swallow
        self.exit_error = exit_error

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.events.append(("exit", exc_type, exc, tb is not None if exc is not None else tb))
        if exc is not None:
            self.tracebacks.append((tb, exc.__traceback__))
        if self.exit_error is not None:
            raise self.exit_error
        return self.swallow


def python_with(cm, body):
    with cm as value:
        return body(value)


def fail(error):
    def body(value):
        raise error
    return body


@pytest.mark.parametrize("run", [python_with, probe.with_context], ids=["python", "native"])
def test_clean_body(run):
    m = Manager()
    assert run(m, lambda v: v + "!") == "value!"
    assert m.events == ["enter", ("exit", None, None, None)]


@pytest.mark.parametrize("run", [python_with, probe.with_context], ids=["python", "native"])
@pytest.mark.parametrize("make", [lambda: KeyError("k"), lambda: SystemExit(2)], ids=["exception", "system-exit"])
@pytest.mark.parametrize("raised_before", [False, True], ids=["fresh", "raised-before"])
def test_error_reaches_exit_and_passes(run, make, raised_before):
    error = make()
    if raised_before:  # it carries the traceback of that raise until this one is attached
        with pytest.raises(type(error)):
            fail(error)(None)
        stale = error.__traceback__
    m = Manager()
    with pytest.raises(type(error)) as caught:
        run(m, fail(error))
    assert caught.value is error
    assert m.events == ["enter", ("exit", type(error), error, True)]
    [(tb, own)] = m.tracebacks
    assert tb is own  # the raise's traceback is also the error's own
    if raised_before:
        assert tb is not stale


@pytest.mark.parametrize("run", [python_with, probe.with_context], ids=["python", "native"])
def test_true_exit_swallows_the_error(run):
    m = Manager(swallow=1)
    assert run(m, fail(ValueError("x"))) is None
    assert m.events[1][1] is ValueError


@pytest.mark.parametrize("run", [python_with, probe.with_context], ids=["python", "native"])
def test_error_of_exit_chains_to_the_body_error(run):
    body_error, exit_error = ValueError("body"), RuntimeError("exit")
    with pytest.raises(RuntimeError) as caught:
        run(Manager(exit_error=exit_error), fail(body_error))
    assert caught.value.__context__ is body_error
    assert sys.exc_info() == (None, None, None)


class NoExit:
    def __enter__(self):
        return self


class Plain:
    pass


@pytest.mark.parametrize("cm", [Plain(), NoExit()], ids=["nothing", "no-exit"])
def test_not_a_context_manager(cm):
    with pytest.raises(Exception) as expected:
        python_with(cm, lambda v: v)
    with pytest.raises(type(expected.value)) as got:
        probe.with_context(cm, lambda v: v)
    assert str(got.value) == str(expected.value)


def test_special_methods_come_from_the_type():
    m = Manager()
    m.__enter__ = lambda: "instance"  # the statement ignores instance attributes
    assert probe.with_context(m, lambda v: v) == "value"
