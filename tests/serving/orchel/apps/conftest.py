"""conftest.py: the app API mounted on a test app, with stand-in services and a signed-in user."""
import importlib

import pytest

from support.velmora import USER_ID, Stub, TestClient, build_app


@pytest.fixture(scope="session")
def velmora():
    return importlib.import_module("brindlex.serving.orchel.apps.velmora")


@pytest.fixture(scope="session")
def serving():
    return importlib.import_module("brindlex.serving.schemas.serving")


@pytest.fixture
def user():
    from brindlex.services.auth.schemas.auth import User

    return User(id=USER_ID, username="alice")


@pytest.fixture
def client(velmora, user):
    """A client whose unhandled server errors come back as the framework's own 500."""
    with TestClient(build_app(velmora, user), raise_server_exceptions=False) as c:
        yield c


@pytest.fixture
def stub_app_service(velmora, monkeypatch):
    """Install a Stub as the module's app service: stub_app_service(create_deployment=...)."""
    def install(**answers):
        stub = Stub(awaited=("create_deployment", "stop_deployment"), **answers)
        monkeypatch.setattr(velmora, "app_service", stub)
        return stub
    return install


@pytest.fixture
def stub_template_service(velmora, monkeypatch):
    def install(**answers):
        stub = Stub(**answers)
        monkeypatch.setattr(velmora, "template_service", stub)
        return stub
    return install
