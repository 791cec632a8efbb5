"""The coroutine bridge: native coroutines driven by asyncio and by hand."""
import asyncio
import gc
import inspect
import io
import sys
import types
import warnings
import weakref

import _kitprobe as probe
import pytest
import starlette._utils
from fastapi import HTTPException


def run(coro):
    return asyncio.run(coro)


async def _fail(exc):
    await asyncio.sleep(0)
    raise exc


@pytest.mark.parametrize(
    "fn", [probe.echo, probe.relay, probe.create_item, probe.CountingDict.fetch], ids=lambda f: f.__name__
)
def test_frameworks_take_native_coroutine_functions(fn):
    assert asyncio.iscoroutinefunction(fn)
    assert inspect.iscoroutinefunction(fn)
    assert starlette._utils.is_async_callable(fn)
    assert inspect.isroutine(fn)


def test_plain_native_function_is_not_a_coroutine_function():
    assert not asyncio.iscoroutinefunction(probe.typed)
    assert not inspect.iscoroutinefunction(probe.typed)
    assert inspect.isroutine(probe.typed)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: probe.echo(5), 5),
        (lambda: probe.relay(asyncio.sleep(0.001, "slept")), "slept"),
        (lambda: probe.relay(probe.echo("nested")), "nested"),
        (lambda: probe.chain([asyncio.sleep(0, 1), probe.echo(2), asyncio.sleep(0.001, 3)]), [1, 2, 3]),
        (lambda: probe.guarded(asyncio.sleep(0, "fine")), ("ok", "fine")),
        (lambda: probe.guarded(_fail(KeyError("k"))), ("caught", "'k'")),
        (lambda: probe.guarded(_fail(RuntimeError("404: nope"))), ("caught", "404: nope")),
        (lambda: probe.try_relay(_fail(ValueError("bad"))), ("error", "bad")),
        (lambda: probe.try_relay(asyncio.sleep(0, 7)), ("value", 7)),
        (lambda: probe.relay(asyncio.sleep(0, (1, 2))), (1, 2)),
        (lambda: probe.awaits_task(41), 42),
        (lambda: probe.fallback(_fail(KeyError("k")), asyncio.sleep(0, "second")), "second"),
    ],
    ids=["no-await", "sleep", "native-in-native", "chain", "guarded-ok", "guarded-keyerror",
         "guarded-message", "try-error", "try-value", "tuple-result", "task-in-task", "fallback"],
)
def test_awaits(make, expected):
    assert run(make()) == expected


def test_handler_hands_any_error_text_back_to_python(monkeypatch):
    # A surrogate-escaped file name, as os.listdir() gives one.
    text = "cannot read " + b"report-\xff.csv".decode("utf-8", "surrogateescape")

    async def store(item_id, item, user):
        raise ValueError(text)

    monkeypatch.setattr(probe, "store", store)
    with pytest.raises(HTTPException) as info:
        run(probe.create_item(probe.Item(name="x"), 1, "alice"))
    assert (info.value.status_code, info.value.detail) == (500, text)
    assert type(info.value.__context__) is ValueError


def test_native_exception_carries_its_message():
    with pytest.raises(ValueError, match="^native failure$"):
        run(probe.raise_value_error(asyncio.sleep(0)))


def test_exception_of_the_awaitable_reaches_the_caller_unchanged():
    err = LookupError("gone")
    with pytest.raises(LookupError) as info:
        run(probe.relay(_fail(err)))
    assert info.value is err


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit], ids=lambda e: e.__name__)
def test_catch_all_lets_base_exceptions_through(exc):
    log = []
    coro = probe.guarded(_fail(exc()), log)
    with pytest.raises(exc):
        while True:
            coro.send(None)
    assert log == ["destroyed"]


def test_cancellation_passes_through_and_destroys_the_frame():
    log = []

    async def main():
        never = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(probe.guarded(never, log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert never.cancelled()

    run(main())
    assert log == ["destroyed"]


def test_wait_for_timeout_cancels_native_await():
    async def main():
        await asyncio.wait_for(probe.relay(asyncio.sleep(10)), 0.01)

    with pytest.raises(asyncio.TimeoutError):
        run(main())


def test_send_throw_close_protocol():
    coro = probe.relay(Pause())
    assert coro.__name__ == "relay" and coro.__qualname__ == "relay"
    assert coro.send(None) == "paused"
    assert coro.cr_await is not None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "resumed"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    fresh = probe.echo(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        fresh.send(3)
    fresh.close()

    thrown = probe.relay(Pause())
    thrown.send(None)
    with pytest.raises(ZeroDivisionError):
        thrown.throw(ZeroDivisionError("x"))


class Pause:
    """Yields once to whoever drives the coroutine."""

    def __await__(self):
        yield "paused"
        return "resumed"


def test_close_runs_destructors_not_catch_blocks():
    log = []
    coro = probe.guarded(Pause(), log)
    coro.send(None)
    coro.close()
    assert log == ["destroyed"]
    coro.close()  # closing twice is harmless


def test_python_await_drives_the_native_coroutine_itself():
    inner = probe.relay(Pause())
    with pytest.raises(TypeError, match="'coroutine' object is not an iterator"):
        next(inner)

    async def outer():
        return await inner

    waiting = outer()
    assert waiting.send(None) == "paused"
    assert waiting.cr_await is inner  # as for CPython's coroutines: no wrapper between
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        run(outer())
    # A driver that steps what an await took with next(), as Cython's coroutines do.
    with pytest.raises(StopIteration) as stop:
        next(inner)
    assert stop.value.value == "resumed"
    waiting.close()


def test_never_awaited_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.echo(1)
        gc.collect()
    assert any("coroutine 'echo' was never awaited" in str(w.message) for w in caught)


def test_await_of_a_non_awaitable_is_a_type_error():
    with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
        run(probe.relay(3))


# Measured in a fresh interpreter: in a long test run, resident size also moves
# with what earlier tests left behind.
MANY_AWAITS = """
import asyncio, gc
import _kitprobe as probe
from support.memory import rss_kib


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


async def batch(n):
    for i in range(n):
        await probe.relay(probe.echo(i))
        await probe.guarded(fail(KeyError(i)))


async def cancelled(n):
    for _ in range(n):
        t = asyncio.ensure_future(probe.relay(asyncio.sleep(10)))
        await asyncio.sleep(0)
        t.cancel()
        try:
            await t
        except asyncio.CancelledError:
            pass


def round_():
    asyncio.run(batch(25_000))
    asyncio.run(cancelled(1_000))
    gc.collect()


round_()
# Count first: the list of every object may stay with the heap.
before_objs = len(gc.get_objects())
before_rss = rss_kib()
for _ in range(4):  # 100,000 native awaits of each kind in all
    round_()
grown_rss = rss_kib() - before_rss
print(grown_rss, len(gc.get_objects()) - before_objs)
"""


def test_many_awaits_leak_nothing(python):
    grown_rss, grown_objs = map(int, python(MANY_AWAITS).split())
    assert grown_rss < 4096, f"RSS grew by {grown_rss} KiB"
    assert grown_objs < 100, f"{grown_objs} more live objects"


def test_task_stack_shows_the_native_coroutine_alone():
    async def main():
        never = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(probe.relay(never))
        await asyncio.sleep(0)
        (frame,) = task.get_stack()
        shown = io.StringIO()
        task.print_stack(file=shown)
        task.cancel()
        return frame.f_code.co_name, frame.f_back, frame.f_lineno, shown.getvalue().splitlines()[-1]

    name, back, lineno, last = run(main())
    assert (name, back, lineno) == ("relay", None, 0)
    assert last.endswith("line 0, in relay")


# ------------------------- Python coroutine functions called from native code ---

async def _plain(a, b):
    return ("plain", a, b)


async def _positional_only(a, /, b=2):
    local = a
    return ("positional-only", local, b)


async def _keyword_only(a, *, k=1):
    return ("keyword-only", a, k)


async def _star(*args):
    return ("star", args)


async def _cell(a):
    return ("cell", (lambda: a)())


def _closure():
    x = "free"

    async def closure(a):
        return ("closure", a, x)

    return closure


async def _awaits(a):
    await asyncio.sleep(0)
    return ("awaits", a)


class _Holder:
    async def method(self, a):
        return ("method", a)


def _generator(a, b):
    yield ("generator", a, b)


def _facts(made, fn):
    """What Python code can see of a coroutine just made by calling fn."""
    if not inspect.iscoroutine(made):
        return type(made).__name__, made.__name__, made.__qualname__
    frame = made.cr_frame
    return (
        made.__name__, made.__qualname__, made.cr_code is fn.__code__, inspect.getcoroutinestate(made),
        made.cr_running, made.cr_await, made.cr_origin, frame.f_lineno, frame.f_lasti, dict(frame.f_locals),
        frame.f_code is fn.__code__, frame.f_globals is fn.__globals__, frame.f_back,
    )


async def _drive(made):
    return await made if inspect.iscoroutine(made) else list(made)


@pytest.mark.parametrize(
    "fn, args",
    [(_plain, (1, 2)), (_positional_only, (1, 3)), (_positional_only, (1,)), (_keyword_only, (1,)),
     (_star, (1, 2)), (_cell, (1,)), (_closure(), (1,)), (_awaits, (1,)), (_Holder.method, (_Holder(), 1)),
     (_plain, ()), (_plain, (1, 2, 3)), (_generator, (1, 2))],
    ids=["plain", "positional-only", "default-used", "keyword-only", "star", "cell", "closure", "awaits",
         "method", "too-few", "too-many", "generator"],
)
def test_native_call_of_a_python_coroutine_function_makes_what_python_makes(monkeypatch, fn, args):
    monkeypatch.setattr(probe, "target", fn, raising=False)

    def made_by(call):
        try:
            made = call(*args)
        except TypeError as e:
            return "TypeError", str(e)
        facts = _facts(made, fn)
        return facts, run(_drive(made)), inspect.getcoroutinestate(made) if inspect.iscoroutine(made) else None

    assert made_by(probe.call_target) == made_by(fn)


def test_python_coroutine_made_natively_is_released_whatever_becomes_of_it(monkeypatch):
    monkeypatch.setattr(probe, "target", _awaits, raising=False)
    arg = object()
    held = [sys.getrefcount(x) for x in (arg, _awaits, _awaits.__code__, _awaits.__name__)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(200):
            assert run(probe.call_target(arg)) == ("awaits", arg)
            probe.call_target(arg).close()
            probe.call_target(arg)  # never awaited
            started = probe.call_target(arg)
            started.send(None)
            del started  # closed as it is freed
    gc.collect()
    assert [sys.getrefcount(x) for x in (arg, _awaits, _awaits.__code__, _awaits.__name__)] == held


def test_python_coroutine_made_natively_warns_and_is_collected(monkeypatch):
    class Box:
        pass

    monkeypatch.setattr(probe, "target", _plain, raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        box = Box()
        box.coro = probe.call_target(box, 1)  # a cycle through its argument
        gone = weakref.ref(box)
        del box
        gc.collect()
    assert gone() is None
    assert any("coroutine '_plain' was never awaited" in str(w.message) for w in caught)


def test_python_coroutine_made_natively_under_tracing_and_origin_tracking(monkeypatch):
    monkeypatch.setattr(probe, "target", _plain, raising=False)

    def traced(call):
        events = []

        def tracer(frame, event, arg):
            if frame.f_code is _plain.__code__:
                events.append((event, frame.f_lineno - _plain.__code__.co_firstlineno))
            return tracer

        sys.settrace(tracer)
        try:
            made = call(1, 2)
            with pytest.raises(StopIteration):
                made.send(None)
        finally:
            sys.settrace(None)
        return events

    assert traced(probe.call_target) == traced(_plain) != []

    depth = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(1)
    try:
        native, python = probe.call_target(1, 2), _plain(1, 2)
    finally:
        sys.set_coroutine_origin_tracking_depth(depth)
    assert [o[2] for o in native.cr_origin] == [o[2] for o in python.cr_origin] == [
        "test_python_coroutine_made_natively_under_tracing_and_origin_tracking"]
    native.close(), python.close()


def test_python_coroutine_function_whose_code_was_replaced(monkeypatch):
    async def fn(a, b):
        return (a, b)

    async def other(a):
        return a

    monkeypatch.setattr(probe, "target", fn, raising=False)
    assert run(probe.call_target(1, 2)) == (1, 2)
    fn.__code__ = other.__code__
    with pytest.raises(TypeError) as native:
        probe.call_target(1, 2)
    with pytest.raises(TypeError) as python:
        fn(1, 2)
    assert str(native.value) == str(python.value)
    assert run(probe.call_target(5)) == 5


def test_finalizer_giving_the_function_other_code_while_its_coroutine_is_made(monkeypatch):
    # Only a collection that the coroutine's own allocation starts runs the
    # finalizer in between: the call has no arguments, so nothing else is
    # allocated on the way (a sanitizer build tells a freed code object used).
    async def orig():
        return "orig"

    async def other():
        return "other"

    fn = types.FunctionType(orig.__code__.replace(), globals(), "fn")
    monkeypatch.setattr(probe, "target", fn, raising=False)

    class Swap:
        def __del__(self):
            fn.__code__ = other.__code__

    def garbage():
        swap = Swap()
        swap.me = swap

    gc.collect()
    threshold = gc.get_threshold()
    results = set()
    try:
        for _ in range(50):
            fn.__code__ = orig.__code__.replace()  # the function's only reference to it
            garbage()
            gc.set_threshold(1)
            made = probe.call_target()
            gc.set_threshold(*threshold)
            results.add(run(made))
    finally:
        gc.set_threshold(*threshold)
    # Which code runs depends on when the interpreter reads it (3.10's call reads
    # it after the allocation); either way the call survives and runs one of them.
    assert results and results <= {"orig", "other"}


def test_python_coroutines_are_made_natively_only_on_a_release_laid_out_as_built_for():
    # On the release built against, the interpreter's own call is bypassed (what the direct
    # await's speed rests on); a 3.11 release whose headers were never compared takes it.
    assert probe.python_coroutines_made_natively() == (sys.version_info[:2] == (3, 11) and probe.fast_paths())
    assert probe.python_coroutine_layout_matches(sys.hexversion) == (sys.version_info[:2] == (3, 11))
    assert not any(probe.python_coroutine_layout_matches(v) for v in (0x030B00F0, 0x030B63F0, 0x030C00F0))
