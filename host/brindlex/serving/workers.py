"""workers.py: the worker threads of the requests' slow work (host stand-in).

Each kind of slow work has workers of its own, so that one kind cannot take the
threads another needs: "pull" (image pulls), "image" (image status checks),
"remote" (the remote template index), "health" (tool health probes) and
"store" (template creation and the listings built from the template store).
How many workers each kind has (unless set: sized with the machine, as
many as it has processors and at least as many as MACHINE_WORKERS says), the
share of them that one user may hold, the share kept free for users who hold
none (worker_reserve: a user who holds one may take another only while that
many more stay free, so that one or two users never fill a pool of four) and
how long a request waits for a worker are serving settings
(brindlex.serving.config). A request that cannot have a worker within that
wait, or whose user already has as many waiting as his share, is answered 503
with Retry-After. Work runs in the request's context (its signed-in user).

Each kind has a thread pool of its own, of that many threads; work that
outlasts its request (the client went away) still holds its worker until it
ends.
"""
import asyncio
import concurrent.futures
import contextvars
import math
import os
import threading

from fastapi import HTTPException

from brindlex.serving.config import settings

# kind -> (the setting of its number of workers, what it does, for messages)
KINDS = {
    "pull": ("pull_workers", "image pulls"),
    "image": ("image_workers", "image checks"),
    "remote": ("remote_workers", "remote index requests"),
    "health": ("health_workers", "health checks"),
    "store": ("store_workers", "template store requests"),
}
# How often a waiting request looks for a free worker.
POLL_SECONDS = 0.02
# kind -> (workers per processor, the fewest) where the setting is not set. The work waits on other
# processes and hosts (docker, the index, tool servers, the database), not on this machine's processors.
MACHINE_WORKERS = {"pull": (1, 4), "image": (1, 4), "remote": (1, 4), "health": (2, 8), "store": (1, 4)}


def machine_workers(kind):
    """The workers of `kind` on this machine when the setting does not say."""
    per_cpu, fewest = MACHINE_WORKERS[kind]
    return max(fewest, per_cpu * (os.cpu_count() or 1))


def _user_key():
    from brindlex.services.auth.context import request_user

    who = request_user()
    return None if who is None else getattr(who.user, "id", None)


def _busy(detail):
    retry = max(1, math.ceil(settings.busy_wait))
    return HTTPException(status_code=503, detail=detail, headers={"Retry-After": str(retry)})


class WorkerPool:
    """The workers of one kind of slow work."""

    def __init__(self, kind):
        self.kind = kind
        self.setting, self.label = KINDS[kind]
        self._lock = threading.Lock()
        self._running = 0
        self._running_for = {}  # user key -> work running
        self._held = {}  # user key -> requests running or waiting
        self._threads, self._size = None, 0  # the thread pool, made anew when the setting grows past it

    def workers(self):
        number = type(settings).__dict__[self.setting]
        if self.setting not in settings._pinned and not os.environ.get(number.env):
            return machine_workers(self.kind)
        return max(1, int(getattr(settings, self.setting)))

    def reserve(self):
        """How many workers a user who holds one leaves free for users who hold none."""
        return math.floor(self.workers() * float(settings.worker_reserve))

    def share(self):
        """How many of the workers one user may hold at once: at least one."""
        return max(1, math.floor(self.workers() * float(settings.worker_share)))

    def running(self):
        with self._lock:
            return self._running

    @staticmethod
    def _count(table, user, step):
        left = table.get(user, 0) + step
        if left:
            table[user] = left
        else:
            del table[user]

    def _enter(self, user, share):
        with self._lock:
            if self._held.get(user, 0) >= 2 * share:
                raise _busy(f"Too many {self.label} at once: one user may have {share} running and {share} "
                            f"waiting; try again later")
            self._count(self._held, user, 1)

    def _take(self, user, share):
        with self._lock:
            workers, mine = self.workers(), self._running_for.get(user, 0)
            if self._running >= workers or mine >= share:
                return False
            if mine and workers - self._running - 1 < self.reserve():
                return False
            self._running += 1
            self._count(self._running_for, user, 1)
            return True

    def _leave(self, user):
        with self._lock:
            self._count(self._held, user, -1)

    def _done(self, user):
        with self._lock:
            self._running -= 1
            self._count(self._running_for, user, -1)
            self._count(self._held, user, -1)

    async def run(self, func, *args):
        """func(*args) on a worker of this kind, awaited; 503 when none is to be had in time."""
        loop = asyncio.get_running_loop()
        user, share = _user_key(), self.share()
        self._enter(user, share)
        try:
            deadline = loop.time() + float(settings.busy_wait)
            while not self._take(user, share):
                if loop.time() >= deadline:
                    with self._lock:
                        mine = self._running_for.get(user, 0)
                        free = self.workers() - self._running
                    if mine >= share:
                        raise _busy(f"Too many {self.label} at once: one user may have {share} running; "
                                    f"try again later")
                    if mine and free:
                        raise _busy(f"Too many {self.label} at once: the last {self.reserve()} workers are kept "
                                    f"for other users; try again later")
                    raise _busy(f"All {self.workers()} workers for {self.label} are busy; try again later")
                await asyncio.sleep(POLL_SECONDS)
        except BaseException:
            self._leave(user)
            raise
        try:
            future = self._executor().submit(contextvars.copy_context().run, func, *args)
        except BaseException:
            self._done(user)
            raise
        future.add_done_callback(lambda _: self._done(user))
        return await asyncio.wrap_future(future)

    def _executor(self):
        workers = self.workers()
        with self._lock:
            if self._size < workers:
                if self._threads is not None:
                    self._threads.shutdown(wait=False)  # its running work ends as it would
                self._threads = concurrent.futures.ThreadPoolExecutor(workers, f"brindlex-{self.kind}")
                self._size = workers
            return self._threads


_pools = {kind: WorkerPool(kind) for kind in KINDS}


def pool(kind):
    """The workers of `kind` (one of KINDS)."""
    return _pools[kind]
