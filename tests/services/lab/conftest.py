"""conftest.py: what the lab spawner tests share: a fake Docker engine, sign-in settings with a
fresh user database, and spawners made the way the hub makes them."""
import logging

import pytest
from jupyterhub.objects import Hub
from traitlets.config import Config

from lab_fakes import FakeDocker, StubUser


@pytest.fixture
def auth_settings(tmp_path, monkeypatch):
    """A fresh installation root, user database and token-signing key."""
    from brindlex.services.auth.config import settings

    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "root"))
    settings.reset()
    settings.secret_key = "test-signing-key-of-thirty-two-bytes"
    settings.database_url = "sqlite:///" + str(tmp_path / "auth.db")
    yield settings
    settings.reset()


@pytest.fixture
def spawner_class():
    from brindlex.services.lab.spawner import BrindlexLabSpawner

    return BrindlexLabSpawner


@pytest.fixture
def docker_engine(spawner_class, monkeypatch):
    """One fake engine behind both the lab service and the spawner base's Docker calls."""
    fake = FakeDocker()
    monkeypatch.setattr(spawner_class.lab_service, "_client", fake)
    monkeypatch.setattr(spawner_class, "_client", fake)
    return fake


@pytest.fixture
def storage_root(tmp_path):
    return tmp_path / "user-notebooks"


@pytest.fixture
def make_spawner(spawner_class, storage_root):
    """make_spawner(user, cls=None, **settings): a spawner made with the keywords the hub
    passes, its settings given through the hub's configuration."""
    hub = Hub(ip="127.0.0.1", port=8081, base_url="/hub/")

    def make(user=None, cls=None, **settings):
        user = user if user is not None else StubUser()
        config = Config({"BrindlexLabSpawner": {"persistent_storage_root": str(storage_root), **settings}})
        return (cls or spawner_class)(user=user, hub=hub, config=config, orm_spawner=None,
                             oauth_client_id=f"jupyterhub-user-{user.name}", user_options={})

    return make


@pytest.fixture
def sign_in(auth_settings):
    """sign_in(name) -> (user id, access token) of a new local user of the host."""
    from brindlex.services.auth.services import auth_service

    async def make(name):
        user = await auth_service.create_local_user(name, "pw-" + name)
        return user.id, await auth_service.create_access_token(data={"sub": name})

    return make


@pytest.fixture
def lab_log(caplog):
    """lab_log(spawner) -> (level, message) of each info and error line the spawner logged.

    Warnings are left out: the base warns whenever `container_ip` is set, its old name."""
    caplog.set_level(logging.INFO)

    def lines(spawner):
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == spawner.log.name and r.levelno in (logging.INFO, logging.ERROR)]

    return lines
