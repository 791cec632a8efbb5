"""services.py: the host's lab service (stand-in).

A lab is a row of the "labs" table and a Docker container made from the lab
image ($BRINDLEX_LAB_IMAGE). A user's limits come from "user_lab_limits", or
are 4096 MB and 1 CPU when the user has no row there. Docker is reached through
docker-py's API client, made from the environment (DOCKER_HOST ...) on first
use, in a worker thread (making it asks the engine its API version); a caller
may hand in another client. The tables live in the sign-in database, beside the
users they refer to, and every call of that database runs on the service's own
threads: a slow or locked database holds none of its callers' event loops.

The container gets the image's own command and only what the request carries
(memory and CPU limits, and the user name as a label), with a second label that
names the database whose record holds it: no environment and no mounts. A hub
spawner's variables (JUPYTERHUB_API_TOKEN ...) and the mounts it records after
the lab exists never reach the container.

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

A user's containers (label brindlex.lab.user) are looked over at the user's
start and stop, at a poll (at most once a minute per user), and for all users at
the service's first use. A running record whose container is gone is marked
stopped. A container that no running record holds is removed only where it
cannot hold a user's work: the lab of a stop that failed (recorded as
"stopping"), a container this process made for a start that was given up or
failed, or one that never started; one that the hub's saved state names is
kept, and any other is stopped, not removed, and logged with how to remove it.
Containers of another database's labs (a second lab service on the same engine)
are left alone.
"""
import asyncio
import collections
import concurrent.futures
import functools
import hashlib
import logging
import math
import os
import sys
import threading
import time
import types
import uuid
import weakref

import docker
import requests
import sqlalchemy
from sqlalchemy.engine import make_url
from sqlalchemy.exc import IntegrityError

from brindlex.db.engine import StorageError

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
# Threads for the database calls, shared by all users: each call is short, but
# one that meets a locked database holds its thread until the lock's wait ends.
STORAGE_WORKERS = 8


# Engines whose lab tables exist. The sign-in service may have made its tables
# before this module's tables were declared, so they are made here.
_ready = weakref.WeakSet()


def _tables():
    # Loaded on first use, not with this module.
    from brindlex.services.lab.models.lab import DBLab, DBUserLabLimits

    return DBLab, DBUserLabLimits


def _manager():
    from brindlex.db.engine import DatabaseManager
    from brindlex.services.auth.config import settings

    return DatabaseManager.get_instance("auth", settings.database_url)


def _session():
    DBLab, DBUserLabLimits = _tables()
    manager = _manager()
    manager.ensure_tables(DBLab.metadata)
    if manager.engine not in _ready:
        DBLab.metadata.create_all(manager.engine, tables=[DBLab.__table__, DBUserLabLimits.__table__])
        _ready.add(manager.engine)
    return manager.session_factory()


def _uuid(value):
    return value if isinstance(value, uuid.UUID) else uuid.UUID(str(value))


USER_LABEL = "brindlex.lab.user"
# The database whose records hold a container: a second lab service on the same engine with
# another database leaves the container alone.
DATABASE_LABEL = "brindlex.lab.database"
# How often a poll looks for a user's orphaned containers, in seconds.
POLL_RECONCILE_INTERVAL = 60

# One row: the database's own random mark, which a copy restored from a backup keeps.
_MARK = sqlalchemy.Table("lab_service_mark", sqlalchemy.MetaData(),
                         sqlalchemy.Column("key", sqlalchemy.String(16), primary_key=True),
                         sqlalchemy.Column("mark", sqlalchemy.String(32), nullable=False))


def _database_label():
    """The value of DATABASE_LABEL for this process's database: its mark (kept in the database
    itself, so that a restored backup is the same database) digested with its URL without the
    password (so that a copy of it at another address, a staging hub's, say, is another)."""
    manager = _manager()
    manager.ensure_tables(_MARK.metadata)
    with manager.engine.connect() as conn:
        mark = conn.execute(sqlalchemy.select(_MARK.c.mark).where(_MARK.c.key == "lab")).scalar()
        if mark is None:
            try:
                conn.execute(_MARK.insert().values(key="lab", mark=uuid.uuid4().hex))
                conn.commit()
            except IntegrityError:  # another process made it first
                conn.rollback()
            mark = conn.execute(sqlalchemy.select(_MARK.c.mark).where(_MARK.c.key == "lab")).scalar_one()
    url = make_url(manager.database_url).set(password=None)
    if url.get_backend_name() == "sqlite" and url.database and url.database != ":memory:":
        url = url.set(database=os.path.abspath(url.database))
    address = url.render_as_string(hide_password=False)
    return hashlib.sha256(f"{mark}\0{address}".encode()).hexdigest()[:32]


def _labels(container):
    """A listed container's labels (docker-py's list gives them under "Labels", an inspection under
    "Config")."""
    labels = container.get("Labels")
    if labels is None:
        labels = (container.get("Config") or {}).get("Labels")
    return labels or {}


def _setting(name, default, kind=int):
    value = os.environ.get(name)
    if value in (None, ""):
        return default
    try:
        parsed = kind(value)
    except ValueError:
        parsed = None
    if parsed is None or not math.isfinite(parsed) or parsed <= 0:
        raise ValueError(f"{name} must be a positive number, not {value!r}")
    return parsed


def _reason(error):
    """What Docker said, without docker-py's request line (which names the engine's address); the
    platform's own words for a failure of its storage."""
    if isinstance(error, docker.errors.APIError):
        if error.explanation:
            return error.explanation
        if error.status_code is None:
            return str(error)  # no answer of the engine: docker-py's own words
        return f"Docker answered {error.status_code}"
    if isinstance(error, requests.exceptions.Timeout):
        return "Docker did not answer in time"
    if isinstance(error, (docker.errors.DockerException, requests.exceptions.RequestException)):
        return "Docker cannot be reached"
    return str(error)


# What a look-over survives: Docker failing, or the platform's storage.
_LOOK_OVER_FAILURES = (docker.errors.DockerException, requests.exceptions.RequestException, StorageError)


class LabLimitReached(Exception):
    """A lab start refused because its user already runs as many labs as one user may."""


class _Start:
    """One lab start: its user, the name its container gets (by which a creation that Docker did
    not answer is found), whether its caller has given it up (or Docker did not answer its
    creation in time), and its lab's id once recorded."""

    def __init__(self, username):
        self.username = username
        self.name = "brindlex-lab-" + uuid.uuid4().hex
        self.abandoned = False
        self.timed_out = False
        self.lab_id = None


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
        self._client_lock = threading.Lock()
        # docker-py's timeout of each call (None: its own, 60 s), for the client made here.
        self.client_timeout = None
        self.image = image or os.environ.get("BRINDLEX_LAB_IMAGE") or DEFAULT_IMAGE
        self.pool = DockerPool(workers or _setting("BRINDLEX_LAB_DOCKER_WORKERS", 16),
                               workers_per_user or _setting("BRINDLEX_LAB_DOCKER_WORKERS_PER_USER", 2))
        self.max_labs_per_user = max_labs_per_user or _setting("BRINDLEX_LAB_MAX_PER_USER", 1)
        self.engine_wait = engine_wait or _setting("BRINDLEX_LAB_ENGINE_WAIT", 15.0, float)
        self._storage_pool = None
        self._tasks = set()
        self._starts = {}  # container name -> _Start, for the starts under way
        self._reconciled = {}  # user -> when the user's containers were last looked over
        self._first_use = None
        self._hub_labs = {}  # lab id (text) -> (container id, user) of the labs the hub's saved state names
        self._discardable = set()  # containers this process made for starts that failed or were given up
        self._database_label = None

    @property
    def client(self):
        """docker-py's client, made on first use by the thread that asks: the service's calls ask
        in a worker, since making it asks the engine its API version, which may hang."""
        client = self._client
        if client is None:
            kwargs = docker.utils.kwargs_from_env()
            if self.client_timeout:
                kwargs["timeout"] = self.client_timeout
            made = docker.APIClient(version="auto", **kwargs)
            with self._client_lock:
                if self._client is None:
                    self._client = made
                client = self._client
        return client

    def _call(self, method, args, kwargs):
        return getattr(self.client, method)(*args, **kwargs)

    async def _docker(self, user, method, *args, **kwargs):
        # docker-py blocks: keep the caller's loop free, on the user's share of the workers.
        return await self.pool.run(user, self._call, method, args, kwargs)

    async def storage_call(self, fn, *args):
        """fn(*args) on the service's threads for the platform's database: a call that may meet a
        locked or slow database (the lab service's own, the token check's) holds no event loop."""
        with self._client_lock:
            if self._storage_pool is None:
                self._storage_pool = concurrent.futures.ThreadPoolExecutor(STORAGE_WORKERS, "brindlex-lab-storage")
        return await asyncio.get_running_loop().run_in_executor(self._storage_pool, functools.partial(fn, *args))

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
        elif isinstance(error, _LOOK_OVER_FAILURES):
            log.warning("Docker answered %s late: %s", what, _reason(error))
        else:
            log.error("Docker answered %s late", what, exc_info=error)

    # ---- the database ----------------------------------------------------------------------
    # Each runs on a storage thread (storage_call).

    @staticmethod
    def _get_lab(lab_id):
        DBLab, _ = _tables()
        with _session() as s:
            return s.get(DBLab, _uuid(lab_id))

    @staticmethod
    def _running_labs(username):
        DBLab, _ = _tables()
        with _session() as s:
            return s.query(DBLab).filter_by(username=username, status="running").all()

    @staticmethod
    def _running_users():
        DBLab, _ = _tables()
        with _session() as s:
            return [u for (u,) in s.query(DBLab.username).filter_by(status="running").distinct()]

    @staticmethod
    def _record(username, container_id, status, lab_id=None):
        DBLab, _ = _tables()
        with _session() as s:
            lab = DBLab(username=username, container_id=container_id, status=status)
            if lab_id is not None:
                lab.id = _uuid(lab_id)
            s.add(lab)
            s.commit()
            s.refresh(lab)
            return lab

    @staticmethod
    def _set_status(lab_id, status, only_from=("running", "stopping")):
        DBLab, _ = _tables()
        with _session() as s:
            lab = s.get(DBLab, _uuid(lab_id))
            if lab is not None and lab.status in only_from:
                lab.status = status
                s.commit()

    @staticmethod
    def _match_records(username, present, known):
        """The user's running records whose container is among `present` (held), those whose stop
        failed (container -> lab id), and the running records of `known` whose container is gone,
        which are marked stopped."""
        DBLab, _ = _tables()
        with _session() as s:
            labs = s.query(DBLab).filter(DBLab.username == username, DBLab.status.in_(("running", "stopping")))
            held, stopping, gone = set(), {}, []
            for lab in labs:
                if lab.status == "stopping":
                    stopping[lab.container_id] = lab.id
                elif lab.container_id in present:
                    held.add(lab.container_id)
                elif lab.id in known:
                    lab.status = "stopped"
                    gone.append(lab.id)
            s.commit()
        return held, stopping, gone

    def _own_label(self):
        if self._database_label is None:
            self._database_label = _database_label()
        return self._database_label

    # ---- reconciliation ----------------------------------------------------------------

    def _first_reconcile(self):
        """Looks over every user's containers once, at the service's first use."""
        if self._first_use is None:
            self._first_use = self._background(self._reconcile_all())

    async def _reconcile_all(self):
        try:
            running = await self.storage_call(self._running_users)
            listed = await self._docker(None, "containers", all=True, filters={"label": USER_LABEL})
        except _LOOK_OVER_FAILURES as e:
            log.warning("Could not look over the labs' containers: %s", _reason(e))
            self._first_use = None  # again at the next use
            return
        users = {_labels(c).get(USER_LABEL) for c in listed}
        for user in sorted({u for u in users if isinstance(u, str)} | set(running)):
            await self._reconcile_quietly(user)

    def hub_holds(self, lab_id, container_id, username):
        """The hub's saved state names this lab of `username` (a server a restarted hub found): its
        container is the hub's, even where no record holds it (a database restored from a backup
        taken before the lab started)."""
        self._hub_labs[str(lab_id)] = (str(container_id), str(username))

    async def reconcile(self, username):
        """Looks over the user's containers: marks stopped the running records whose container is
        gone, and of the containers that no running record holds and no start under way makes,
        removes those that hold nothing of the user's (a failed stop's, a failed or abandoned
        start's, one that never ran), keeps those the hub holds, and stops the others."""
        self._reconciled[username] = time.monotonic()
        # A container is made before its record, so only records that existed before the engine was
        # asked are judged by its answer: a lab made while the listing was under way may be missing
        # from it, and is left alone.
        known = {lab.id for lab in await self.storage_call(self._running_labs, username)}
        own = await self.storage_call(self._own_label)
        listed = await self._docker(username, "containers", all=True,
                                    filters={"label": f"{USER_LABEL}={username}"})
        # The engine's filter is not taken on trust: another user's container is never touched here.
        listed = [c for c in listed if _labels(c).get(USER_LABEL) == username]
        held, stopping, gone = await self.storage_call(self._match_records, username, {c["Id"] for c in listed},
                                                        known)
        for lab_id in gone:
            log.warning("Lab %s of %s has no container any more: marked stopped", lab_id, username)
        making = {name for name, start in self._starts.items() if start.username == username}
        hub = {cid for cid, user in self._hub_labs.values() if user == username}
        for c in listed:
            cid, state = c["Id"], c.get("State")
            names = {n.lstrip("/") for n in c.get("Names") or []}
            if cid in held or names & making:
                continue
            if cid in stopping:
                if await self._remove(username, cid):
                    log.warning("Removed container %s of %s's lab %s, whose stop had failed", cid, username,
                                stopping[cid])
            elif _labels(c).get(DATABASE_LABEL, own) != own or cid in hub:
                continue  # another database's lab, or one the hub holds
            elif cid in self._discardable or state == "created":
                if await self._remove(username, cid):
                    log.warning("Removed container %s of %s, which no lab holds", cid, username)
            elif state in ("running", "paused", "restarting"):
                try:
                    await self._docker(username, "stop", cid)
                except docker.errors.NotFound:
                    continue
                log.warning("Stopped container %s of %s, which no lab holds: it is kept with what it holds "
                            "(docker rm %s removes it)", cid, username, cid)
        for lab_id in stopping.values():
            await self.storage_call(self._set_status, lab_id, "stopped", ("stopping",))

    async def _remove(self, username, cid):
        """Removes a container; False when it was gone already."""
        try:
            await self._docker(username, "remove_container", cid, force=True)
        except docker.errors.NotFound:
            return False
        finally:
            self._discardable.discard(cid)
        return True

    async def _reconcile_quietly(self, username):
        try:
            await self.reconcile(username)
        except _LOOK_OVER_FAILURES as e:
            log.warning("Could not look over %s's containers: %s", username, _reason(e))

    async def stop_unheld_labs(self, username, lab_ids):
        """Stops the user's running labs that none of `lab_ids` (those the user's servers hold)
        names and no start under way has made: a hub stopped while a start of its was under way
        leaves such a lab, which would count against the user's bound for good. As in a look-over,
        a container that never ran is removed and any other stopped, not removed. Gives how many
        labs were stopped."""
        keep = {str(lab_id) for lab_id in lab_ids if lab_id}
        keep |= {str(start.lab_id) for start in self._starts.values() if start.lab_id is not None}
        labs = [lab for lab in await self.storage_call(self._running_labs, username) if str(lab.id) not in keep]
        for lab in labs:
            await self._bounded(self._set_aside(lab), f"the stop of lab {lab.id}")
        return len(labs)

    async def _set_aside(self, lab):
        cid, user = lab.container_id, lab.username
        try:
            info = await self._docker(user, "inspect_container", cid)
        except docker.errors.NotFound:
            info = None
        if info is not None and _labels(info).get(USER_LABEL) == user:
            if cid in self._discardable or (info.get("State") or {}).get("Status") == "created":
                await self._remove(user, cid)
                log.warning("Removed container %s of %s's lab %s, which none of the user's servers holds", cid,
                            user, lab.id)
            else:
                try:
                    await self._docker(user, "stop", cid)
                except docker.errors.NotFound:
                    pass
                log.warning("Stopped lab %s of %s, which none of the user's servers holds: its container %s is "
                            "kept with what it holds (docker rm %s removes it)", lab.id, user, cid, cid)
        await self.storage_call(self._set_status, lab.id, "stopped", ("running",))

    async def get_user_lab_limits(self, user_id):
        _, DBUserLabLimits = _tables()

        def read():
            with _session() as s:
                return s.query(DBUserLabLimits).filter_by(user_id=_uuid(user_id)).one_or_none()

        limits = await self.storage_call(read)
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
        start = _Start(request.username)
        # Registered before the bound is checked (which waits for the database), so that two starts
        # of one user at once see each other: each counts the starts registered before it.
        self._starts[start.name] = start
        try:
            await self._check_limit(start)
        except BaseException:
            self._starts.pop(start.name, None)
            raise
        making = self._background(self._make_lab(request, start))
        # Kept until its caller has the lab: a look-over then finds it held by its server.
        making.add_done_callback(lambda _: start.abandoned and self._starts.pop(start.name, None))
        try:
            lab = await asyncio.shield(making)
        except asyncio.CancelledError:
            start.abandoned = True
            log.warning("Lab start for %s abandoned: its container is removed once made", request.username)
            if making.done():
                self._starts.pop(start.name, None)
                if not making.cancelled() and making.exception() is None and making.result() is not None:
                    # It was made just as it was given up.
                    self._background(self._stop_abandoned(start, making.result()))
            raise
        except BaseException:
            self._starts.pop(start.name, None)
            raise
        self._starts.pop(start.name, None)
        return lab

    async def _check_limit(self, start):
        """Refuses a start past the user's bound on labs, counting the starts under way before it."""
        username = start.username
        running = len(await self.storage_call(self._running_labs, username))
        starting = 0
        for other in list(self._starts.values()):
            if other is start:
                break
            if other.username == username and not other.abandoned and other.lab_id is None:
                starting += 1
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
        if start.abandoned:
            return None  # given up before anything was made
        own = await self.storage_call(self._own_label)
        resources = request.resources

        def create():
            # A start given up while it waited for a worker makes nothing.
            if start.abandoned:
                return None
            cpus = resources.get("cpu_count")
            host_config = self.client.create_host_config(
                mem_limit=resources.get("mem_limit"),
                nano_cpus=int(float(cpus) * 1e9) if cpus else None,
            )
            return self.client.create_container(self.image, name=start.name, host_config=host_config,
                                                ports=[LAB_PORT], labels={USER_LABEL: user, DATABASE_LABEL: own})

        try:
            created = await self.pool.run(user, create)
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
        if created is None:
            return None
        cid = created["Id"]
        if not start.abandoned:
            try:
                await self._docker(user, "start", cid)
            except BaseException as e:
                await self._remove_made(user, cid)
                if not (start.abandoned and isinstance(e, Exception)):
                    raise
                log.warning("Abandoned lab start for %s did not start: %s", request.username, _reason(e))
                return None
        if start.abandoned:
            await self._discard(start, cid)
            return None
        try:
            lab = await self.storage_call(self._record, request.username, cid, "running")
        except Exception:
            # No record can hold it: it goes, as the start fails.
            await self._remove_made(user, cid)
            raise
        start.lab_id = lab.id
        return lab

    async def _remove_made(self, user, cid):
        """Removes a container made for a start that failed; one that Docker will not remove now
        goes at the user's next look-over."""
        self._discardable.add(cid)
        try:
            await self._remove(user, cid)
        except _LOOK_OVER_FAILURES as e:
            log.warning("Could not remove container %s of %s's failed lab start: %s", cid, user, _reason(e))

    async def _discard(self, start, cid):
        """Removes the container made for a start that nobody waits for; its lab is recorded as stopped."""
        self._discardable.add(cid)
        try:
            await self._remove(start.username, cid)
        except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
            log.error("Could not remove container %s of %s's %s: %s", cid, start.username, self._which(start),
                      _reason(e))
            return
        try:
            await self.storage_call(self._record, start.username, cid, "stopped")
        except StorageError:
            pass  # logged where it failed; the container is gone all the same
        log.warning("Removed container %s of %s's %s", cid, start.username, self._which(start))

    @staticmethod
    def _which(start):
        if start.timed_out:
            return "lab start that Docker answered too late"
        return "abandoned lab start"

    async def _stop_abandoned(self, start, lab):
        self._discardable.add(lab.container_id)
        try:
            await self.stop_lab(lab.id)
        except _LOOK_OVER_FAILURES as e:
            log.error("Could not stop lab %s of %s's abandoned lab start: %s", lab.id, start.username, _reason(e))
            return
        log.warning("Stopped lab %s of %s's abandoned lab start", lab.id, start.username)

    async def _remove_late(self, start):
        """Removes the container of a creation that Docker did not answer in time, once the engine
        has made it; gives up after LATE_CREATE_WAIT of the client's timeouts."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + LATE_CREATE_WAIT * (getattr(self._client, "timeout", None) or 60)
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
        ended) or missing. Waits for Docker at most engine_wait seconds."""
        self._first_reconcile()
        lab = await self.storage_call(self._get_lab, lab_id)
        if lab is None:
            held = self._hub_labs.get(str(lab_id))
            if held is None:
                return "missing"
            return await self._bounded(self._record_again(str(lab_id), *held), f"the status of lab {lab_id}")
        if lab.status != "running":
            return lab.status
        return await self._bounded(self._status(lab), f"the status of lab {lab.id}")

    async def _record_again(self, lab_id, container_id, username):
        """A lab that the hub holds and no record does (the database was restored from a backup taken
        before it started) is recorded again, as the hub holds it, while its container is there:
        its state then, or "missing"."""
        try:
            info = await self._docker(username, "inspect_container", container_id)
        except docker.errors.NotFound:
            return "missing"
        if _labels(info).get(USER_LABEL) != username:
            return "missing"
        try:
            await self.storage_call(self._record, username, container_id, "running", lab_id)
        except IntegrityError:
            pass  # recorded again by another call meanwhile
        else:
            log.warning("Lab %s of %s had no record (a database restored from an earlier backup?): recorded "
                        "again, as the hub holds it", lab_id, username)
        return "running" if info["State"]["Running"] else "exited"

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
        lab = await self.storage_call(self._get_lab, lab_id)
        if lab is None:
            held = self._hub_labs.get(str(lab_id))
            if held is None:
                return False
            await self._bounded(self._stop_unrecorded(str(lab_id), *held), f"the stop of lab {lab_id}")
            return True
        if lab.status not in ("running", "stopping"):
            return True
        await self._bounded(self._stop(lab.id, lab.username, lab.container_id), f"the stop of lab {lab.id}")
        return True

    async def _stop_unrecorded(self, lab_id, container_id, username):
        if await self._record_again(lab_id, container_id, username) != "missing":
            await self._stop(_uuid(lab_id), username, container_id)

    async def _stop(self, lab_id, username, container_id):
        try:
            await self._docker(username, "stop", container_id)
            await self._docker(username, "remove_container", container_id)
        except docker.errors.NotFound:
            pass
        except (docker.errors.DockerException, requests.exceptions.RequestException):
            # No longer counted as the user's: its container goes at the user's next look-over.
            await self.storage_call(self._set_status, lab_id, "stopping", ("running",))
            raise
        await self.storage_call(self._set_status, lab_id, "stopped")
        self._hub_labs.pop(str(lab_id), None)
        await self._reconcile_quietly(username)
