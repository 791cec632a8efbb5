"""test_spawner_hub.py: the notebook hub's own machinery loads the spawner by its class path,
makes it for a user and drives a lab through it; and a real hub process, with its proxy and a
fake Docker engine on loopback, runs labs for users who sign in."""
import asyncio
import os
import secrets
import signal
import subprocess
import sys
import time

import pytest
import requests
from jupyterhub import orm
from jupyterhub.app import JupyterHub
from jupyterhub.crypto import CryptKeeper
from traitlets.config import Config

import brindlex
import support
from support.lab_fakes import FakeDocker, FakeDockerEngine, lab_record

CLASS_PATH = "brindlex.services.lab.spawner.BrindlexLabSpawner"
# The folder from which the test-support package imports.
SUPPORT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(support.__file__)))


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


# ---- a hub in its own process ---------------------------------------------------------------

HUB_CONFIG = """\
c.JupyterHub.spawner_class = {class_path!r}
c.JupyterHub.authenticator_class = "support.lab_fakes.PlatformAuthenticator"
c.Authenticator.enable_auth_state = True
c.Authenticator.allow_all = True
c.JupyterHub.bind_url = {public_url!r}
c.JupyterHub.hub_bind_url = {hub_url!r}
c.ConfigurableHTTPProxy.api_url = {proxy_api_url!r}
c.ConfigurableHTTPProxy.command = {proxy_command!r}
c.JupyterHub.db_url = {db_url!r}
c.JupyterHub.cookie_secret_file = {cookie_secret_file!r}
c.JupyterHub.pid_file = {pid_file!r}
# Labs outlive the hub: a restarted hub finds them by the state it saved.
c.JupyterHub.cleanup_servers = False
c.JupyterHub.services = [{{"name": "lab-test", "api_token": {admin_token!r}}}]
c.JupyterHub.load_roles = [{{"name": "lab-test", "services": ["lab-test"],
                             "scopes": ["admin:users", "admin:servers", "admin:server_state", "tokens"]}}]
c.Spawner.poll_interval = 1
c.BrindlexLabSpawner.persistent_storage_root = {storage_root!r}
c.BrindlexLabSpawner.auth_service_url = "http://127.0.0.1:1"
"""


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=90):
    """check() until it gives something truthy; fails naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}", pytrace=False)
        time.sleep(0.2)


class HubProcess:
    """`python -m jupyterhub` with the spawner, its proxy, and the platform's settings."""

    def __init__(self, tmp, env, ports, proxy_command):
        self.tmp, self.env = tmp, env
        self.url = f"http://127.0.0.1:{ports[0]}/"
        self.admin_token = secrets.token_hex(16)
        self.config = tmp / "jupyterhub_config.py"
        self.config.write_text(HUB_CONFIG.format(
            class_path=CLASS_PATH, public_url=self.url, hub_url=f"http://127.0.0.1:{ports[1]}",
            proxy_api_url=f"http://127.0.0.1:{ports[2]}",
            proxy_command=proxy_command,
            db_url=f"sqlite:///{tmp / 'jupyterhub.sqlite'}", cookie_secret_file=str(tmp / "cookie_secret"),
            pid_file=str(tmp / "jupyterhub.pid"), admin_token=self.admin_token,
            storage_root=str(tmp / "user-notebooks")))
        self.log = tmp / "hub.log"
        self.proc = None

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([sys.executable, "-m", "jupyterhub", "-f", str(self.config)],
                                         cwd=self.tmp, env=self.env, stdout=log, stderr=subprocess.STDOUT)

        def up():
            if self.proc.poll() is not None:
                pytest.fail(f"the hub exited ({self.proc.returncode}):\n{self.log.read_text()}", pytrace=False)
            try:
                return requests.get(self.url + "hub/api/", timeout=5).status_code == 200
            except requests.ConnectionError:
                return False

        wait_for("the hub to answer through its proxy", up)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def log_since(self, offset):
        return self.log.read_bytes()[offset:].decode(errors="replace")

    def log_size(self):
        return self.log.stat().st_size

    def api(self, method, path, **kwargs):
        return requests.request(method, self.url + "hub/api/" + path, timeout=60,
                                headers={"Authorization": "token " + self.admin_token}, **kwargs)

    def server(self, name):
        """The user's default server as the hub reports it (None when there is none)."""
        r = self.api("GET", f"users/{name}")
        r.raise_for_status()
        return r.json()["servers"].get("")

    def server_tokens(self, name):
        r = self.api("GET", f"users/{name}/tokens")
        r.raise_for_status()
        return [t for t in r.json()["api_tokens"] if (t.get("note") or "").startswith("Server at")]

    def sign_in(self, name, password):
        """Signs in at the hub's login form, which stores the platform token."""
        s = requests.Session()
        r = s.get(self.url + "hub/login", timeout=60)
        r.raise_for_status()
        r = s.post(self.url + "hub/login", params={"_xsrf": s.cookies["_xsrf"]},
                   data={"username": name, "password": password}, allow_redirects=False, timeout=60)
        assert r.status_code == 302, r.text
        return s

    def start_lab(self, name):
        r = self.api("POST", f"users/{name}/server")
        assert r.status_code in (201, 202), r.text
        return wait_for(f"{name}'s lab to be ready", lambda: (self.server(name) or {}).get("ready")
                        and self.server(name))


@pytest.fixture(scope="module")
def platform(platform_env):
    """The platform's side, shared with the hub process, and a fake Docker engine on loopback
    whose labs really listen."""
    engine = FakeDocker(serve_labs=True)
    server = FakeDockerEngine(engine)
    mp = pytest.MonkeyPatch()
    mp.setenv("DOCKER_HOST", server.url)
    try:
        yield platform_env, engine
    finally:
        server.close()
        mp.undo()


@pytest.fixture(scope="module")
def hub(platform, proxy_command):
    tmp, _ = platform
    env = dict(os.environ)
    # The hub imports this build of brindlex, the host stand-ins and the test authenticator.
    path = [os.path.dirname(p) for p in brindlex.__path__] + [SUPPORT_ROOT]
    env["PYTHONPATH"] = os.pathsep.join(path + [p for p in [env.get("PYTHONPATH")] if p])
    env["JUPYTERHUB_CRYPT_KEY"] = secrets.token_hex(32)
    process = HubProcess(tmp, env, [free_port() for _ in range(3)], proxy_command)
    process.start()
    try:
        yield process
    finally:
        process.stop()


def test_a_signed_in_user_starts_uses_and_stops_a_lab(hub, platform, platform_user):
    tmp, engine = platform
    user_id, password = platform_user("ada")
    hub.sign_in("ada", password)

    server = hub.start_lab("ada")
    state = server["state"]
    assert state["user_id"] == str(user_id) and state["object_id"] in engine.containers
    lab = engine.containers[state["object_id"]]
    assert lab["Labels"] == {"brindlex.lab.user": "ada"} and lab["State"]["Running"]
    assert lab_record(state["lab_id"]).status == "running"
    assert (tmp / "user-notebooks" / str(user_id)).is_dir()
    # The proxy routes the user's URL to the lab.
    answer = requests.get(hub.url + "user/ada/tree", timeout=60).json()
    assert answer == {"lab": state["object_id"], "path": "/user/ada/tree"}
    assert len(hub.server_tokens("ada")) == 1

    r = hub.api("DELETE", "users/ada/server")
    assert r.status_code in (202, 204), r.text
    wait_for("ada's lab to stop", lambda: hub.server("ada") is None)
    assert state["object_id"] not in engine.containers
    assert lab_record(state["lab_id"]).status == "stopped"
    assert hub.server_tokens("ada") == []


@pytest.mark.parametrize("name, prepare, reason", [
    ("bob", "hub-only", "No authentication token found"),
    ("carol", "deactivated", "Invalid authentication token"),
], ids=["no-token", "refused-token"])
def test_a_refused_start_tells_the_user_why(hub, platform, platform_user, name, prepare, reason):
    _, engine = platform
    if prepare == "hub-only":  # a hub user who never signed in: no platform token stored
        assert hub.api("POST", f"users/{name}").status_code == 201
    else:  # signed in, then the platform account was switched off
        from brindlex.services.auth.models.auth import DBUser
        from brindlex.services.auth.services import _session

        _, password = platform_user(name)
        hub.sign_in(name, password)
        with _session() as db:
            db.query(DBUser).filter_by(username=name).one().is_active = False
            db.commit()
    labs_before, offset = set(engine.containers), hub.log_size()

    r = hub.api("POST", f"users/{name}/server")

    assert (r.status_code, r.json()) == (403, {"status": 403, "message": reason})
    log = hub.log_since(offset)
    assert f"Not starting {name}'s server : {reason}" in log
    assert "Traceback" not in log
    assert set(engine.containers) == labs_before and hub.server(name) is None
    assert hub.server_tokens(name) == []


def test_a_lab_that_ends_by_itself_is_stopped_at_the_lab_service(hub, platform, platform_user):
    _, engine = platform
    _, password = platform_user("erin")
    hub.sign_in("erin", password)
    state = hub.start_lab("erin")["state"]

    engine.stop(state["object_id"])  # the lab's process ended

    wait_for("the hub to notice that erin's lab ended", lambda: hub.server("erin") is None)
    assert lab_record(state["lab_id"]).status == "stopped"
    assert state["object_id"] not in engine.containers
    assert hub.server_tokens("erin") == []


def test_a_restarted_hub_keeps_a_running_lab(hub, platform, platform_user):
    _, engine = platform
    _, password = platform_user("frank")
    hub.sign_in("frank", password)
    before = hub.start_lab("frank")
    lab = before["state"]["object_id"]

    hub.restart()

    after = hub.server("frank")
    assert after["ready"] and after["state"] == before["state"]
    assert set(after["state"]) == {"object_id", "object_name", "lab_id", "user_id", "encrypted_api_token"}
    assert requests.get(hub.url + "user/frank/", timeout=60).json()["lab"] == lab
    # Still running, so no second lab.
    r = hub.api("POST", "users/frank/server")
    assert r.status_code == 400 and "already running" in r.json()["message"]
    assert [c for c in engine.containers.values() if c["Labels"] == {"brindlex.lab.user": "frank"}] == [
        engine.containers[lab]]

    assert hub.api("DELETE", "users/frank/server").status_code in (202, 204)
    wait_for("frank's lab to stop", lambda: hub.server("frank") is None)
    assert lab not in engine.containers and lab_record(before["state"]["lab_id"]).status == "stopped"
    assert hub.server_tokens("frank") == []
