"""services.py: the host's lab service (stand-in).

A lab is a row of the "labs" table and a Docker container made from the lab
image ($BRINDLEX_LAB_IMAGE). A user's limits come from "user_lab_limits", or
are 4096 MB and 1 CPU when the user has no row there. Docker is reached through
docker-py's API client, made from the environment (DOCKER_HOST ...) on first
use; a caller may hand in another client. The tables live in the sign-in
database, beside the users they refer to.

The container gets the image's own command and only what the request carries
(memory and CPU limits, and the user name as a label): no environment and no
mounts. A hub spawner's variables (JUPYTERHUB_API_TOKEN ...) and the mounts it
records after the lab exists never reach the container.

A start that its caller gives up, and a creation that Docker does not answer
within the client's timeout, leave no container: what the engine makes for
them afterwards is removed in the background, and each step is logged.

Many users share one service, so what it holds is bounded per user:

- Docker calls run on the service's own threads (BRINDLEX_LAB_DOCKER_WORKERS,
  default 16), of which one user's calls hold at most
  BRINDLEX_LAB_DOCKER_WORKERS_PER_USER (default 2) at once; a user's further
  calls wait for one of that user's own, so a user whose engine hangs leaves the
  others their workers. Each call ends when Docker answers or at the client's
  timeout.
- A user runs at most BRINDLEX_LAB_MAX_PER_USER labs at once (default 1), across
  the hub's named servers; a start past that is refused (LabLimitReached).
- Stopping a lab and asking its status wait for Docker at most
  BRINDLEX_LAB_ENGINE_WAIT seconds (default 15); a stop given up that way goes
  on in the background.
- A user's containers (label brindlex.lab.user) that no running record holds
  and that no start under way is making are removed (those of labs whose stop
  failed, recorded as "stopping", among them), and running records whose
  container is gone are marked stopped: at the user's start and stop, at a poll
  (at most once a minute per user), and for all users at the service's first use.
"""
import asyncio
import collections
import concurrent.futures
import logging
import os
import sys
import threading
import time
import types
import uuid
import weakref

import docker
import requests

log = logging.getLogger(__name__)


class _HubLog(logging.Handler):
    """In a notebook hub's process, hands the lab service's lines to the hub's log, so that
    they come out with the hub's own (time, level, source), as the hub does with tornado's;
    elsewhere they go only where the host's logging sends them."""

    def emit(self, record):
        app = sys.modules.get("jupyterhub.app")
        if app is None or not app.JupyterHub.initialized():
            return
        hub = app.JupyterHub.instance().log
        if hub.isEnabledFor(record.levelno) and hub.hasHandlers():
            hub.handle(record)


log.addHandler(_HubLog())

DEFAULT_IMAGE = "quay.io/jupyter/base-notebook:latest"
LAB_PORT = 8888
# How long a creation that Docker did not answer in time is looked for, in the
# client's timeouts: the engine may still be making it.
LATE_CREATE_WAIT = 10


# Engines whose lab tables exist. The sign-in service may have made its tables
# before this module's tables were declared, so they are made here.
_ready = weakref.WeakSet()


def _tables():
    # Loaded on first use, not with this module.
    from brindlex.services.lab.models.lab import DBLab, DBUserLabLimits

    return DBLab, DBUserLabLimits


def _session():
    from brindlex.db.engine import DatabaseManager
    from brindlex.services.auth.config import settings

    DBLab, DBUserLabLimits = _tables()
    manager = DatabaseManager.get_instance("auth", settings.database_url)
    manager.ensure_tables(DBLab.metadata)
    if manager.engine not in _ready:
        DBLab.metadata.create_all(manager.engine, tables=[DBLab.__table__, DBUserLabLimits.__table__])
        _ready.add(manager.engine)
    return manager.session_factory()


def _uuid(value):
    return value if isinstance(value, uuid.UUID) else uuid.UUID(str(value))


USER_LABEL = "brindlex.lab.user"
# How often a poll looks for a user's orphaned containers, in seconds.
POLL_RECONCILE_INTERVAL = 60


def _setting(name, default, kind=int):
    value = os.environ.get(name)
    if value in (None, ""):
        return default
    try:
        parsed = kind(value)
    except ValueError:
        parsed = None
    if parsed is None or parsed <= 0:
        raise ValueError(f"{name} must be a positive number, not {value!r}")
    return parsed


def _reason(error):
    """What Docker said, without docker-py's request line (which names the engine's address)."""
    if isinstance(error, docker.errors.APIError):
        if error.explanation:
            return error.explanation
        if error.status_code is None:
            return str(error)  # no answer of the engine: docker-py's own words
        return f"Docker answered {error.status_code}"
    if isinstance(error, requests.exceptions.Timeout):
        return "Docker did not answer in time"
    return str(error)


class LabLimitReached(Exception):
    """A lab start refused because its user already runs as many labs as one user may."""


class _Start:
    """One lab start: its user, the name its container gets (by which a creation that Docker did
    not answer is found), and whether its caller has given it up (or Docker did not answer its
    creation in time)."""

    def __init__(self, username):
        self.username = username
        self.name = "brindlex-lab-" + uuid.uuid4().hex
        self.abandoned = False
        self.timed_out = False


class DockerPool:
    """Threads for docker-py's blocking calls, shared by all users: at most `workers` calls run at
    once, at most `per_user` of them one user's. A call waits (without a thread) until a worker is
    free and its user is under their share; the first such waiter gets the worker. A caller that
    gives up while its call runs is let go at once; the worker is free again when the call ends,
    which the Docker client's timeout bounds."""

    def __init__(self, workers, per_user):
        self.workers, self.per_user = workers, min(per_user, workers)
        self._lock = threading.Lock()
        self._busy = 0
        self._by_user = collections.Counter()
        self._waiting = collections.deque()  # (user, loop, future)
        self._executor = None

    def held(self, user=None):
        with self._lock:
            return self._busy if user is None else self._by_user[user]

    def _free_for(self, user):
        return self._busy < self.workers and self._by_user[user] < self.per_user

    def _take(self, user):
        self._busy += 1
        self._by_user[user] += 1

    async def run(self, user, fn, *args, **kwargs):
        loop = asyncio.get_running_loop()
        with self._lock:
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(self.workers, "brindlex-lab-docker")
            if self._free_for(user) and not any(w[0] == user for w in self._waiting):
                self._take(user)
                waiter = None
            else:
                waiter = loop.create_future()
                self._waiting.append((user, loop, waiter))
        if waiter is not None:
            try:
                await waiter
            except asyncio.CancelledError:
                with self._lock:
                    queued = (user, loop, waiter) in self._waiting
                    if queued:
                        self._waiting.remove((user, loop, waiter))
                # A worker handed over just before the wait ended goes back; one handed over to a
                # wait already cancelled goes back in _hand_over.
                if not queued and waiter.done() and not waiter.cancelled():
                    self._give_back(user)
                raise
        try:
            work = self._executor.submit(fn, *args, **kwargs)
        except BaseException:
            self._give_back(user)
            raise
        work.add_done_callback(lambda _: self._give_back(user))
        return await asyncio.wrap_future(work)

    def _give_back(self, user):
        handed = []
        with self._lock:
            self._busy -= 1
            self._by_user[user] -= 1
            if self._by_user[user] <= 0:
                del self._by_user[user]
            for entry in list(self._waiting):
                if not self._free_for(entry[0]):
                    continue
                if entry[2].done():  # cancelled; its caller removes it
                    continue
                self._waiting.remove(entry)
                self._take(entry[0])
                handed.append(entry)
        for waiting_user, loop, future in handed:
            try:
                loop.call_soon_threadsafe(self._hand_over, waiting_user, future)
            except RuntimeError:  # its loop has closed
                self._give_back(waiting_user)

    def _hand_over(self, user, future):
        if future.done():
            self._give_back(user)
        else:
            future.set_result(None)


class LabService:
    def __init__(self, client=None, image=None, workers=None, workers_per_user=None, max_labs_per_user=None,
                 engine_wait=None):
        self._client = client
        self.image = image or os.environ.get("BRINDLEX_LAB_IMAGE") or DEFAULT_IMAGE
        self.pool = DockerPool(workers or _setting("BRINDLEX_LAB_DOCKER_WORKERS", 16),
                               workers_per_user or _setting("BRINDLEX_LAB_DOCKER_WORKERS_PER_USER", 2))
        self.max_labs_per_user = max_labs_per_user or _setting("BRINDLEX_LAB_MAX_PER_USER", 1)
        self.engine_wait = engine_wait or _setting("BRINDLEX_LAB_ENGINE_WAIT", 15.0, float)
        self._tasks = set()
        self._starts = {}  # container name -> _Start, for the starts under way
        self._reconciled = {}  # user -> when the user's containers were last looked over
        self._first_use = None

    @property
    def client(self):
        if self._client is None:
            self._client = docker.APIClient(version="auto", **docker.utils.kwargs_from_env())
        return self._client

    async def _docker(self, user, method, *args, **kwargs):
        # docker-py blocks: keep the caller's loop free, on the user's share of the workers.
        return await self.pool.run(user, getattr(self.client, method), *args, **kwargs)

    async def inspect_container(self, container, username):
        """Docker's view of a lab's container, on the user's share of the workers."""
        return await self._docker(username, "inspect_container", container)

    async def _bounded(self, work, what):
        """Waits for `work` at most engine_wait seconds; past that it goes on in the background and
        the caller gets docker-py's timeout."""
        task = self._background(work)
        try:
            return await asyncio.wait_for(asyncio.shield(task), self.engine_wait)
        except asyncio.TimeoutError:
            task.add_done_callback(lambda done: self._late(done, what))
            raise requests.exceptions.ReadTimeout(f"Docker did not answer {what} within "
                                                  f"{self.engine_wait:g} s") from None

    @staticmethod
    def _late(done, what):
        if done.cancelled():
            return
        error = done.exception()
        if error is None:
            log.info("Docker answered %s late: done", what)
        elif isinstance(error, (docker.errors.DockerException, requests.exceptions.RequestException)):
            log.warning("Docker answered %s late: %s", what, _reason(error))
        else:
            log.error("Docker answered %s late", what, exc_info=error)

    # ---- reconciliation ----------------------------------------------------------------

    def _first_reconcile(self):
        """Looks over every user's containers once, at the service's first use."""
        if self._first_use is None:
            self._first_use = self._background(self._reconcile_all())

    async def _reconcile_all(self):
        try:
            listed = await self._docker(None, "containers", all=True, filters={"label": USER_LABEL})
        except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
            log.warning("Could not look over the labs' containers: %s", _reason(e))
            self._first_use = None  # again at the next use
            return
        users = {(c.get("Labels") or {}).get(USER_LABEL) for c in listed} - {None}
        for user in sorted(users | set(self._running_users())):
            await self.reconcile(user)

    def _running_users(self):
        DBLab, _ = _tables()
        with _session() as s:
            return [u for (u,) in s.query(DBLab.username).filter_by(status="running").distinct()]

    async def reconcile(self, username):
        """Removes the user's containers that no running record holds and no start under way
        makes (those of labs whose stop failed among them, which are then marked stopped), and
        marks stopped the user's running records whose container is gone."""
        self._reconciled[username] = time.monotonic()
        DBLab, _ = _tables()
        # A container is made before its record, so only records that existed before the engine was
        # asked are judged by its answer: a lab made while the listing was under way may be missing
        # from it, and is left alone.
        with _session() as s:
            known = {lab_id for (lab_id,) in s.query(DBLab.id).filter_by(username=username, status="running")}
        listed = await self._docker(username, "containers", all=True,
                                    filters={"label": f"{USER_LABEL}={username}"})
        present = {c["Id"] for c in listed}
        with _session() as s:
            labs = s.query(DBLab).filter(DBLab.username == username, DBLab.status.in_(("running", "stopping")))
            held = set()
            stopping = {}
            for lab in labs:
                if lab.status == "stopping":
                    stopping[lab.container_id] = lab.id
                elif lab.container_id in present:
                    held.add(lab.container_id)
                elif lab.id in known:
                    lab.status = "stopped"
                    log.warning("Lab %s of %s has no container any more: marked stopped", lab.id, username)
            s.commit()
        making = {name for name, start in self._starts.items() if start.username == username}
        for c in listed:
            names = {n.lstrip("/") for n in c.get("Names") or []}
            if c["Id"] in held or names & making:
                continue
            try:
                await self._docker(username, "remove_container", c["Id"], force=True)
            except docker.errors.NotFound:
                continue
            if c["Id"] in stopping:
                log.warning("Removed container %s of %s's lab %s, whose stop had failed", c["Id"], username,
                            stopping[c["Id"]])
            else:
                log.warning("Removed container %s of %s, which no lab holds", c["Id"], username)
        if stopping:
            with _session() as s:
                for lab_id in stopping.values():
                    lab = s.get(DBLab, lab_id)
                    if lab is not None and lab.status == "stopping":
                        lab.status = "stopped"
                s.commit()

    async def _reconcile_quietly(self, username):
        try:
            await self.reconcile(username)
        except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
            log.warning("Could not look over %s's containers: %s", username, _reason(e))

    async def get_user_lab_limits(self, user_id):
        _, DBUserLabLimits = _tables()
        with _session() as s:
            limits = s.query(DBUserLabLimits).filter_by(user_id=_uuid(user_id)).one_or_none()
        if limits is None:
            return types.SimpleNamespace(memory_limit=4096, cpu_limit=1)
        return limits

    async def create_lab(self, request):
        """Create and start the user's lab container; the lab record once it runs.

        A start that fails leaves no container behind. A start that its caller
        abandons (the hub cancels it at its start_timeout, or when the user stops
        the pending server) ends at once: docker-py's calls go on in their threads,
        so the lab is finished in the background, where its container is removed
        as soon as it exists and its record says "stopped", never "running".
        """
        self._first_reconcile()
        self._check_limit(request.username)
        start = _Start(request.username)
        self._starts[start.name] = start
        making = self._background(self._make_lab(request, start))
        making.add_done_callback(lambda _: self._starts.pop(start.name, None))
        try:
            return await asyncio.shield(making)
        except asyncio.CancelledError:
            start.abandoned = True
            log.warning("Lab start for %s abandoned: its container is removed once made", request.username)
            if making.done() and not making.cancelled() and making.exception() is None:
                # It was made just as it was given up.
                self._background(self._stop_abandoned(start, making.result()))
            raise

    def _check_limit(self, username):
        """Refuses a start past the user's bound on labs, counting the starts under way."""
        DBLab, _ = _tables()
        with _session() as s:
            running = s.query(DBLab).filter_by(username=username, status="running").count()
        starting = sum(1 for start in self._starts.values() if start.username == username and not start.abandoned)
        if running + starting >= self.max_labs_per_user:
            bound = self.max_labs_per_user
            raise LabLimitReached(f"{username} already runs {bound} lab{'s' if bound != 1 else ''}, as many as "
                                  "one user may: stop one to start another")

    def _background(self, work):
        # The loop keeps only weak references to its tasks.
        task = asyncio.ensure_future(work)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    async def _make_lab(self, request, start):
        await self._reconcile_quietly(request.username)
        user = request.username
        cpus = request.resources.get("cpu_count")
        host_config = self.client.create_host_config(
            mem_limit=request.resources.get("mem_limit"),
            nano_cpus=int(float(cpus) * 1e9) if cpus else None,
        )
        try:
            created = await self._docker(user, "create_container", self.image, name=start.name,
                                         host_config=host_config, ports=[LAB_PORT], labels={USER_LABEL: user})
        except Exception as e:
            if isinstance(e, requests.exceptions.Timeout):
                # The engine may make the container still: it is looked for by its name.
                log.warning("Docker did not answer the creation of %s's lab in time: its container %s is "
                            "removed once made", request.username, start.name)
                start.timed_out = True
                self._background(self._remove_late(start))
            elif start.abandoned:
                log.warning("Abandoned lab start for %s made no container: %s", request.username, _reason(e))
            if start.abandoned:
                return None
            raise
        cid = created["Id"]
        if not start.abandoned:
            try:
                await self._docker(user, "start", cid)
            except BaseException as e:
                await self._docker(user, "remove_container", cid, force=True)
                if not (start.abandoned and isinstance(e, Exception)):
                    raise
                log.warning("Abandoned lab start for %s did not start: %s", request.username, _reason(e))
                return None
        if start.abandoned:
            await self._discard(start, cid)
            return None
        DBLab, _ = _tables()
        with _session() as s:
            lab = DBLab(username=request.username, container_id=cid, status="running")
            s.add(lab)
            s.commit()
            s.refresh(lab)
            return lab

    async def _discard(self, start, cid):
        """Removes the container made for a start that nobody waits for; its lab is recorded as stopped."""
        try:
            await self._docker(start.username, "remove_container", cid, force=True)
        except docker.errors.NotFound:
            pass  # removed already, as no lab held it
        except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
            log.error("Could not remove container %s of %s's %s: %s", cid, start.username, self._which(start),
                      _reason(e))
            return
        DBLab, _ = _tables()
        with _session() as s:
            s.add(DBLab(username=start.username, container_id=cid, status="stopped"))
            s.commit()
        log.warning("Removed container %s of %s's %s", cid, start.username, self._which(start))

    @staticmethod
    def _which(start):
        if start.timed_out:
            return "lab start that Docker answered too late"
        return "abandoned lab start"

    async def _stop_abandoned(self, start, lab):
        try:
            await self.stop_lab(lab.id)
        except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
            log.error("Could not stop lab %s of %s's abandoned lab start: %s", lab.id, start.username, _reason(e))
            return
        log.warning("Stopped lab %s of %s's abandoned lab start", lab.id, start.username)

    async def _remove_late(self, start):
        """Removes the container of a creation that Docker did not answer in time, once the engine
        has made it; gives up after LATE_CREATE_WAIT of the client's timeouts."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + LATE_CREATE_WAIT * (self.client.timeout or 60)
        delay = 0.1
        while True:
            try:
                info = await self._docker(start.username, "inspect_container", start.name)
            except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
                if loop.time() >= deadline:
                    last = "" if isinstance(e, docker.errors.NotFound) else f" (Docker: {_reason(e)})"
                    log.warning("No container %s turned up for %s's lab start%s", start.name, start.username, last)
                    return
                await asyncio.sleep(delay)
                delay = min(2 * delay, 5)
                continue
            await self._discard(start, info["Id"])
            return

    async def get_lab_status(self, lab_id):
        """The lab's state: running, stopping (its stop failed), stopped, exited (the container
        ended) or missing. Waits for
        Docker at most engine_wait seconds."""
        self._first_reconcile()
        DBLab, _ = _tables()
        with _session() as s:
            lab = s.get(DBLab, _uuid(lab_id))
        if lab is None:
            return "missing"
        if lab.status != "running":
            return lab.status
        return await self._bounded(self._status(lab), f"the status of lab {lab.id}")

    async def _status(self, lab):
        if time.monotonic() - self._reconciled.get(lab.username, -POLL_RECONCILE_INTERVAL) >= POLL_RECONCILE_INTERVAL:
            await self._reconcile_quietly(lab.username)
        try:
            info = await self._docker(lab.username, "inspect_container", lab.container_id)
        except docker.errors.NotFound:
            return "missing"
        return "running" if info["State"]["Running"] else "exited"

    async def stop_lab(self, lab_id):
        """Stop and remove the lab's container; False for an unknown lab. Waits for Docker at most
        engine_wait seconds; the stop goes on in the background past that."""
        self._first_reconcile()
        DBLab, _ = _tables()
        with _session() as s:
            lab = s.get(DBLab, _uuid(lab_id))
            if lab is None:
                return False
            if lab.status not in ("running", "stopping"):
                return True
        await self._bounded(self._stop(lab.id, lab.username, lab.container_id), f"the stop of lab {lab.id}")
        return True

    async def _stop(self, lab_id, username, container_id):
        DBLab, _ = _tables()
        try:
            await self._docker(username, "stop", container_id)
            await self._docker(username, "remove_container", container_id)
        except docker.errors.NotFound:
            pass
        except (docker.errors.DockerException, requests.exceptions.RequestException):
            # No longer counted as the user's: its container goes at the user's next look-over.
            with _session() as s:
                lab = s.get(DBLab, lab_id)
                if lab is not None and lab.status == "running":
                    lab.status = "stopping"
                    s.commit()
            raise
        with _session() as s:
            lab = s.get(DBLab, lab_id)
            if lab is not None and lab.status in ("running", "stopping"):
                lab.status = "stopped"
                s.commit()
        await self._reconcile_quietly(username)
