"""conftest.py: what the lab spawner tests share: a fake Docker engine, sign-in settings with a
fresh user database, and spawners made the way the hub makes them."""
import asyncio
import logging
import os
import secrets
import shutil

import pytest
from jupyterhub.objects import Hub
from traitlets.config import Config

from support.lab_fakes import FakeDocker, StubUser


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
    """lab_log(spawner) -> (level, message) of each line of info level or above the spawner logged."""
    caplog.set_level(logging.INFO)

    def lines(spawner):
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == spawner.log.name and r.levelno >= logging.INFO]

    return lines


# ---- what a hub started by a test module shares with it --------------------------------------


@pytest.fixture(scope="session")
def proxy_command(clean_env):
    """The command that starts the hub's proxy: Debian's configurable-http-proxy, with the node
    modules where Debian puts them and without the sanitizer runtime (node is no brindlex
    process). The proxy keeps the rest of the hub's environment: its API token comes that way."""
    proxy = shutil.which("configurable-http-proxy")
    if proxy is None:
        pytest.skip("configurable-http-proxy is not installed (Debian's node-configurable-http-proxy, which the "
                    "test command installs)")
    clean = clean_env()
    args = [arg for name in os.environ if name not in clean for arg in ("-u", name)]
    if clean.get("LD_PRELOAD", "") != os.environ.get("LD_PRELOAD", "") and "LD_PRELOAD" in clean:
        args.append("LD_PRELOAD=" + clean["LD_PRELOAD"])  # what is left once the runtime is taken out
    return ["env", *args, "NODE_PATH=/usr/share/nodejs", proxy]


@pytest.fixture(scope="module")
def platform_env(tmp_path_factory):
    """The platform a test module's hub works with: an installation root, a user database and
    a token-signing key, given through the environment, which the sign-in settings read and a
    hub process inherits. Yields the module's directory."""
    from brindlex.services.auth.config import settings

    tmp = tmp_path_factory.mktemp("platform")
    mp = pytest.MonkeyPatch()
    mp.setenv("BRINDLEX_ROOT", str(tmp / "root"))
    mp.setenv("BRINDLEX_AUTH_SECRET_KEY", secrets.token_urlsafe(32))
    mp.setenv("BRINDLEX_AUTH_DATABASE_URL", f"sqlite:///{tmp / 'platform.db'}")
    settings.reset()
    try:
        yield tmp
    finally:
        mp.undo()


@pytest.fixture
def platform_user(platform_env):
    """platform_user(name) -> (platform user id, password) of a new platform user."""
    from brindlex.services.auth.services import auth_service

    def make(name):
        password = "pw-" + secrets.token_hex(4)
        user = asyncio.run(auth_service.create_local_user(name, password))
        return user.id, password

    return make

