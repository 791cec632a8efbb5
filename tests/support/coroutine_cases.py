"""Misuse of a coroutine, played on CPython's own coroutines and on the kit's
native ones alike.

Each case takes the implementation to use (`PYTHON` or `NATIVE`: the same
functions, written once as `async def` and once in C++) and returns what it
saw, as plain data; the two must agree. test_coroutine_conformance.py runs the
table; `python -m support.coroutine_cases CASE` (tests/ on PYTHONPATH) runs one
case in a fresh interpreter and prints both outcomes as JSON (for cases that
crashed the interpreter). The harness (Table, outcomes and the helpers) is
conformance.py, shared with generator_cases.py.
"""
import asyncio
import contextlib
import gc
import inspect
import io
import json
import logging
import pickle
import sys
import traceback
import tracemalloc
import types
import warnings
import weakref

import _kitprobe as probe

from support.conformance import Table, at_recursion_limit, attempt, collected, deprecated_throw, shown, warned

# ------------------------------------------------ the two implementations ---

async def echo(value):
    return value


async def relay(awaitable):
    return await awaitable


async def guarded(awaitable, log=None):
    try:
        try:
            r = await awaitable
        except Exception as e:
            return ("caught", str(e))
        return ("ok", r)
    finally:
        if log is not None:
            log.append("destroyed")


async def fallback(awaitable, other, log=None):
    try:
        try:
            return await awaitable
        except Exception:
            pass
        return await other
    finally:
        if log is not None:
            log.append("destroyed")


async def await_call(fn, arg):
    return await fn(arg)


async def handled(awaitable, seen):
    try:
        return await awaitable
    except Exception:
        seen(sys.exc_info()[1])
        raise RuntimeError("replaced")


PYTHON = types.SimpleNamespace(echo=echo, relay=relay, guarded=guarded, fallback=fallback,
                               await_call=await_call, handled=handled)
NATIVE = probe
IMPLEMENTATIONS = {"python": PYTHON, "native": NATIVE}


# ------------------------------------------------------------- helpers ---

def state(coro):
    return inspect.getcoroutinestate(coro)


def drive(coro):
    """Send None until the coroutine returns: [what it yielded, what it returned]."""
    yielded = []
    while True:
        try:
            yielded.append(shown(coro.send(None)))
        except StopIteration as stop:
            return [yielded, shown(stop.value)]


class Pause:
    """Yields 1 and 2 to whoever drives the awaiting coroutine, then gives 3."""

    def __await__(self):
        yield 1
        yield 2
        return 3


class BadClose:
    """Fails in its own cleanup."""

    def __await__(self):
        try:
            yield "paused"
        except GeneratorExit:
            raise ValueError("cleanup failed")
        return "done"


class Broken:
    def __await__(self):
        raise StopIteration("not a result")


class Waits:
    """Waits for ever, holding what it is given."""

    def __init__(self, held):
        self.held = held

    def __await__(self):
        yield "waiting"


TABLE = Table(IMPLEMENTATIONS)
CASES, ISOLATED, case = TABLE.cases, TABLE.isolated, TABLE.case


# ------------------------------------------------------------ re-entry ---

def reentered(impl, during):
    """Send the coroutine on while its awaited object calls during(coro) on it."""
    seen = []

    class Reenter:
        def __await__(self):
            yield "paused"
            seen.append(during(coro))
            return "done"

    coro = impl.relay(Reenter())
    seen.append(attempt(coro.send, None))
    seen.append(attempt(coro.send, None))
    seen.append(state(coro))
    return seen


@case(isolated=True)
def reentry_send_while_awaited_runs(impl):
    return reentered(impl, lambda coro: [attempt(coro.send, None), state(coro)])


@case(isolated=True)
def reentry_throw_and_close_while_awaited_runs(impl):
    return reentered(impl, lambda coro: [attempt(coro.throw, KeyError("k")), attempt(coro.close)])


@case(isolated=True)
def reentry_from_cleanup_during_close(impl):
    seen = []

    class CleansUp:
        def __await__(self):
            try:
                yield "paused"
            finally:
                seen.append(attempt(coro.send, None))
                seen.append(state(coro))

    coro = impl.relay(CleansUp())
    coro.send(None)
    seen.append(attempt(coro.close))
    seen.append(state(coro))
    seen.append(attempt(coro.send, None))
    return seen


@case(isolated=True)
def reentry_from_first_send(impl):
    class Reenter:
        def __await__(self):
            return iter([attempt(coro.send, None)])

    coro = impl.relay(Reenter())
    return [attempt(coro.send, None), attempt(coro.send, None), state(coro)]


@case()
def awaits_itself(impl):
    class Itself:
        def __await__(self):
            return coro.__await__()

    coro = impl.relay(Itself())
    return [attempt(coro.send, None), state(coro)]


# ----------------------------------------------------------- recursion ---

@case(isolated=True)
def recursion_limit_reached_in_send(impl):
    """The first depth at which send itself meets the limit: the coroutine
    ends there, as a frame CPython cannot enter, and nothing crashes later."""

    def make():
        coro = impl.relay(Pause())
        coro.send(None)
        return coro

    return at_recursion_limit(make, lambda coro: coro.send(None), lambda coro, e: [
        ["raised", type(e).__name__, str(e)], state(coro), coro.cr_await, attempt(coro.send, None)])


@case(isolated=True)
def deep_chain_of_awaits(impl):
    coro = impl.echo("bottom")
    for _ in range(sys.getrecursionlimit() + 50):
        coro = impl.relay(coro)
    return [attempt(drive, coro), state(coro)]


# ------------------------------------------- StopIteration, GeneratorExit ---

@case()
def stopiteration_escapes_the_body(impl):
    coro = impl.relay(Broken())
    try:
        coro.send(None)
    except BaseException as e:  # noqa: B902
        return [type(e).__name__, str(e), type(e.__cause__).__name__, str(e.__cause__),
                e.__context__ is e.__cause__, e.__suppress_context__, state(coro)]


@case()
def stopiteration_in_a_task(impl):
    async def main():
        task = asyncio.ensure_future(impl.relay(Broken()))
        done = asyncio.ensure_future(asyncio.gather(task, return_exceptions=True))
        finished, _ = await asyncio.wait({done}, timeout=2)
        if done not in finished:
            return "gather never finishes"
        (e,) = done.result()
        return [type(e).__name__, str(e), type(e.__cause__).__name__]

    # A loop of its own, closed without waiting for what never finishes.
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(main())
    finally:
        loop.close()


@case()
def throw_generatorexit_cleanup_fails(impl):
    coro = impl.relay(BadClose())
    coro.send(None)
    return [attempt(coro.throw, GeneratorExit), state(coro)]


@case()
def throw_generatorexit_cleanup_succeeds(impl):
    log = []
    coro = impl.guarded(Pause(), log)
    coro.send(None)
    return [attempt(coro.throw, GeneratorExit), state(coro), log]


@case()
def close_cleanup_fails(impl):
    coro = impl.relay(BadClose())
    coro.send(None)
    return [attempt(coro.close), state(coro)]


@case()
def close_cleanup_error_is_caught_by_the_body(impl):
    log = []
    coro = impl.guarded(BadClose(), log)
    coro.send(None)
    return [attempt(coro.close), state(coro), log]


@case()
def close_ignored_by_awaiting_again(impl):
    log = []
    coro = impl.fallback(BadClose(), Pause(), log)
    coro.send(None)
    first = [attempt(coro.close), state(coro), shown(coro.cr_await), list(log)]
    return [first, attempt(coro.close), state(coro), log]


@case()
def close_and_throw_before_start(impl):
    closed = impl.echo(1)
    thrown = impl.echo(1)
    stopped = impl.echo(1)
    return [attempt(closed.close), state(closed), attempt(thrown.throw, KeyError("k")), state(thrown),
            attempt(stopped.throw, StopIteration)]


# ---------------------------------------------------------- awaiting twice ---

@case()
def awaited_by_two_tasks(impl):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        inner = impl.relay(fut)

        async def waiter():
            return await inner

        first = asyncio.ensure_future(waiter())
        await asyncio.sleep(0)
        second = asyncio.ensure_future(waiter())
        await asyncio.sleep(0)
        fut.set_result("first's result")
        await asyncio.wait({first, second})
        return [attempt(first.result), attempt(second.result)]

    return asyncio.run(main())


@case()
def awaited_by_two_coroutines(impl):
    inner = impl.relay(Pause())
    first = impl.relay(inner)
    second = impl.relay(inner)
    return [attempt(first.send, None), attempt(second.send, None), attempt(drive, first),
            attempt(second.send, None)]


@case()
def awaited_after_it_finished(impl):
    async def main():
        coro = impl.echo(1)
        return [await coro, await impl.relay(asyncio.sleep(0))] + [attempt(drive, impl.relay(coro))]

    return asyncio.run(main())


# -------------------------------------------------- iteration and states ---

@case()
def iterated(impl):
    coro = impl.echo(1)

    def delegating():
        yield from coro

    out = [attempt(iter, coro), attempt(next, coro), attempt(list, delegating())]
    # CPython words `yield from` of a coroutine on its own; the kit's coroutine
    # is refused as what it is: an object that is not iterable.
    out[2] = out[2][:2]
    coro.close()
    return out


@case()
def awaited_through_dunder_await(impl):
    class Wraps:
        def __init__(self, coro):
            self.coro = coro

        def __await__(self):
            return (yield from self.coro.__await__())

    waiter = impl.relay(Pause()).__await__()
    return [attempt(drive, impl.relay(Wraps(impl.relay(Pause())))), iter(waiter) is waiter,
            attempt(list, waiter)]


@case()
def inspect_states(impl):
    seen = []

    class Look:
        def __await__(self):
            seen.append(state(coro))
            yield "paused"
            seen.append(state(coro))
            return "done"

    coro = impl.relay(Look())
    seen.append([state(coro), coro.cr_running, coro.cr_await, coro.cr_frame is None])
    coro.send(None)
    seen.append([state(coro), coro.cr_running, shown(coro.cr_await), coro.cr_frame is None])
    seen.append(attempt(coro.send, None))
    seen.append([state(coro), coro.cr_running, coro.cr_await, coro.cr_frame is None])
    return seen


@case()
def protocol_errors(impl):
    coro = impl.echo(None)
    with deprecated_throw():
        out = [attempt(coro.send, 1), attempt(coro.throw), attempt(coro.throw, ValueError, 1, None, 4),
               attempt(coro.throw, 1), attempt(coro.throw, ValueError("v"), 1),
               attempt(coro.throw, ValueError, 1, "tb")]
    try:
        coro.send(None)
    except StopIteration as stop:
        out.append(["StopIteration", stop.args, stop.value])
    out += [attempt(coro.send, None), attempt(coro.throw, KeyError("k")), attempt(coro.close)]
    suspended = impl.relay(Pause())
    suspended.send(None)
    with deprecated_throw():
        out += [attempt(suspended.throw, ValueError, "as type and value"), state(suspended)]
    returning = impl.relay(Pause())
    returning.send(None)
    out += [attempt(returning.throw, StopIteration("early")), state(returning)]
    return out


@case()
def throw_signatures_and_their_warnings(impl):
    out = []
    for args in [(ValueError("one"),), (ValueError, "type and value"), (ValueError, ValueError("v"), None), ()]:
        coro = impl.relay(Pause())
        coro.send(None)
        out += [warned(coro.throw, *args), state(coro)]
        coro.close()
    return out


@case()
def names_and_warnings(impl):
    coro = impl.echo(1)
    out = [coro.__name__, coro.__qualname__, type(coro).__name__, repr(coro).split(" at ")[0],
           attempt(setattr, coro, "__name__", 1), attempt(setattr, coro, "__qualname__", None),
           attempt(pickle.dumps, coro)]
    coro.__qualname__ = "renamed"
    out.append(coro.__qualname__)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        closed = impl.echo(1)
        closed.close()
        del closed
        gc.collect()
    out.append([str(w.message) for w in caught])
    return out


@case()
def never_awaited_with_origin_tracking(impl):
    """cr_origin, and the warning that names where the coroutine was made
    and carries it as its source (what tracemalloc shows)."""
    untracked = impl.echo(1)
    out = [untracked.cr_origin]
    untracked.close()
    depth = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        coro = impl.echo(1)
        out.append(shown(list(coro.cr_origin)))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coro
            gc.collect()
        return out + [[str(w.message) for w in caught], [type(w.source).__name__ for w in caught]]
    finally:
        sys.set_coroutine_origin_tracking_depth(depth)


@case()
def code_object(impl):
    coro = impl.relay(Pause())
    code = coro.cr_code
    out = [code is impl.relay.__code__, code.co_name, code.co_argcount, code.co_varnames[:code.co_argcount],
           bool(code.co_flags & inspect.CO_COROUTINE), coro.cr_frame.f_code is code]
    coro.close()
    return out


@case()
def yield_from_in_a_generator_based_coroutine(impl):
    @types.coroutine
    def legacy(coro):
        return (yield from coro)

    async def main():
        return [await legacy(impl.relay(asyncio.sleep(0, "value"))), await legacy(impl.echo("at once"))]

    return asyncio.run(main())


@case()
def traceback_through_the_coroutine(impl):
    async def fail():
        await asyncio.sleep(0)
        raise KeyError("k")

    async def main():
        try:
            await impl.relay(fail())
        except KeyError as e:
            return [f.name for f in traceback.extract_tb(e.__traceback__)]

    return asyncio.run(main())


@case()
def weak_reference_callbacks_run_before_cleanup(impl):
    log = []

    class Cleanup:
        def __await__(self):
            try:
                yield 1
            finally:
                log.append("delegate cleanup")

    coro = impl.relay(Cleanup())
    coro.send(None)
    ref = weakref.ref(coro, lambda r: log.append("weakref callback"))  # noqa: F841
    del coro
    return log


# ------------------------------------------------------ tracing, tracemalloc ---

@case()
def traced_await(impl):
    """What sys.settrace sees in a Python coroutine awaiting one that returns
    None or a value: the awaited one's end is a StopIteration either way."""

    def events(value):
        seen = []

        async def outer():
            return await impl.echo(value)

        def tracer(frame, event, arg):
            if frame.f_code is outer.__code__:
                seen.append(event if event != "exception" else f"exception {arg[0].__name__}")
            return tracer

        coro = outer()
        previous = sys.gettrace()
        sys.settrace(tracer)
        try:
            result = attempt(coro.send, None)
        finally:
            sys.settrace(previous)
        return [seen, result]

    return [events(None), events(1)]


def _made_here(impl):
    return impl.echo(0)  # where tracemalloc must say each coroutine was made


_MADE_AT = (_made_here.__code__.co_filename, _made_here.__code__.co_firstlineno + 1)


def _allocated_where(coro):
    """Whether tracemalloc places coro's memory at _made_here's call."""
    tb = tracemalloc.get_object_traceback(coro)
    if tb is None:
        return "untraced"
    return "made here" if _MADE_AT in {(f.filename, f.lineno) for f in tb} else "elsewhere"


@case(isolated=True)
def tracemalloc_places_each_coroutine_where_it_was_made(impl):
    """Also a coroutine whose memory an earlier one used (freed before tracing
    started, or while it traced), and in the "never awaited" warning as shown
    (in an interpreter of its own: pytest shows warnings its own way)."""

    def run_some():
        for i in range(50):
            attempt(impl.echo(i).send, None)

    def warned_about(held):
        """Whether the warning, as shown, places the coroutine held at _made_here's call."""
        shown = io.StringIO()
        with warnings.catch_warnings(), contextlib.redirect_stderr(shown):
            warnings.simplefilter("always")
            held.clear()
            gc.collect()
        text = shown.getvalue()
        return ["Object allocated at" in text, 'File "%s", lineno %d' % _MADE_AT in text]

    was_tracing = tracemalloc.is_tracing()
    tracemalloc.stop()
    run_some()  # memory the native side may keep, from before tracing
    tracemalloc.start(5)
    try:
        coro = _made_here(impl)
        out = [_allocated_where(coro)]
        coro.close()
        run_some()  # and from while it traces
        held = [_made_here(impl)]
        out.append(_allocated_where(held[0]))
        return out + [warned_about(held)]
    finally:
        tracemalloc.stop()
        if was_tracing:
            tracemalloc.start()


# ------------------------------------------------ the exception being handled ---

@case()
def error_raised_while_handling_one(impl):
    """The awaited object's error is the one being handled where it is caught
    (sys.exc_info(), the __context__ of what is raised there); the caller's
    own is back once the error has left, and nothing is left over after."""
    seen = []

    async def fail():
        await asyncio.sleep(0)
        raise KeyError("disk full")

    async def main():
        out = []
        try:
            raise LookupError("outer")
        except LookupError:
            try:
                await impl.handled(fail(), seen.append)
            except RuntimeError as e:
                out += [str(e), repr(e.__context__), e.__context__ is seen[0], repr(sys.exc_info()[1])]
            out.append(repr(sys.exc_info()[1]))
            out.append(await impl.guarded(fail()))
            out.append(repr(sys.exc_info()[1]))
        return out + [repr(sys.exc_info()[1])]

    return asyncio.run(main()) + [repr(sys.exc_info()[1])]


@case()
def error_raised_while_handling_one_by_hand(impl):
    seen = []
    coro = impl.handled(BadClose(), seen.append)
    coro.send(None)
    err = KeyError("thrown")
    try:
        coro.throw(err)
    except RuntimeError as e:
        out = [str(e), e.__context__ is err, seen == [err]]
    return out + [repr(sys.exc_info()[1]), state(coro)]


# ---------------------------------------------------------- recursion limit ---

@case(isolated=True)
def cancelled_near_the_recursion_limit(impl):
    """Chains of awaits just below the recursion limit: what starts is
    cancelled as it is (a throw down a chain costs no recursion of its own)."""

    def outcome(depth):
        async def main():
            fut = asyncio.get_running_loop().create_future()
            coro = fut
            for _ in range(depth):
                coro = impl.relay(coro)
            task = asyncio.ensure_future(coro)
            await asyncio.sleep(0)
            started = "failed to start" if task.done() else "started"
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return [started, "cancelled", task.cancelled()]
            except BaseException as e:  # noqa: B902
                return [started, type(e).__name__, task.cancelled()]

        return asyncio.run(main())

    limit = sys.getrecursionlimit()
    return [outcome(depth) for depth in range(limit - 30, limit)]


# ----------------------------------------------------- garbage collection ---

@case(isolated=True)
def cycle_through_an_argument(impl):
    return collected(lambda box: impl.echo(box))


@case(isolated=True)
def cycle_through_the_awaited_object(impl):
    log = []

    def make(box):
        coro = impl.guarded(Waits(box), log)
        coro.send(None)
        return coro

    return [collected(make), log]


@case(isolated=True)
def cycle_through_a_temporary_awaitable(impl):
    """Only the awaitable a call made refers to the box: the arguments hold a
    weak reference."""

    def make(box):
        coro = impl.await_call(lambda ref: Waits(ref()), weakref.ref(box))
        coro.send(None)
        return coro

    return collected(make)


@case(isolated=True)
def abandoned_pending_task(impl):
    logging.getLogger("asyncio").disabled = True
    loop = asyncio.new_event_loop()
    fut = loop.create_future()
    task = loop.create_task(impl.relay(fut))
    loop.run_until_complete(asyncio.sleep(0))
    ref = weakref.ref(task)
    loop.close()
    del task, fut, loop
    gc.collect()
    return ref() is None


run = TABLE.run


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1])))
