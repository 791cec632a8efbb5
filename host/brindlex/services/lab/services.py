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
"""
import asyncio
import logging
import os
import types
import uuid
import weakref

import docker

log = logging.getLogger(__name__)

DEFAULT_IMAGE = "quay.io/jupyter/base-notebook:latest"
LAB_PORT = 8888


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


class LabService:
    def __init__(self, client=None, image=None):
        self._client = client
        self.image = image or os.environ.get("BRINDLEX_LAB_IMAGE") or DEFAULT_IMAGE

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

        A start that fails or that its caller abandons (the hub cancels a start
        at its start_timeout) leaves no container behind. docker-py's calls go
        on in their threads after a cancellation, so the lab is let finish and
        then stopped: its record says "stopped" and its container is gone.
        """
        making = asyncio.ensure_future(self._make_lab(request))
        try:
            return await asyncio.shield(making)
        except asyncio.CancelledError:
            log.warning("Lab start for %s abandoned: its container is removed once made", request.username)
            try:
                lab = await making
            except Exception:
                lab = None  # it failed and took its container with it
            if lab is not None:
                await self.stop_lab(lab.id)
            raise

    async def _make_lab(self, request):
        cpus = request.resources.get("cpu_count")
        host_config = self.client.create_host_config(
            mem_limit=request.resources.get("mem_limit"),
            nano_cpus=int(float(cpus) * 1e9) if cpus else None,
        )
        created = await self._docker("create_container", self.image, host_config=host_config,
                                     ports=[LAB_PORT], labels={"brindlex.lab.user": request.username})
        try:
            await self._docker("start", created["Id"])
            DBLab, _ = _tables()
            with _session() as s:
                lab = DBLab(username=request.username, container_id=created["Id"], status="running")
                s.add(lab)
                s.commit()
                s.refresh(lab)
                return lab
        except BaseException:
            await self._docker("remove_container", created["Id"], force=True)
            raise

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
