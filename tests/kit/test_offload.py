"""kit::to_thread: a native coroutine's blocking work runs in the loop's thread pool."""
import asyncio
import contextvars
import functools
import gc
import threading
import weakref

import _offloadprobe as probe
import pytest


def test_the_work_runs_in_another_thread_while_the_loop_serves_others():
    """The work waits for an event that only the loop can set: on the loop's own thread it
    would never see it."""
    released = threading.Event()
    seen = {}

    def work(x):
        seen["thread"] = threading.get_ident()
        assert released.wait(30), "the loop never ran while the work blocked"
        return x * 2

    async def main():
        seen["loop"] = threading.get_ident()
        task = asyncio.ensure_future(probe.call_in_thread(work, 21))
        while "thread" not in seen:
            await asyncio.sleep(0.001)
        assert not task.done()
        released.set()  # the loop runs this while the work is still blocked
        return await task

    assert asyncio.run(main()) == 42
    assert seen["thread"] != seen["loop"]


class Refusal(Exception):
    pass


@pytest.mark.parametrize("raised", [
    ValueError("bad value"), Refusal("own class"), KeyError("k"), SystemExit(3), KeyboardInterrupt(),
], ids=lambda e: type(e).__name__)
def test_what_the_work_raises_reaches_the_awaiting_coroutine_as_itself(raised):
    def work():
        raise raised

    async def main():
        await probe.call_in_thread(work)

    with pytest.raises(type(raised)) as caught:
        asyncio.run(main())
    assert caught.value is raised


@pytest.mark.parametrize("work, expected", [
    (lambda: "fine", "fine"),
    (lambda: 1 / 0, ("caught", "division by zero")),
], ids=["returns", "exception-caught"])
def test_a_catch_all_inside_the_worker_sees_exceptions(work, expected):
    assert asyncio.run(probe.guarded_in_thread(work)) == expected


def test_a_catch_all_inside_the_worker_lets_other_base_exceptions_through():
    def work():
        raise SystemExit(4)

    with pytest.raises(SystemExit):
        asyncio.run(probe.guarded_in_thread(work))


def test_the_callers_context_goes_along():
    var = contextvars.ContextVar("who")

    async def main():
        var.set("alice")
        return await probe.call_in_thread(var.get)

    assert asyncio.run(main()) == "alice"


def test_the_worker_reads_the_callers_module_globals_at_each_call(monkeypatch):
    assert asyncio.run(probe.global_in_thread("marker")) == "module global"
    monkeypatch.setattr(probe, "marker", "patched")
    assert asyncio.run(probe.global_in_thread("marker")) == "patched"
    with pytest.raises(NameError, match="name 'nothing_here' is not defined"):
        asyncio.run(probe.global_in_thread("nothing_here"))


def test_a_cancelled_caller_leaves_the_work_to_finish():
    started, released, finished = threading.Event(), threading.Event(), threading.Event()

    def work():
        started.set()
        released.wait(30)
        finished.set()
        return "done"

    async def main():
        task = asyncio.ensure_future(probe.call_in_thread(work))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        released.set()

    asyncio.run(main())  # asyncio.run waits for the default executor's threads
    assert finished.is_set()


def test_arguments_live_until_the_work_is_done_and_no_longer():
    class Payload:
        pass

    payload = Payload()
    ref = weakref.ref(payload)

    async def main(p):
        return await probe.call_in_thread(lambda q: type(q).__name__, p)

    assert asyncio.run(main(payload)) == "Payload"
    del payload
    gc.collect()
    assert ref() is None


def test_a_runner_of_the_callers_choosing_runs_the_work():
    """The runner gets the work and the caller's arguments; what it gives is awaited."""
    handed = []

    async def runner(work, *args):
        handed.append((work.__name__, args[0] is runner, args[2]))
        return await asyncio.to_thread(work, *args)

    async def main():
        return await probe.call_with_runner(runner, lambda x, y: (x + y, threading.get_ident()), 40, 2)

    result, thread = asyncio.run(main())
    assert result == 42 and thread != threading.get_ident()
    assert handed == [("call_with_runner_work", True, (40, 2))]


def test_what_a_runner_raises_reaches_the_awaiting_coroutine():
    async def refuse(work, *args):
        raise Refusal("no worker free")

    with pytest.raises(Refusal, match="no worker free"):
        asyncio.run(probe.call_with_runner(refuse, print))


def test_the_worker_is_made_once_and_kept_with_the_function_that_hands_off():
    seen = []

    async def runner(work, *args):
        seen.append(work)
        return await asyncio.to_thread(work, *args)

    async def main():
        for n in range(3):
            assert await probe.call_with_runner(runner, abs, -n) == n

    asyncio.run(main())
    assert seen[0] is seen[1] is seen[2]


def test_the_workers_kept_are_no_attribute_of_the_function():
    # As a Python function's, the __dict__ stays empty: functools.wraps copies nothing of it, and
    # what a caller does to it (here: a collection at every allocation that empties it while the
    # worker is made) touches no worker.
    fn = probe.global_in_thread

    def empty(phase, info):
        vars(fn).clear()

    async def main():
        vars(fn)["kept"] = {f"other{i}": None for i in range(40)}
        c = fn("marker")
        gc.callbacks.append(empty)
        old = gc.get_threshold()
        gc.set_threshold(1, 1, 1)
        try:
            return await c
        finally:
            gc.set_threshold(*old)
            gc.callbacks.remove(empty)

    assert asyncio.run(main()) == "module global"
    assert asyncio.run(fn("marker")) == "module global"

    @functools.wraps(fn)
    async def wrapper(*args):
        return await fn(*args)

    assert vars(fn) == {} and set(vars(wrapper)) == {"__wrapped__"}
