"""tool_service.py: tool server deployments, kept in the serving database (host stand-in).

No container engine is driven here: a deployment is a record with the status
"RECORDED" and a loopback port of its own, on which the tool server would
answer; stopping a deployment removes it. The health check really probes that
port over HTTP. Environment variable values are never stored: only their names.
One deployment as listed is at most max_deployment_bytes as JSON (serving
settings). Reading needs no write: before the first deployment is stored, its
table is not made by a listing, which finds none.
"""
import asyncio
import json
import os
import re
import socket
import time
import urllib.error
import urllib.request
import uuid

from sqlalchemy import JSON, Column, Integer, String
from sqlalchemy.orm import DeclarativeBase

from brindlex.lib.jsonsafe import ensure_servable
from brindlex.lib.limits import check_limits, check_record_size
from brindlex.lib.names import has_control
from brindlex.lib.util import UTCDateTime, get_uuid_column_type, utcnow
from brindlex.serving.models.models import DBDeploymentCreator, as_uuid, database, main_session
from brindlex.serving.orchel.tool.schemas.tool import (
    REDACTED,
    CreateToolDeployment,
    ToolDeployment,
    ToolDiscovery,
    ToolHealthCheck,
    ToolServerInfo,
)

RECORDED = "RECORDED"
DEFAULT_PORT = 8080
HEALTH_PATH = "/health"
# A deployment name becomes a host name in the server's public address.
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,62}")


class ToolBase(DeclarativeBase):
    pass


class DBToolDeployment(ToolBase):
    __tablename__ = "tool_deployments"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    name = Column(String, nullable=False, unique=True)
    template_name = Column(String, nullable=True)
    image = Column(String, nullable=False)
    port = Column(Integer, nullable=False)
    host_port = Column(Integer, nullable=False)
    env_var_names = Column(JSON, nullable=False, default=list)
    capabilities = Column(JSON, nullable=False, default=list)
    status = Column(String, nullable=False, default=RECORDED)
    url = Column(String, nullable=False)
    created_at = Column(UTCDateTime, nullable=False)


def _free_port():
    """A loopback port that nothing listens on now, for a new tool server."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _internal_url(row):
    # Built from the stored port alone: the probe never goes anywhere but this host.
    return f"http://127.0.0.1:{int(row.host_port)}"


def _health_timeout():
    return float(os.environ.get("BRINDLEX_TOOL_HEALTH_TIMEOUT") or 2.0)


def _public_domain():
    return os.environ.get("BRINDLEX_TOOL_DOMAIN") or "tools.brindlex.localhost"


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """A probe answers for the server itself: a redirect is its answer, never followed."""

    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_NoRedirect)


def _probe(url, timeout):
    """(status code or None, error text or None, milliseconds) of GET url."""
    started = time.monotonic()
    try:
        with _opener.open(url, timeout=timeout) as resp:
            code, error = resp.status, None
    except urllib.error.HTTPError as e:
        code, error = e.code, f"HTTP {e.code}"
    except (urllib.error.URLError, OSError) as e:
        code, error = None, str(getattr(e, "reason", e))
    return code, error, round((time.monotonic() - started) * 1000, 3)


def _template_of(name):
    """Image, port, capabilities and required variables of the tool template `name`:
    a prebuilt one first, else a stored template."""
    from brindlex.serving.orchel.apps.templates import TemplateService, is_catalogue_name
    from brindlex.serving.orchel.tool.tool_templates import ToolTemplateLibrary

    prebuilt = ToolTemplateLibrary().get_template(name)
    if prebuilt is not None:
        return {"image": prebuilt.get("image"), "port": prebuilt.get("port"),
                "capabilities": prebuilt.get("capabilities", []),
                "required_env_vars": prebuilt.get("required_env_vars", [])}
    stored = TemplateService().get_template_by_name(name)
    if stored is None and is_catalogue_name(name):
        raise ValueError(f"Tool template '{name}' is the catalogue's and not imported yet: import the catalogue's "
                         f"tool servers first")
    if stored is None:
        raise ValueError(f"Tool template '{name}' not found")
    env = stored.env_defaults or {}

    def listed(key):
        try:
            value = json.loads(env.get(key) or "[]")
        except (TypeError, ValueError):
            return []
        return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []

    return {"image": stored.image or env.get("_tool_image") or None, "port": None,
            "capabilities": stored.capabilities or listed("_tool_capabilities"),
            "required_env_vars": stored.required_env_vars or listed("_tool_required_env_vars")}


def _refuse_beyond_quota(session, creator):
    from brindlex.serving.config import settings

    limit = settings.max_user_deployments
    kept = (session.query(DBToolDeployment.id)
            .join(DBDeploymentCreator, DBDeploymentCreator.deployment_id == DBToolDeployment.id)
            .filter(DBDeploymentCreator.creator_id == creator, DBDeploymentCreator.kind == "tool").count())
    if kept >= limit:
        raise ValueError(f"You keep {kept} tool deployments, the most one user may keep ({limit}); stop one first")


class ToolService:
    """Tool server deployments; every instance shares the same store."""

    def __init__(self, database_url=None):
        self._database_url = database_url

    def _session(self):
        database(self._database_url).ensure_tables(ToolBase.metadata)
        # The deployments' creators are kept with the serving tables.
        return main_session(DBDeploymentCreator.metadata, self._database_url)()

    def _reading(self):
        """A session to read the deployments in, or None when none was ever stored."""
        manager = database(self._database_url)
        return manager.session_factory() if manager.has_tables(ToolBase.metadata) else None

    @staticmethod
    def _record(row):
        return ToolDeployment(id=row.id, name=row.name, template_name=row.template_name, image=row.image,
                              port=row.port, env_vars={n: REDACTED for n in row.env_var_names},
                              capabilities=list(row.capabilities), status=row.status, url=row.url,
                              internal_url=_internal_url(row), created_at=row.created_at)

    async def create_tool_deployment(self, request):
        """Record a deployment of `request`; ValueError when it cannot be served."""
        if not isinstance(request, CreateToolDeployment):
            request = CreateToolDeployment.model_validate(request)
        # Stored fields come back in every listing: one too large, or one that cannot be served, must not get in.
        check_limits(request, names=("name", "template_name"))
        ensure_servable(request)
        name = request.name.strip()
        if not NAME_PATTERN.fullmatch(name):
            raise ValueError("A tool deployment name is 1 to 63 letters, digits, '-', '_' or '.', "
                             "beginning with a letter or digit")
        template = _template_of(request.template_name) if request.template_name else {}
        image = request.image or template.get("image")
        if not image:
            raise ValueError("A tool deployment needs an image, from the request or its template")
        if has_control(image):
            raise ValueError("image: holds a control character")
        missing = [v for v in template.get("required_env_vars", []) if not request.env_vars.get(v)]
        if missing:
            raise ValueError("Missing required environment variables: " + ", ".join(missing))
        capabilities = request.capabilities if request.capabilities is not None else template.get("capabilities", [])
        # A real engine would start the container here and let the loop run meanwhile.
        await asyncio.sleep(0)
        slug = re.sub(r"[^a-z0-9-]", "-", name.lower())
        from brindlex.serving.orchel.apps.apps import request_creator

        creator = request_creator()
        with self._session() as s:
            if s.query(DBToolDeployment.id).filter(DBToolDeployment.name == name).first():
                raise ValueError(f"A tool deployment named '{name}' already exists")
            if creator is not None:
                _refuse_beyond_quota(s, creator)
            row = DBToolDeployment(name=name, template_name=request.template_name, image=image,
                                   port=request.port or template.get("port") or DEFAULT_PORT,
                                   host_port=_free_port(), env_var_names=sorted(map(str, request.env_vars)),
                                   capabilities=list(capabilities), status=RECORDED,
                                   url=f"https://{slug}.{_public_domain()}",
                                   created_at=utcnow())
            s.add(row)
            s.flush()
            record = self._record(row)
            check_record_size(record, "tool deployment")
            if creator is not None:
                s.add(DBDeploymentCreator(deployment_id=row.id, kind="tool", creator_id=creator))
            s.commit()
            return record

    def list_tool_deployments(self):
        """Every tool deployment, oldest first."""
        session = self._reading()
        if session is None:
            return []
        with session as s:
            rows = s.query(DBToolDeployment).order_by(DBToolDeployment.created_at).all()
            return [self._record(r) for r in rows]

    def get_tool_deployment(self, deployment_id):
        """The deployment, or None."""
        did = as_uuid(deployment_id)
        session = self._reading()
        if session is None:
            return None
        with session as s:
            row = None if did is None else s.get(DBToolDeployment, did)
            return None if row is None else self._record(row)

    async def stop_tool_deployment(self, deployment_id):
        """Stop and remove a deployment; False when there is no such deployment."""
        await asyncio.sleep(0)
        did = as_uuid(deployment_id)
        with self._session() as s:
            row = None if did is None else s.get(DBToolDeployment, did)
            if row is None:
                return False
            s.query(DBDeploymentCreator).filter(DBDeploymentCreator.deployment_id == row.id).delete()
            s.delete(row)
            s.commit()
            return True

    def discover_tool_servers(self):
        """Every deployed tool server with its capabilities."""
        servers = [ToolServerInfo(deployment_id=d.id, name=d.name, url=d.url, template_name=d.template_name,
                                  status=d.status, capabilities=d.capabilities or [])
                   for d in self.list_tool_deployments()]
        return ToolDiscovery(servers=servers, total=len(servers))

    async def check_tool_health(self, deployment_id):
        """Probe the deployment's server at its health path with a short timeout."""
        did = as_uuid(deployment_id)
        session = self._reading()
        url = None
        if session is not None:
            with session as s:
                row = None if did is None else s.get(DBToolDeployment, did)
                url = None if row is None else _internal_url(row) + HEALTH_PATH
        if url is None:
            return ToolHealthCheck(deployment_id=did or deployment_id, healthy=False, status="not_found",
                                   error=f"Tool deployment {deployment_id} not found", checked_at=utcnow())
        from brindlex.serving.workers import pool

        code, error, elapsed = await pool("health").run(_probe, url, _health_timeout())
        healthy = code is not None and 200 <= code < 300
        status = "healthy" if healthy else ("unreachable" if code is None else "unhealthy")
        return ToolHealthCheck(deployment_id=did, healthy=healthy, status=status, status_code=code,
                               response_time_ms=elapsed, error=error, checked_at=utcnow())
