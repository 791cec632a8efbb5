"""test_spawner_hub.py: the notebook hub's own machinery loads the spawner by its class path,
makes it for a user and drives a lab through it; and a real hub process, with its proxy and a
fake Docker engine on loopback, runs labs for users who sign in."""
import asyncio
import concurrent.futures
import contextlib
import os
import re
import secrets
import signal
import sqlite3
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
from support.processes import free_port, popen, scaled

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
c.JupyterHub.allow_named_servers = True
c.BrindlexLabSpawner.persistent_storage_root = {storage_root!r}
c.BrindlexLabSpawner.auth_service_url = "http://127.0.0.1:1"


def short_start_timeout(spawner):
    # A user whose name starts with "late-" has {late_start_timeout!r} s to start.
    if spawner.user.name.startswith("late-"):
        spawner.start_timeout = {late_start_timeout!r}


c.Spawner.pre_spawn_hook = short_start_timeout
# docker-py gives up on a call after 60 s; the lab service's client here, after 3 s.
from brindlex.services.lab.spawner import BrindlexLabSpawner  # noqa: E402
BrindlexLabSpawner.lab_service.client_timeout = {docker_timeout!r}
"""
DOCKER_TIMEOUT = 3


def wait_for(what, check, timeout=90):
    """check() until it gives something truthy; fails naming `what` after `timeout` seconds (scaled)."""
    timeout = scaled(timeout)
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

    def __init__(self, tmp, env, ports, proxy_command, docker_timeout=DOCKER_TIMEOUT, late_start_timeout=2):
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
            storage_root=str(tmp / "user-notebooks"), docker_timeout=docker_timeout,
            late_start_timeout=late_start_timeout))
        self.db = tmp / "jupyterhub.sqlite"
        self.log = tmp / "hub.log"
        self.proc = None

    def start(self):
        with open(self.log, "ab") as log:
            # In a session of its own: the sweep ends its proxy too, should this process die.
            self.proc = popen([sys.executable, "-m", "jupyterhub", "-f", str(self.config)], "the hub",
                              cwd=self.tmp, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True)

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

    def kill(self):
        """SIGKILL: the hub ends at once, saving nothing (its proxy, in a session of its own, is
        ended by the next hub's start)."""
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def log_since(self, offset):
        return self.log.read_bytes()[offset:].decode(errors="replace")

    def log_size(self):
        return self.log.stat().st_size

    def api(self, method, path, timeout=60, **kwargs):
        return requests.request(method, self.url + "hub/api/" + path, timeout=timeout,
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

    def oauth_clients(self, name):
        """The hub's OAuth clients of the user's default server."""
        with contextlib.closing(sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)) as db:
            return db.execute("SELECT identifier FROM oauth_clients WHERE identifier = ?",
                              (f"jupyterhub-user-{name}",)).fetchall()

    def left_of(self, name):
        """What the hub keeps of the user's default server: the server, its tokens, its OAuth client."""
        return self.server(name), self.server_tokens(name), self.oauth_clients(name)

    def sign_in(self, name, password, signed_in=True, **form):
        """Signs in at the hub's login form, which stores the platform token (or is refused,
        with `signed_in=False`)."""
        s = requests.Session()
        r = s.get(self.url + "hub/login", timeout=60)
        r.raise_for_status()
        r = s.post(self.url + "hub/login", params={"_xsrf": s.cookies["_xsrf"]},
                   data={"username": name, "password": password, **form}, allow_redirects=False, timeout=60)
        assert (r.status_code == 302) is signed_in, r.text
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


# The lab service's settings in the hub: stops and status asks wait 2 s for Docker, and a user
# may run two labs.
ENGINE_WAIT = 2
LAB_SETTINGS = {"BRINDLEX_LAB_ENGINE_WAIT": str(ENGINE_WAIT), "BRINDLEX_LAB_MAX_PER_USER": "2",
                "BRINDLEX_LAB_DOCKER_WORKERS": "16", "BRINDLEX_LAB_DOCKER_WORKERS_PER_USER": "2"}


def hub_env():
    env = dict(os.environ, **LAB_SETTINGS)
    # The hub imports this build of brindlex, the host stand-ins and the test authenticator.
    path = [os.path.dirname(p) for p in brindlex.__path__] + [SUPPORT_ROOT]
    env["PYTHONPATH"] = os.pathsep.join(path + [p for p in [env.get("PYTHONPATH")] if p])
    env["JUPYTERHUB_CRYPT_KEY"] = secrets.token_hex(32)
    return env


@contextlib.contextmanager
def running_hub(tmp, proxy_command, **settings):
    # The ports are free when picked but may be taken before the hub and its proxy bind them: retry.
    for attempt in range(3):
        process = HubProcess(tmp, hub_env(), [free_port() for _ in range(3)], proxy_command, **settings)
        try:
            process.start()
            break
        except pytest.fail.Exception as e:
            process.stop()
            if attempt == 2 or not ("Address already in use" in str(e) or "EADDRINUSE" in str(e)):
                raise
    try:
        yield process
    finally:
        process.stop()


@pytest.fixture(scope="module")
def hub(platform, proxy_command):
    with running_hub(platform[0], proxy_command) as process:
        yield process


def test_a_signed_in_user_starts_uses_and_stops_a_lab(hub, platform, platform_user):
    tmp, engine = platform
    user_id, password = platform_user("ada")
    hub.sign_in("ada", password)
    offset = hub.log_size()

    server = hub.start_lab("ada")
    assert "deprecated" not in hub.log_since(offset)  # the lab's address is set by its current name
    state = server["state"]
    assert state["user_id"] == str(user_id) and state["object_id"] in engine.containers
    lab = engine.containers[state["object_id"]]
    # The user's name, and the mark of the platform database whose record holds it.
    assert set(lab["Labels"]) == {"brindlex.lab.user", "brindlex.lab.database"} and lab["State"]["Running"]
    assert lab["Labels"]["brindlex.lab.user"] == "ada"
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


def test_an_expired_platform_token_is_mended_by_signing_in_again(hub, platform, platform_user):
    """What the deployer's guide tells the user: sign out of the hub and in again."""
    _, password = platform_user("nia")
    browser = hub.sign_in("nia", password, token_expired="1")  # signed in 12 hours ago, say
    offset = hub.log_size()

    page = browser.get(hub.url + "hub/spawn", timeout=60)

    assert page.status_code == 403 and "Invalid authentication token" in page.text
    log = hub.log_since(offset)
    assert "Error validating token: Invalid or expired token" in log
    assert "Not starting nia's server : Invalid authentication token" in log
    assert hub.left_of("nia") == (None, [], [])

    browser.get(hub.url + "hub/logout", timeout=60).raise_for_status()
    hub.sign_in("nia", password)
    assert hub.start_lab("nia")["ready"]
    assert hub.api("DELETE", "users/nia/server").status_code in (202, 204)
    wait_for("nia's lab to stop", lambda: hub.server("nia") is None)


def test_a_lab_that_ends_by_itself_is_stopped_at_the_lab_service(hub, platform, platform_user):
    _, engine = platform
    _, password = platform_user("erin")
    hub.sign_in("erin", password)
    state = hub.start_lab("erin")["state"]
    offset = hub.log_size()

    engine.exit(state["object_id"], 3)  # the lab's process ended

    wait_for("the hub to notice that erin's lab ended", lambda: hub.server("erin") is None)
    assert "User erin server stopped, with exit code: 3" in hub.log_since(offset)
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
    assert containers_of(engine, "frank") == [lab]

    assert hub.api("DELETE", "users/frank/server").status_code in (202, 204)
    wait_for("frank's lab to stop", lambda: hub.server("frank") is None)
    assert lab not in engine.containers and lab_record(before["state"]["lab_id"]).status == "stopped"
    assert hub.server_tokens("frank") == []


# ---- Docker slow or refusing ----------------------------------------------------------------

HUB_LINE = r"\[{level} \d{{4}}-\d\d-\d\d [\d:.]+ brindlex\.services\.lab\.services services:\d+\] "


def containers_of(engine, name):
    return [cid for cid, c in engine.containers.items() if (c["Labels"] or {}).get("brindlex.lab.user") == name]


def lab_statuses(name):
    from brindlex.services.auth.services import _session
    from brindlex.services.lab.models.lab import DBLab

    with _session() as db:
        return [lab.status for lab in db.query(DBLab).filter_by(username=name)]


@pytest.fixture
def signed_in(hub, platform_user):
    """signed_in(name) -> the platform id of a new platform user who signed in at the hub."""
    def sign_in(name):
        user_id, password = platform_user(name)
        hub.sign_in(name, password)
        return user_id

    return sign_in


@pytest.fixture
def held_creation(platform):
    """The fake engine holds every container creation until the test ends or releases it."""
    _, engine = platform
    hold = engine.hold("create_container")
    yield hold
    hold.release()
    engine.holds.pop("create_container", None)


def test_a_stop_during_a_pending_start_leaves_nothing(hub, platform, signed_in, held_creation):
    _, engine = platform
    signed_in("gina")
    offset = hub.log_size()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        # What the start's request gets is the hub's own doing: the hub cancels the
        # spawn it waits for (a 500, or no answer at all on Python 3.10).
        pool.submit(hub.api, "POST", "users/gina/server", timeout=3)
        assert held_creation.entered.wait(60)
        assert hub.server("gina")["pending"] == "spawn"

        r = hub.api("DELETE", "users/gina/server")

        assert r.status_code in (202, 204), r.text
        wait_for("gina's server to go", lambda: hub.server("gina") is None)
        assert hub.left_of("gina") == (None, [], [])
        held_creation.release()  # the engine makes the container only now; the lab service removes it
        wait_for("the container to go", lambda: "Removed container" in hub.log_since(offset))
        assert containers_of(engine, "gina") == [] and lab_statuses("gina") == ["stopped"]
        log = hub.log_since(offset)
        abandoned = "Lab start for gina abandoned: its container is removed once made"
        assert re.search(HUB_LINE.format(level="W") + abandoned, log), log
        assert re.search(HUB_LINE.format(level="W") + r"Removed container \w+ of gina's abandoned lab start", log)

        server = hub.start_lab("gina")  # and the user can start again
        assert containers_of(engine, "gina") == [server["state"]["object_id"]]
        assert hub.api("DELETE", "users/gina/server").status_code in (202, 204)
        wait_for("gina's lab to stop", lambda: hub.left_of("gina") == (None, [], []))


def test_a_start_past_its_start_timeout_ends_with_it(hub, platform, signed_in, held_creation):
    _, engine = platform
    signed_in("late-ivo")
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pool.submit(hub.api, "POST", "users/late-ivo/server", timeout=10)
        wait_for("late-ivo's start to be given up", lambda: hub.server("late-ivo") is None, timeout=30)
        ended = time.monotonic() - began
    assert ended < 2 + 2.5, f"the start ended {ended:.1f} s after it began, with a start_timeout of 2 s"
    assert hub.left_of("late-ivo") == (None, [], [])
    held_creation.release()
    wait_for("the container to go", lambda: lab_statuses("late-ivo") == ["stopped"])
    assert containers_of(engine, "late-ivo") == []


def test_a_creation_slower_than_the_docker_clients_timeout_leaves_nothing(hub, platform, signed_in, held_creation):
    _, engine = platform
    signed_in("jon")
    offset = hub.log_size()

    r = hub.api("POST", "users/jon/server")

    assert (r.status_code, r.json()) == (503, {"status": 503, "message": "Docker did not answer in time"})
    assert hub.left_of("jon") == (None, [], [])
    held_creation.release()
    wait_for("the container to go", lambda: lab_statuses("jon") == ["stopped"])
    assert containers_of(engine, "jon") == []
    log = hub.log_since(offset)
    assert "Docker did not answer the creation of jon's lab in time" in log and "Traceback" not in log


@pytest.mark.parametrize("name, limits, reason", [
    ("kim", {"cpu_limit": 64}, "Range of CPUs is from 0.01 to 8.00, as there are only 8 CPUs available"),
    ("lea", {"memory_limit": 4}, "Minimum memory limit allowed is 6MB"),
], ids=["cpus", "memory"])
def test_limits_docker_refuses_are_the_users_to_read(hub, platform, signed_in, name, limits, reason):
    from brindlex.services.auth.services import _session
    from brindlex.services.lab.models.lab import DBUserLabLimits

    _, engine = platform
    user_id = signed_in(name)
    with _session() as db:
        db.add(DBUserLabLimits(user_id=user_id, **limits))
        db.commit()
    offset = hub.log_size()

    r = hub.api("POST", f"users/{name}/server")

    message = "Docker refused the lab: " + reason
    assert (r.status_code, r.json()) == (400, {"status": 400, "message": message})
    log = hub.log_since(offset)
    assert f"Not starting {name}'s server : 400 SpawnException(reason=docker): {message}" in log
    assert "Traceback" not in log
    assert hub.left_of(name) == (None, [], []) and containers_of(engine, name) == []


def test_while_docker_fails_polls_keep_the_lab_and_a_stop_ends_the_server(hub, platform, signed_in):
    _, engine = platform
    signed_in("max")
    state = hub.start_lab("max")["state"]
    offset = hub.log_size()
    engine.failing = (500, "engine trouble")
    try:
        line = f"Could not poll lab {state['lab_id']} of max: engine trouble"
        wait_for("two polls", lambda: hub.log_since(offset).count(line) >= 2)
        assert hub.server("max")["ready"]

        r = hub.api("DELETE", "users/max/server")

        assert r.status_code in (202, 204), r.text
        wait_for("max's server to go", lambda: hub.server("max") is None)
        assert hub.left_of("max") == (None, [], [])
        log = hub.log_since(offset)
        assert f"Could not stop lab {state['lab_id']} of max: engine trouble" in log
        assert "Traceback" not in log
    finally:
        engine.failing = None
    # The lab is left while Docker fails; the user's next start removes it first.
    assert containers_of(engine, "max") == [state["object_id"]]
    again = hub.start_lab("max")["state"]
    assert containers_of(engine, "max") == [again["object_id"]]
    assert lab_statuses("max").count("running") == 1
    assert hub.api("DELETE", "users/max/server").status_code in (202, 204)
    wait_for("max's lab to stop", lambda: hub.left_of("max") == (None, [], []))


def test_a_hub_stopped_mid_start_leaves_no_lab_behind(hub, platform, signed_in):
    _, engine = platform
    signed_in("otto")
    hold = engine.hold("create_container", users={"otto"})
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pool.submit(hub.api, "POST", "users/otto/server", timeout=5)
            assert hold.entered.wait(60)
            hub.stop()  # SIGTERM while the creation is pending
        hold.release()  # the engine makes the container only now, for a hub that is gone
        wait_for("the orphan to be made", lambda: containers_of(engine, "otto"))
    finally:
        hold.release()
        engine.holds.pop("create_container", None)
    orphan = containers_of(engine, "otto")
    hub.start()
    offset = hub.log_size()

    server = hub.start_lab("otto")

    assert containers_of(engine, "otto") == [server["state"]["object_id"]] and orphan[0] not in engine.containers
    assert f"Removed container {orphan[0]} of otto, which no lab holds" in hub.log_since(offset)
    assert hub.api("DELETE", "users/otto/server").status_code in (202, 204)
    # (The token of the start the hub was stopped in is the hub's to forget.)
    wait_for("otto's lab to stop", lambda: hub.server("otto") is None)
    wait_for("otto's container to go", lambda: containers_of(engine, "otto") == [])


def test_a_user_runs_no_more_labs_than_the_bound(hub, platform, signed_in):
    _, engine = platform
    signed_in("ned")
    hub.start_lab("ned")
    r = hub.api("POST", "users/ned/servers/two")
    assert r.status_code in (201, 202), r.text
    wait_for("ned's second lab", lambda: hub.api("GET", "users/ned").json()["servers"]["two"]["ready"])

    r = hub.api("POST", "users/ned/servers/three")

    message = "ned already runs 2 labs, as many as one user may: stop one to start another"
    assert (r.status_code, r.json()) == (409, {"status": 409, "message": message})
    assert len(containers_of(engine, "ned")) == 2
    for path in ("users/ned/server", "users/ned/servers/two"):
        assert hub.api("DELETE", path).status_code in (202, 204)
    wait_for("ned's labs to stop", lambda: hub.api("GET", "users/ned").json()["servers"] == {})
    assert containers_of(engine, "ned") == []


def test_a_hanging_engine_frees_the_user_within_the_engine_wait(hub, platform, signed_in):
    _, engine = platform
    signed_in("hal")
    state = hub.start_lab("hal")["state"]
    hold = engine.hold("stop")
    try:
        offset = hub.log_size()
        assert hub.api("DELETE", "users/hal/server").status_code in (202, 204)
        wait_for("hal's server to go", lambda: hub.server("hal") is None)
        assert hold.held == 1  # while the engine still holds the stop
        assert f"Could not stop lab {state['lab_id']} of hal: Docker did not answer in time" in hub.log_since(offset)
    finally:
        hold.release()
        engine.holds.pop("stop", None)
    # Once Docker answers, the user starts again and has one lab.
    again = hub.start_lab("hal")["state"]
    assert containers_of(engine, "hal") == [again["object_id"]]
    assert hub.api("DELETE", "users/hal/server").status_code in (202, 204)
    wait_for("hal's lab to stop", lambda: hub.left_of("hal") == (None, [], []))


@pytest.mark.parametrize("first, second, hub_name", [
    ("Uma", "uma", "uma"),
    ("Émile", "émile", "émile"),  # SQLite's lower() folds ASCII letters alone
    ("\u212aate", "kate", "kate"),  # KELVIN SIGN, which Python lower-cases to "k"
], ids=["ascii", "accented", "kelvin-sign"])
def test_names_the_hub_folds_alike_are_not_one_hub_user(hub, platform, platform_user, first, second, hub_name):
    _, first_password = platform_user(first)
    hub.sign_in(first, first_password)
    state = hub.start_lab(hub_name)["state"]  # the hub's name of the first
    _, second_password = platform_user(second)

    for name, password in ((second, second_password), (first, first_password)):
        hub.sign_in(name, password, signed_in=False)
    assert hub.server(hub_name)["state"] == state  # the lab is the first's still
    assert hub.api("DELETE", f"users/{hub_name}/server").status_code in (202, 204)
    wait_for(f"{first}'s lab to stop", lambda: hub.server(hub_name) is None)


LATE_START = 15  # seconds, scaled


@pytest.fixture(scope="module")
def slow_docker_hub(platform, proxy_command, tmp_path_factory):
    """A second hub on the same platform whose Docker client waits a minute for an answer.

    Its "late-" users have LATE_START s (scaled) to start: long enough for all of a crowd's creations to reach
    the engine on a loaded machine, short enough for their starts to be given up within the test."""
    with running_hub(tmp_path_factory.mktemp("slow-hub"), proxy_command, docker_timeout=60,
                     late_start_timeout=scaled(LATE_START)) as process:
        yield process


def test_twelve_users_whose_docker_hangs_leave_others_their_labs(slow_docker_hub, platform, platform_user):
    hub = slow_docker_hub
    _, engine = platform
    stuck = [f"late-{i:02}" for i in range(12)]  # each has LATE_START s (scaled) to start
    for name in [*stuck, "quick"]:
        hub.sign_in(name, platform_user(name)[1])
    hold = engine.hold("create_container", users=set(stuck))
    try:
        with concurrent.futures.ThreadPoolExecutor(len(stuck)) as pool:
            for name in stuck:
                pool.submit(hub.api, "POST", f"users/{name}/server", timeout=30)
            wait_for("twelve creations in the engine", lambda: hold.held == 12)

            server = hub.start_lab("quick")
            assert hub.api("DELETE", "users/quick/server").status_code in (202, 204)
            wait_for("quick's lab to stop", lambda: hub.left_of("quick") == (None, [], []))

            assert hold.held == 12  # all of it while Docker still held the twelve
            assert server["state"]["object_id"] not in engine.containers
            wait_for("the twelve starts to be given up", lambda: all(hub.server(n) is None for n in stuck),
                     timeout=LATE_START + 60)
    finally:
        hold.release()
        engine.holds.pop("create_container", None)
    wait_for("the late containers to go", lambda: not any(containers_of(engine, n) for n in stuck))


# ---- what a lab outlives ---------------------------------------------------------------------


@contextlib.contextmanager
def locked(database):
    """The SQLite database locked for reading and writing (a long write, a backup) while the block runs."""
    with contextlib.closing(sqlite3.connect(database, isolation_level=None)) as db:
        db.execute("BEGIN EXCLUSIVE")
        try:
            yield
        finally:
            db.execute("ROLLBACK")


def copy_database(source, target):
    """A consistent copy of the SQLite database `source` over `target`, as a backup or a restore makes it."""
    with contextlib.closing(sqlite3.connect(source)) as src, contextlib.closing(sqlite3.connect(target)) as dst:
        src.backup(dst)


def running(engine, cid):
    return cid in engine.containers and engine.containers[cid]["State"]["Running"]


def test_a_hub_restarted_while_the_platform_database_is_locked_keeps_its_labs(hub, platform, signed_in):
    tmp, engine = platform
    labs = {}
    for name in ("lou", "mia"):
        signed_in(name)
        labs[name] = hub.start_lab(name)["state"]
    hub.stop()
    offset = hub.log_size()
    with locked(tmp / "platform.db"):
        hub.start()  # its first polls wait for the database, which fails them
        for name, state in labs.items():
            line = f"Could not poll lab {state['lab_id']} of {name}: The platform's storage is unavailable"
            wait_for(f"a poll of {name}'s lab in the lock", lambda line=line: line in hub.log_since(offset))
        # Polls waiting for the database hold none of the hub's pages.
        for _ in range(3):
            assert hub.api("GET", "users/lou", timeout=scaled(1)).status_code == 200

    for name, state in labs.items():
        assert running(engine, state["object_id"]) and lab_record(state["lab_id"]).status == "running"
        assert hub.server(name)["ready"] and hub.server(name)["state"] == state
    log = hub.log_since(offset)
    assert "appears to have stopped" not in log and "Removed container" not in log and "Traceback" not in log
    for name in labs:
        assert hub.api("DELETE", f"users/{name}/server").status_code in (202, 204)
    wait_for("the labs to stop", lambda: not any(running(engine, s["object_id"]) for s in labs.values()))


def test_labs_outlive_a_platform_database_restored_from_an_earlier_backup(hub, platform, signed_in):
    tmp, engine = platform
    for name in ("pia", "quin"):
        signed_in(name)
    copy_database(tmp / "platform.db", tmp / "platform-backup.db")
    labs = {name: hub.start_lab(name)["state"] for name in ("pia", "quin")}
    hub.stop()
    copy_database(tmp / "platform-backup.db", tmp / "platform.db")  # the labs' records are gone
    assert [lab_record(state["lab_id"]) for state in labs.values()] == [None, None]
    offset = hub.log_size()

    hub.start()

    # Kept running, since the hub holds them, and on record again.
    wait_for("the labs to be on record again", lambda: all(
        lab_record(state["lab_id"]) is not None for state in labs.values()))
    for name, state in labs.items():
        assert running(engine, state["object_id"]) and lab_record(state["lab_id"]).status == "running"
        assert hub.server(name)["ready"] and hub.server(name)["state"] == state
    log = hub.log_since(offset)
    assert "Removed container" not in log and "Stopped container" not in log
    # And they stop as any lab does.
    for name in labs:
        assert hub.api("DELETE", f"users/{name}/server").status_code in (202, 204)
    wait_for("the labs to stop", lambda: not any(s["object_id"] in engine.containers for s in labs.values()))
    assert [lab_record(state["lab_id"]).status for state in labs.values()] == ["stopped", "stopped"]


def test_a_hub_killed_during_a_starts_inspect_leaves_the_user_able_to_start(hub, platform, signed_in):
    _, engine = platform
    signed_in("rhea")
    assert hub.api("POST", "users/rhea/servers/two").status_code in (201, 202)
    wait_for("rhea's second server", lambda: hub.api("GET", "users/rhea").json()["servers"]["two"]["ready"])
    two = hub.api("GET", "users/rhea").json()["servers"]["two"]["state"]
    hold = engine.hold("inspect_container", users={"rhea"}, but={two["object_id"]})
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pool.submit(hub.api, "POST", "users/rhea/server", timeout=5)
            assert hold.entered.wait(60)  # the lab exists, on record, and the hub has not saved it
            hub.kill()
    finally:
        hold.release()
        engine.holds.pop("inspect_container", None)
    [orphan] = [cid for cid in containers_of(engine, "rhea") if cid != two["object_id"]]
    hub.start()
    offset = hub.log_size()

    server = hub.start_lab("rhea")  # past the bound of two labs but for the one that no server holds

    assert containers_of(engine, "rhea") == [two["object_id"], orphan, server["state"]["object_id"]]
    assert running(engine, two["object_id"]) and not running(engine, orphan)  # stopped, kept
    assert f"Stopped lab {lab_id_of(orphan)} of rhea, which none of the user's servers holds" in \
        hub.log_since(offset)
    for path in ("users/rhea/server", "users/rhea/servers/two"):
        assert hub.api("DELETE", path).status_code in (202, 204)
    wait_for("rhea's labs to stop", lambda: containers_of(engine, "rhea") == [orphan])
    engine.remove_container(orphan)


def lab_id_of(container_id):
    from brindlex.services.auth.services import _session
    from brindlex.services.lab.models.lab import DBLab

    with _session() as db:
        return db.query(DBLab).filter_by(container_id=container_id).one().id


def test_an_engine_that_does_not_tell_its_version_holds_up_no_page(slow_docker_hub, platform, platform_user):
    hub = slow_docker_hub  # whose Docker client waits a minute for an answer
    _, engine = platform
    for name in ("uli", "vic"):
        hub.sign_in(name, platform_user(name)[1])
    lab = hub.start_lab("uli")["state"]
    browser = hub.sign_in("wes", platform_user("wes")[1])  # whose home page polls no lab
    hold = engine.hold("version")
    try:
        # A new lab service: its Docker client is made at its first call, which asks the engine's version.
        hub.restart()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pool.submit(hub.api, "POST", "users/vic/server", timeout=scaled(90))
            wait_for("the engine to be asked its version", lambda: hold.held >= 1)
            for _ in range(3):
                assert browser.get(hub.url + "hub/home", timeout=scaled(1)).status_code == 200
            assert hub.server("vic")["pending"] == "spawn"
    finally:
        hold.release()
        engine.holds.pop("version", None)
    wait_for("vic's lab to be ready", lambda: (hub.server("vic") or {}).get("ready"))
    assert hub.server("uli")["state"] == lab and running(engine, lab["object_id"])
    for name in ("uli", "vic"):
        assert hub.api("DELETE", f"users/{name}/server").status_code in (202, 204)
    wait_for("the labs to stop", lambda: hub.server("uli") is None and hub.server("vic") is None)
