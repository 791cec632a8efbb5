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
"""
import asyncio
import logging
import os
import sys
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


def _reason(error):
    """What Docker said, without docker-py's request line (which names the engine's address)."""
    if isinstance(error, docker.errors.APIError):
        return error.explanation or f"Docker answered {error.status_code}"
    if isinstance(error, requests.exceptions.Timeout):
        return "Docker did not answer in time"
    return str(error)


class _Start:
    """One lab start: its user, the name its container gets (by which a creation that Docker did
    not answer is found), and whether its caller has given it up."""

    def __init__(self, username):
        self.username = username
        self.name = "brindlex-lab-" + uuid.uuid4().hex
        self.abandoned = False


class LabService:
    def __init__(self, client=None, image=None):
        self._client = client
        self.image = image or os.environ.get("BRINDLEX_LAB_IMAGE") or DEFAULT_IMAGE
        self._tasks = set()

    @property
    def client(self):
        if self._client is None:
            self._client = docker.APIClient(version="auto", **docker.utils.kwargs_from_env())
        return self._client

    async def _docker(self, method, *args, **kwargs):
        # docker-py blocks: keep the caller's loop free.
        return await asyncio.to_thread(getattr(self.client, method), *args, **kwargs)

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
        start = _Start(request.username)
        making = self._background(self._make_lab(request, start))
        try:
            return await asyncio.shield(making)
        except asyncio.CancelledError:
            start.abandoned = True
            log.warning("Lab start for %s abandoned: its container is removed once made", request.username)
            if making.done() and not making.cancelled() and making.exception() is None:
                # It was made just as it was given up.
                self._background(self._stop_abandoned(start, making.result()))
            raise

    def _background(self, work):
        # The loop keeps only weak references to its tasks.
        task = asyncio.ensure_future(work)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    async def _make_lab(self, request, start):
        cpus = request.resources.get("cpu_count")
        host_config = self.client.create_host_config(
            mem_limit=request.resources.get("mem_limit"),
            nano_cpus=int(float(cpus) * 1e9) if cpus else None,
        )
        try:
            created = await self._docker("create_container", self.image, name=start.name, host_config=host_config,
                                         ports=[LAB_PORT], labels={"brindlex.lab.user": request.username})
        except Exception as e:
            if isinstance(e, requests.exceptions.Timeout):
                # The engine may make the container still: it is looked for by its name.
                log.warning("Docker did not answer the creation of %s's lab in time: its container %s is "
                            "removed once made", request.username, start.name)
                self._background(self._remove_late(start))
            elif start.abandoned:
                log.warning("Abandoned lab start for %s made no container: %s", request.username, _reason(e))
            if start.abandoned:
                return None
            raise
        cid = created["Id"]
        if not start.abandoned:
            try:
                await self._docker("start", cid)
            except BaseException as e:
                await self._docker("remove_container", cid, force=True)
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
            await self._docker("remove_container", cid, force=True)
        except (docker.errors.DockerException, requests.exceptions.RequestException) as e:
            log.error("Could not remove container %s of %s's abandoned lab start: %s", cid, start.username,
                      _reason(e))
            return
        DBLab, _ = _tables()
        with _session() as s:
            s.add(DBLab(username=start.username, container_id=cid, status="stopped"))
            s.commit()
        log.warning("Removed container %s of %s's abandoned lab start", cid, start.username)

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
                info = await self._docker("inspect_container", start.name)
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
        """The lab's state: running, stopped, exited (the container ended) or missing."""
        DBLab, _ = _tables()
        with _session() as s:
            lab = s.get(DBLab, _uuid(lab_id))
        if lab is None:
            return "missing"
        if lab.status != "running":
            return lab.status
        try:
            info = await self._docker("inspect_container", lab.container_id)
        except docker.errors.NotFound:
            return "missing"
        return "running" if info["State"]["Running"] else "exited"

    async def stop_lab(self, lab_id):
        """Stop and remove the lab's container; False for an unknown lab."""
        DBLab, _ = _tables()
        with _session() as s:
            lab = s.get(DBLab, _uuid(lab_id))
            if lab is None:
                return False
            if lab.status == "running":
                try:
                    await self._docker("stop", lab.container_id)
                    await self._docker("remove_container", lab.container_id)
                except docker.errors.NotFound:
                    pass
                lab.status = "stopped"
                s.commit()
        return True
