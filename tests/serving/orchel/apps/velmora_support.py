"""velmora_support.py: stand-in services and sample records for the app API tests."""
import uuid
import warnings
from datetime import datetime

from fastapi import FastAPI

from fastapi.testclient import TestClient
from service_stub import Stub  # noqa: F401 - the app API tests take it from here

LOGGER = "brindlex.serving.orchel.apps.velmora"
USER_ID = uuid.UUID("11111111-2222-3333-4444-555555555555")


def build_app(velmora, user=None):
    """Both route groups, mounted the way the host does, minus its sign-in."""
    from brindlex.services.auth.api import get_current_user_dependency

    app = FastAPI()
    app.include_router(velmora.app_router)
    app.include_router(velmora.template_router)
    if user is not None:
        app.dependency_overrides[get_current_user_dependency] = lambda: user
    return app


def make_deployment(serving, name="web", status="RECORDED", **extra):
    now = datetime(2025, 1, 2, 3, 4, 5)
    return serving.AppDeployment(id=uuid.uuid4(), name=name, requested_at=now, created_at=now,
                                 status=status, **extra)


def make_instance(serving, deployment_id=None):
    return serving.AppInstance(id=uuid.uuid4(), deployment_id=deployment_id or uuid.uuid4(),
                               deployed_at=datetime(2025, 1, 2, 3, 4, 5), status="RECORDED")


def make_template(name="web", **extra):
    from brindlex.serving.schemas.templates import AppTemplate

    return AppTemplate(id=uuid.uuid4(), name=name, compose_yml="services: {}\n",
                       created_at=datetime(2025, 1, 2, 3, 4, 5), **extra)


def velmora_logs(caplog):
    """(level, message) of every record the module logged."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
