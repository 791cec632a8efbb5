"""velmora_support.py: stand-in services and sample records for the app API tests."""
import asyncio
import uuid
import warnings
from datetime import datetime

from fastapi import FastAPI

from fastapi.testclient import TestClient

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


class Stub:
    """A service whose methods answer from a table and record their calls.

    An answer is returned as it is, raised when it is an exception, or called
    with the arguments when it is callable. Methods named in `awaited` return
    a coroutine that yields to the loop once before answering.
    """

    def __init__(self, awaited=(), **answers):
        self.answers = answers
        self.awaited = set(awaited)
        self.calls = []

    def _answer(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.answers[name]
        if isinstance(answer, BaseException):
            raise answer
        return answer(*args, **kwargs) if callable(answer) else answer

    def __getattr__(self, name):
        if name.startswith("_") or name not in self.answers:
            raise AttributeError(name)
        if name in self.awaited:
            async def method(*args, **kwargs):
                await asyncio.sleep(0)
                return self._answer(name, args, kwargs)
        else:
            def method(*args, **kwargs):
                return self._answer(name, args, kwargs)
        return method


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
