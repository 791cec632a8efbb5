"""test_off_loop.py: the routes that pull images, read compose documents, fetch the remote index or build
the listings every user reads do their blocking work off the request loop: while one of them blocks, another
request is answered."""
import importlib
import threading
import uuid

import pytest
import yaml
from fastapi import FastAPI
from fastapi.testclient import TestClient

from brindlex.services.auth.api import get_current_user_dependency
from brindlex.services.auth.schemas.auth import User
from support.service_stub import Stub

TID = uuid.UUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
USER = User(id=uuid.UUID(int=5), username="alice")
COMPOSE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


class Gate:
    """A blocking call that reports when it is entered and, once released, answers `then(*args)`."""

    def __init__(self, then):
        self.then = then
        self.entered = threading.Event()
        self.released = threading.Event()

    def __call__(self, *args, **kwargs):
        self.entered.set()
        assert self.released.wait(30), "never released"
        return self.then(*args, **kwargs)


def answer(value):
    return lambda *args, **kwargs: value


def template():
    from brindlex.serving.schemas.templates import AppTemplate

    return AppTemplate(id=TID, name="web", compose_yml=COMPOSE, created_at="2025-01-02T03:04:05Z")


IMPORTED = {"success": True, "imported": []}
CACHE = {"apps": {"cached": True}}

# (route, module, the route's blocking call: (where it lives, method), what it answers once released, status)
BLOCKING = [
    ("GET", f"/images/status/{TID}", "velmora", ("template_service", "get_template"), lambda: answer(template()),
     200),
    ("GET", f"/images/status/{TID}", "velmora", ("yaml", "safe_load"), lambda: yaml.safe_load, 200),
    ("POST", f"/images/pull/{TID}", "velmora", ("template_service", "get_template"), lambda: answer(None), 404),
    ("PUT", f"/app_templates/{TID}", "velmora", ("template_service", "update_template"),
     lambda: answer({"success": True}), 200),
    ("GET", "/remote/status", "velmora", ("app_service", "get_sync_status"), lambda: answer({"missing": []}), 200),
    ("POST", "/remote/sync", "velmora", ("template_service", "import_new_remote_templates"),
     lambda: answer(IMPORTED), 200),
    ("GET", "/remote/templates/status", "velmora", ("remote", "get_remote_apps"), lambda: answer([]), 200),
    ("GET", "/remote/apps", "velmora", ("remote", "get_remote_apps"), lambda: answer([]), 200),
    ("GET", "/tool/remote/status", "castrel", ("remote", "get_remote_tools"), lambda: answer([]), 200),
    ("POST", "/tool/remote/sync", "castrel", ("template_service", "import_new_remote_templates"),
     lambda: answer(IMPORTED), 200),
    ("GET", "/tool/remote/tools", "castrel", ("remote", "get_remote_tools"), lambda: answer([]), 200),
    ("POST", "/app_templates", "velmora", ("template_service", "create_template"), lambda: answer(template()),
     200),
    ("GET", "/app_templates", "velmora", ("template_service", "list_templates"), lambda: answer([]), 200),
    ("GET", "/deployments", "velmora", ("app_service", "list_deployments"), lambda: answer([]), 200),
    ("GET", "/tool/templates", "castrel", ("template_service", "list_templates"), lambda: answer([]), 200),
]
BODIES = {("POST", "/app_templates"): {"name": "web", "compose_yml": COMPOSE}}


def app_with(module_name, where, method, gate, monkeypatch):
    """The module's routes with `where.method` blocking on `gate`, and a quick route beside them."""
    module = importlib.import_module(f"brindlex.serving.orchel.{module_name}")
    app = FastAPI()
    remote = Stub(get_remote_apps=[], get_remote_tools=[], get_cache_status=CACHE, clear_cache=None)
    templates = Stub(list_templates=[], get_template=template())
    apps = Stub()
    if where == "yaml":  # the compose document's parsing, as the image routes do it
        monkeypatch.setattr(yaml, method, gate)
    else:
        {"remote": remote, "template_service": templates, "app_service": apps}[where].answers[method] = gate
    monkeypatch.setattr(module, "get_remote_template_service", lambda: remote)
    if module_name == "apps.velmora":
        monkeypatch.setattr(module, "template_service", templates)
        monkeypatch.setattr(module, "app_service", apps)
        app.include_router(module.app_router)
        app.include_router(module.template_router)
    else:
        app.include_router(module.tool_router)
        app.dependency_overrides[module.get_template_service] = lambda: templates
    app.dependency_overrides[get_current_user_dependency] = lambda: USER

    @app.get("/quick")
    async def quick():
        return "answered"

    return app


@pytest.mark.parametrize("method, path, module, blocking, then, status", BLOCKING,
                         ids=[f"{m} {p.replace(str(TID), '{id}')} {b[1]}" for m, p, _, b, *_ in BLOCKING])
def test_others_are_answered_while_a_route_blocks(monkeypatch, method, path, module, blocking, then, status):
    gate = Gate(then())
    module_name = {"velmora": "apps.velmora", "castrel": "tool.castrel"}[module]
    app = app_with(module_name, *blocking, gate, monkeypatch)
    results = {}
    with TestClient(app) as client:
        body = BODIES.get((method, path))
        slow = threading.Thread(target=lambda: results.setdefault("slow", client.request(method, path, json=body)))
        slow.start()
        try:
            assert gate.entered.wait(30), "the route never reached its blocking call"
            quick = threading.Thread(target=lambda: results.setdefault("quick", client.get("/quick")))
            quick.start()
            quick.join(30)
            # Answered while the other request is still inside its blocking call.
            assert "quick" in results and results["quick"].json() == "answered"
            assert "slow" not in results
        finally:
            gate.released.set()
            slow.join(30)
    assert results["slow"].status_code == status, results["slow"].text
