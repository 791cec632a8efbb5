"""test_spawner_mockhub.py: what JupyterHub's own test suite expects of a spawner, held by the
lab spawner on the hub's MockHub (jupyterhub.tests.mocking), with its proxy, the lab service
stand-in and a fake Docker engine whose labs listen on loopback."""
import asyncio
import os
import time

import pytest
from jupyterhub import orm
from jupyterhub.crypto import CryptKeeper
from jupyterhub.objects import Hub
from jupyterhub.tests.mocking import MockHub
from jupyterhub.tests.utils import add_user
from jupyterhub.utils import AnyTimeoutError
from traitlets.config import Config

from support.lab_fakes import FakeDocker, lab_record

CLASS_PATH = "brindlex.services.lab.spawner.BrindlexLabSpawner"


@pytest.fixture(scope="module")
def loop():
    """The hub's event loop: each test runs its coroutine on it, as JupyterHub's suite does."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


@pytest.fixture(scope="module")
def engine():
    """One fake engine behind the lab service and the spawner base, whose labs listen."""
    from brindlex.services.lab.spawner import BrindlexLabSpawner as spawner_class

    fake = FakeDocker(serve_labs=True)
    mp = pytest.MonkeyPatch()
    mp.setattr(spawner_class.lab_service, "_client", fake)
    mp.setattr(spawner_class, "_client", fake)
    yield fake
    mp.undo()
    fake.close_labs()


@pytest.fixture(scope="module")
def app(loop, engine, platform_env, proxy_command, tmp_path_factory):
    """A MockHub with the lab spawner, sign-in state kept encrypted, and its own proxy."""
    mp = pytest.MonkeyPatch()
    mp.chdir(tmp_path_factory.mktemp("mockhub"))  # the hub writes its cookie secret there
    config = Config()
    config.JupyterHub.spawner_class = CLASS_PATH
    config.ConfigurableHTTPProxy.command = proxy_command
    config.BrindlexLabSpawner.persistent_storage_root = str(platform_env / "user-notebooks")
    hub = MockHub.instance(config=config)
    loop.run_until_complete(hub.initialize([]))
    loop.run_until_complete(hub.start())
    hub.authenticator.enable_auth_state = True
    CryptKeeper.instance().keys = [os.urandom(32)]
    try:
        yield hub
    finally:
        hub.log.handlers = []
        MockHub.clear_instance()
        loop.run_until_complete(hub.stop())
        CryptKeeper.clear_instance()
        mp.undo()


@pytest.fixture
def run(loop):
    return loop.run_until_complete


@pytest.fixture
def lab_user(app, run):
    """lab_user(name, token=True) -> the hub's user, signed in at the platform: its sign-in
    state holds a platform token (none with token=False)."""
    from brindlex.services.auth.services import auth_service

    async def make(name, token):
        user = add_user(app.db, app, name=name)
        await auth_service.create_local_user(name, "pw-" + name)
        state = {"token": await auth_service.create_access_token(data={"sub": name})} if token else {}
        await user.save_auth_state(state)
        return user

    return lambda name, token=True: run(make(name, token))


def new_spawner(user, **kwargs):
    """A spawner made the way JupyterHub's suite makes one (user._new_spawner)."""
    kwargs.setdefault("hub", Hub())
    kwargs.setdefault("oauth_client_id", "mock-client-id")
    return user._new_spawner("", **kwargs)


def server_token(app, token):
    return orm.APIToken.find(app.db, token)


def test_start_poll_stop(app, engine, lab_user, run, spawner_class):
    spawner = new_spawner(lab_user("ada"))
    assert type(spawner) is spawner_class
    ip, port = run(spawner.start())
    assert ip == engine.labs[spawner.container_id].address
    assert isinstance(port, int) and port > 0
    assert run(spawner.poll()) is None
    run(spawner.stop())
    status = run(spawner.poll())
    assert status is not None and isinstance(status, int)


def test_poll_after_restoring_saved_state(app, engine, lab_user, run):
    first = new_spawner(lab_user("grace"))
    run(first.start())
    assert run(first.poll()) is None
    first.orm_spawner.state = first.get_state()
    assert {"lab_id", "user_id"} <= set(first.orm_spawner.state)

    # a new spawner, loaded from the state of the previous one
    spawner = new_spawner(first.user)
    assert (spawner.lab_id, spawner.user_id) == (str(first.lab_id), str(first.user_id))
    assert run(spawner.poll()) is None

    engine.stop(first.container_id)  # the lab's process ends
    assert run(spawner.poll()) is not None
    assert lab_record(spawner.lab_id).status == "stopped"


def test_user_stop_removes_the_server_token(app, engine, lab_user, run):
    user = lab_user("hedy")
    run(user.spawn())
    spawner = user.spawner
    api_token = spawner.api_token
    found = server_token(app, api_token)
    assert found is not None and found.user.name == "hedy"
    lab = spawner.container_id
    assert engine.containers[lab]["State"]["Running"]

    run(user.stop())

    assert server_token(app, api_token) is None and user.api_tokens == []
    assert lab not in engine.containers


def test_a_restored_spawner_stops_with_its_server_token(app, engine, lab_user, run):
    """After a hub restart the server's token is found again, so that a stop removes it."""
    user = lab_user("ida")
    run(user.spawn())
    api_token = user.spawner.api_token
    state = user.spawner.orm_spawner.state
    assert api_token not in str(state)  # kept encrypted

    # what a restarted hub has: the saved state, and a new spawner made from it
    user.spawners.pop("").stop_polling()
    spawner = user.get_or_create_spawner("", "")
    assert spawner.api_token == api_token and run(spawner.poll()) is None

    run(user.stop())
    assert server_token(app, api_token) is None
    assert lab_record(spawner.lab_id).status == "stopped"


def test_a_refused_start_leaves_no_server_token(app, engine, lab_user, run, spawner_module):
    user = lab_user("joan", token=False)
    labs = set(engine.containers)
    with pytest.raises(spawner_module.LabStartRefused, match="^No authentication token found$") as caught:
        run(user.spawn())
    assert (caught.value.status_code, caught.value.args) == (403, ("No authentication token found",))
    assert user.api_tokens == [] and set(engine.containers) == labs


def test_a_start_abandoned_at_the_start_timeout_ends_with_it_and_leaves_nothing(app, engine, lab_user, run):
    user = lab_user("kay")
    user.spawner.start_timeout = 1
    labs = set(engine.containers)
    # The engine holds the container's creation past the start's timeout.
    hold = engine.hold("create_container")
    try:
        began = time.monotonic()
        with pytest.raises(AnyTimeoutError):
            run(user.spawn())
        assert time.monotonic() - began < 5 and not hold.gate.is_set()
        assert user.api_tokens == [] and not user.spawner.active
    finally:
        made = len(engine.calls)
        hold.release()
        engine.holds.clear()

    async def removed():
        # The container that the engine makes now is removed by the lab service.
        while set(engine.containers) != labs or len(engine.calls) < made + 2:
            await asyncio.sleep(0.05)

    run(asyncio.wait_for(removed(), 20))
    assert [c[0] for c in engine.calls[-2:]] == ["create_container", "remove_container"]


def test_spawner_env(app, lab_user):
    env_overrides = {
        "JUPYTERHUB_API_URL": "https://test.horse/hub/api",
        "TEST_KEY": "value",
    }
    spawner = new_spawner(lab_user("lin"), environment=env_overrides)
    env = spawner.get_env()
    for key, value in env_overrides.items():
        assert env[key] == value
    assert env["BRINDLEX_ROOT"] == "/srv/brindlex"


@pytest.fixture
def spawner_module():
    import brindlex.services.lab.spawner as module

    return module
