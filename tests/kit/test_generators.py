"""The kit's native generator object against what a CPython generator does."""
import collections.abc
import gc
import weakref

import pytest

from support.conformance import deprecated_throw

kp = pytest.importorskip("_kitprobe")


def test_lazy_after_checked_arguments():
    with pytest.raises(TypeError, match=r"Argument 'n' has incorrect type \(expected int, got str\)"):
        kp.gen_count("3")
    calls = []
    g = kp.gen_call(lambda: calls.append(1) or len(calls))
    assert calls == []  # nothing runs before the first draw
    assert next(g) == 1 and calls == [1]
    g.close()


def test_iterates_like_a_generator():
    g = kp.gen_count(3)
    assert iter(g) is g and isinstance(g, collections.abc.Generator)
    assert list(g) == [0, 1, 2]
    assert list(g) == []
    with pytest.raises(StopIteration):
        next(g)
    assert g.__name__ == "gen_count" and repr(g).startswith("<generator object gen_count at ")


def test_send_delivers_values():
    g = kp.gen_echo()
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        g.send(1)
    assert g.send(None) is None
    assert g.send("a") == "a"
    assert next(g) is None
    assert g.gi_suspended and not g.gi_running
    g.close()
    with pytest.raises(StopIteration):
        g.send("b")


def test_throw_reaches_the_frame_and_it_can_go_on():
    log = []
    g = kp.gen_guarded(log)
    assert next(g) == 1
    assert g.throw(ValueError("bad")) == 2
    assert log == ["caught: bad"]
    with pytest.raises(StopIteration):
        next(g)
    assert log == ["caught: bad", "destroyed"]


@pytest.mark.parametrize("how", ["instance", "class", "class-value"])
def test_throw_forms_propagate_when_uncaught(how):
    g = kp.gen_count(5)
    next(g)
    args = {"instance": (KeyError("k"),), "class": (KeyError,), "class-value": (KeyError, "k")}[how]
    with pytest.raises(KeyError), deprecated_throw():
        g.throw(*args)
    assert list(g) == []  # finished by the error


def test_throw_into_fresh_or_finished_generator():
    g = kp.gen_count(2)
    with pytest.raises(KeyError):
        g.throw(KeyError("fresh"))
    assert list(g) == []
    with pytest.raises(KeyError):
        g.throw(KeyError("finished"))
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        kp.gen_count(1).throw(1)


def test_close_runs_catch_blocks_and_destructors():
    log = []
    g = kp.gen_guarded(log)
    next(g)
    assert g.close() is None
    assert log == ["exit", "destroyed"]
    assert g.close() is None  # closing again is harmless
    fresh_log = []
    kp.gen_guarded(fresh_log).close()
    assert fresh_log == []  # a body never started has made nothing and sees no GeneratorExit


def test_ignoring_generator_exit_is_an_error():
    g = kp.gen_stubborn()
    next(g)
    with pytest.raises(RuntimeError, match="generator ignored GeneratorExit"):
        g.close()
    assert g.gi_suspended


def test_reentry_is_refused():
    box = []
    g = kp.gen_call(lambda: next(box[0]))
    box.append(g)
    with pytest.raises(ValueError, match="generator already executing"):
        next(g)
    # The refused inner draw ended the body: the outer one fails, the object survives.
    assert list(g) == []
    h = kp.gen_call(lambda: box[1].close())
    box.append(h)
    with pytest.raises(ValueError, match="generator already executing"):
        next(h)


def test_deep_recursion_raises_recursion_error():
    def deeper():
        return next(kp.gen_call(deeper))

    with pytest.raises(RecursionError):
        deeper()


def test_stop_iteration_in_body_becomes_runtime_error():
    g = kp.gen_raise_stop()
    next(g)
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        next(g)
    assert isinstance(info.value.__cause__, StopIteration)
    assert info.value.__context__ is info.value.__cause__


def test_stop_iteration_thrown_before_the_first_step_is_raised_as_cpythons_is():
    """From 3.12 on it is raised where the body would begin, outside the body's StopIteration
    guard; before, it became a RuntimeError."""

    def count(n):
        yield from range(n)

    def thrown(gen):
        try:
            gen.throw(StopIteration)
        except BaseException as e:  # noqa: B902 - the outcome is compared
            return type(e).__name__, str(e), type(e.__cause__).__name__
        return "no error"

    assert thrown(kp.gen_count(1)) == thrown(count(1))


def test_collector_frees_cycles_through_a_suspended_generator():
    class Box(list):
        pass

    items = Box([1, 2])
    g = kp.gen_iterate(items)
    next(g)
    items.append(g)  # items -> g -> iterator -> items
    ref = weakref.ref(items)
    del items, g
    gc.collect()
    assert ref() is None


def test_finaliser_closes_a_suspended_generator():
    log = []
    g = kp.gen_guarded(log)
    next(g)
    del g
    gc.collect()
    assert log == ["exit", "destroyed"]


def test_yield_from_a_python_generator():
    def outer():
        got = yield from kp.gen_echo()
        return got

    o = outer()
    assert next(o) is None
    assert o.send(5) == 5
    o.close()


def test_generator_state_and_attributes_as_inspect_reads_them():
    import inspect

    g = kp.gen_count(2)
    assert inspect.isgeneratorfunction(kp.gen_count)
    assert g.gi_code is kp.gen_count.__code__ and g.gi_code.co_name == "gen_count"
    assert inspect.getgeneratorstate(g) == inspect.GEN_CREATED
    assert g.gi_frame is not None and g.gi_frame.f_locals == {} and g.gi_yieldfrom is None
    next(g)
    assert inspect.getgeneratorstate(g) == inspect.GEN_SUSPENDED
    box = []
    h = kp.gen_call(lambda: (inspect.getgeneratorstate(box[0]), box[0].gi_running))
    box.append(h)
    assert next(h) == (inspect.GEN_RUNNING, True)
    h.close()
    assert inspect.getgeneratorstate(h) == inspect.GEN_CLOSED and h.gi_frame is None
    list(g)
    assert inspect.getgeneratorstate(g) == inspect.GEN_CLOSED and g.gi_frame is None


@pytest.mark.parametrize("args, message", [((), "at least 1 argument, got 0"), ((1, 2, 3, 4), "at most 3 arguments, got 4")],
                         ids=["none", "four"])
def test_throw_arity_errors_read_as_python_ones(args, message):
    with pytest.raises(TypeError, match=f"^throw expected {message}$"):
        kp.gen_count(1).throw(*args)


def test_yield_from_delegates_throw_and_close():
    log = []

    def outer():
        yield from kp.gen_guarded(log)

    o = outer()
    assert next(o) == 1
    assert o.gi_yieldfrom is not None
    assert o.throw(ValueError("bad")) == 2  # reaches the native frame through the delegation
    assert log == ["caught: bad"]
    o.close()
    assert log == ["caught: bad", "destroyed"]
    closing = []
    o = (lambda: (yield from kp.gen_guarded(closing)))()
    next(o)
    o.close()  # the delegate hears GeneratorExit first
    assert closing == ["exit", "destroyed"]
    o = (lambda: (yield from kp.gen_count(3)))()
    next(o)
    try:
        raise KeyError("with traceback")
    except KeyError as e:
        tb = e.__traceback__
    with pytest.raises(KeyError, match="z"), deprecated_throw():
        o.throw(KeyError, KeyError("z"), tb)  # the three-argument form the delegation uses
