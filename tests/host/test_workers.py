"""test_workers.py: the worker pools of slow work: a bounded number in all, a share per user, a short wait
and then 503, and work that outlasts its request still counted until it ends."""
import asyncio
import threading
import uuid

import pytest
from fastapi import HTTPException

from brindlex.services.auth.context import set_request_user
from brindlex.services.auth.schemas.auth import User
from brindlex.serving.workers import WorkerPool

ALICE, BOB = (User(id=uuid.UUID(int=n), username=name) for n, name in ((1, "alice"), (2, "bob")))


@pytest.fixture
def pool(monkeypatch):
    """Two workers, one per user, and a wait of a fifth of a second."""
    monkeypatch.setenv("BRINDLEX_PULL_WORKERS", "2")
    monkeypatch.setenv("BRINDLEX_WORKER_SHARE", "0.5")
    monkeypatch.setenv("BRINDLEX_BUSY_WAIT", "0.2")
    return WorkerPool("pull")


class Blocked:
    """Work that blocks until released, and says when it has begun."""

    def __init__(self):
        self.begun, self.released = threading.Event(), threading.Event()

    def __call__(self, value):
        self.begun.set()
        assert self.released.wait(30)
        return value


async def as_user(user, coroutine):
    set_request_user(user)  # in this task's own context, as the sign-in does for a request
    return await coroutine


async def refused(user, pool):
    with pytest.raises(HTTPException) as caught:
        await as_user(user, pool.run(str, "never"))
    assert caught.value.status_code == 503 and caught.value.headers == {"Retry-After": "1"}
    return caught.value.detail


def test_one_user_holds_his_share_and_all_are_bounded(pool):
    async def main():
        work = Blocked()
        alice = asyncio.ensure_future(as_user(ALICE, pool.run(work, "alice's")))
        while not work.begun.is_set():
            await asyncio.sleep(0.01)
        # Her second waits for her share, then is answered; a third, with one waiting already, at once.
        waiting = asyncio.ensure_future(refused(ALICE, pool))
        await asyncio.sleep(0)
        assert await refused(ALICE, pool) == (
            "Too many image pulls at once: one user may have 1 running and 1 waiting; try again later")
        assert not waiting.done()
        assert await waiting == "Too many image pulls at once: one user may have 1 running; try again later"
        # Bob has a worker of his own; then the pool is full for everybody.
        other = Blocked()
        bob = asyncio.ensure_future(as_user(BOB, pool.run(other, "bob's")))
        while not other.begun.is_set():
            await asyncio.sleep(0.01)
        assert await refused(User(id=uuid.UUID(int=3), username="carol"), pool) == (
            "All 2 workers for image pulls are busy; try again later")
        work.released.set()
        other.released.set()
        assert (await alice, await bob) == ("alice's", "bob's")
        assert await as_user(ALICE, pool.run(str, "again")) == "again"

    asyncio.run(main())


def test_work_runs_in_the_requests_context(pool):
    from brindlex.services.auth.context import request_user

    async def main():
        return await as_user(BOB, pool.run(lambda: request_user().user.username))

    assert asyncio.run(main()) == "bob"


def test_work_that_outlasts_its_request_keeps_its_worker_until_it_ends(pool):
    async def main():
        work = Blocked()
        request = asyncio.ensure_future(as_user(ALICE, pool.run(work, "done")))
        while not work.begun.is_set():
            await asyncio.sleep(0.01)
        request.cancel()
        with pytest.raises(asyncio.CancelledError):
            await request
        assert pool.running() == 1
        work.released.set()
        while pool.running():
            await asyncio.sleep(0.01)
        assert await as_user(ALICE, pool.run(str, "next")) == "next"

    asyncio.run(main())
