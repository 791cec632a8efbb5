"""castrel.py: stand-in services, sample records and a test app for the tool API tests."""
import http.server
import json
import threading
import uuid
from datetime import datetime, timezone

from fastapi import FastAPI
from fastapi.testclient import TestClient

from support.service_stub import Stub

LOGGER = "brindlex.serving.orchel.tool.castrel"
USER_ID = uuid.UUID("11111111-2222-3333-4444-555555555555")
ID = uuid.UUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
WHEN = datetime(2025, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
COMPOSE = "services:\n  tool:\n    image: python:3.11-slim\n"


def tool_service(**answers):
    return Stub(awaited=("create_tool_deployment", "stop_tool_deployment", "check_tool_health"), **answers)


def build_app(castrel, user=None, tools=None, library=None, templates=None):
    """The tool routes on an app; the given services replace the factories' new objects."""
    from brindlex.services.auth.api import get_current_user_dependency

    app = FastAPI()
    app.include_router(castrel.tool_router)
    if user is not None:
        app.dependency_overrides[get_current_user_dependency] = lambda: user
    for factory, service in ((castrel.get_tool_service, tools), (castrel.get_tool_template_library, library),
                             (castrel.get_template_service, templates)):
        if service is not None:
            app.dependency_overrides[factory] = _giving(service)
    return app


def _giving(service):
    # A closure, not a default argument: the framework would take that for a query parameter.
    return lambda: service


def client(castrel, user=None, **services):
    """A client whose unhandled server errors come back as the framework's own 500."""
    return TestClient(build_app(castrel, user, **services), raise_server_exceptions=False)


def make_deployment(name="search", **extra):
    from brindlex.serving.orchel.tool.schemas.tool import ToolDeployment

    fields = dict(id=ID, name=name, image="tools/search:1", status="RECORDED",
                  url=f"https://{name}.tools.example", created_at=WHEN)
    fields.update(extra)
    return ToolDeployment(**fields)


def make_template(name, source_type="brindlex", **extra):
    from brindlex.serving.schemas.templates import AppTemplate

    return AppTemplate(id=uuid.uuid4(), name=name, compose_yml=COMPOSE, source_type=source_type,
                       created_at=WHEN.replace(tzinfo=None), **extra)


def write_tools(root, entries):
    """The orchel tool catalogue of the installation at `root`."""
    folder = root / "orchel" / "default"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "tools.json"
    path.write_text(entries if isinstance(entries, str) else json.dumps(entries), encoding="utf-8")
    return path


def logs(caplog):
    """(level, message) of every record the module logged."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class ToolServer:
    """A tool server on 127.0.0.1 whose health path answers `status` (a redirect with a Location)."""

    def __init__(self, port, status=200):
        owner = self
        self.status, self.paths = status, []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the handler's protocol names it so
                owner.paths.append(self.path)
                self.send_response(owner.status)
                if 300 <= owner.status < 400:
                    self.send_header("Location", "http://127.0.0.1:1/elsewhere")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def port_of(deployment):
    url = deployment["internal_url"]
    assert url.startswith("http://127.0.0.1:")
    return int(url.rsplit(":", 1)[1])
