"""test_spawner_hub.py: the notebook hub's own machinery loads the spawner by its class path,
makes it for a user and drives a lab through it."""
import asyncio
import secrets

import pytest
from jupyterhub import orm
from jupyterhub.app import JupyterHub
from jupyterhub.crypto import CryptKeeper
from traitlets.config import Config

CLASS_PATH = "brindlex.services.lab.spawner.BrindlexLabSpawner"


@pytest.fixture
def crypt_key(monkeypatch):
    """The key the hub encrypts users' sign-in state with."""
    monkeypatch.setenv("JUPYTERHUB_CRYPT_KEY", secrets.token_hex(32))
    CryptKeeper.clear_instance()
    yield
    CryptKeeper.clear_instance()


@pytest.fixture
def hub_app(tmp_path, monkeypatch, storage_root, crypt_key):
    monkeypatch.chdir(tmp_path)  # the hub writes its files into the working directory
    config = Config()
    config.JupyterHub.spawner_class = CLASS_PATH
    config.JupyterHub.db_url = "sqlite://"
    config.JupyterHub.cookie_secret = secrets.token_bytes(32)
    config.Authenticator.allow_all = True
    config.BrindlexLabSpawner.persistent_storage_root = str(storage_root)
    config.BrindlexLabSpawner.auth_service_url = "http://auth.example:8000"
    return JupyterHub(config=config)


def test_hub_resolves_the_class_path_and_runs_a_lab(hub_app, spawner_class, docker_engine, sign_in,
                                                    storage_root):
    async def scenario():
        await hub_app.initialize([])
        assert hub_app.spawner_class is spawner_class

        user_id, token = await sign_in("ada")
        orm_user = orm.User(name="ada")
        hub_app.db.add(orm_user)
        hub_app.db.commit()
        user = hub_app.users[orm_user]
        await user.save_auth_state({"token": token})

        spawner = user.spawner
        assert type(spawner) is spawner_class and spawner.user is user and spawner.hub is hub_app.hub
        assert spawner.persistent_storage_root == str(storage_root)
        assert spawner.auth_service_url == "http://auth.example:8000"
        assert await spawner.poll() == 0

        ip, port = await spawner.start()
        assert (spawner.user_id, port) == (user_id, 8888)
        assert ip == docker_engine.inspect_container(spawner.container_id)["NetworkSettings"]["IPAddress"]
        assert storage_root.joinpath(str(user_id)).is_dir()
        env = spawner.get_env()
        assert env["JUPYTERHUB_USER"] == "ada" and env["BRINDLEX_USER_ID"] == str(user_id)
        assert await spawner.poll() is None
        await spawner.stop()
        assert await spawner.poll() == 1

    asyncio.run(scenario())
