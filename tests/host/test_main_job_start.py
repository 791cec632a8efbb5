"""test_main_job_start.py: the main job's start: every setting checked before it serves, the port
tried first, "listening on" said once it serves, signals honoured from the first moment, nothing
written outside its installation root; and tools/run's refusals before its install."""
import contextlib
import fcntl
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path

import httpx
import pytest

from brindlex.serving.config import ServingSettings, SettingError, _Number
from support.main_job import _read_lines, wait_for_line
from support.processes import as_from_a_shell, popen, scaled

REPO = Path(__file__).resolve().parents[2]


def job_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUNBUFFERED="1")
    for key in list(env):
        if key.startswith("BRINDLEX_") and key not in ("BRINDLEX_SANITIZER_LOGS", "BRINDLEX_SANITIZER_PRELOAD",
                                                        "BRINDLEX_TEST_PIDS_DIR", "BRINDLEX_TEST_TIMEOUT_SCALE"):
            del env[key]
    env.update(extra)
    return env


def run_job(tmp_path, *args, **env):
    return subprocess.run([sys.executable, "-m", "brindlex.server", "--root", str(tmp_path / "root"), *args],
                          env=job_env(**env), cwd=tmp_path, capture_output=True, text=True, timeout=scaled(120))


@pytest.mark.parametrize("setting, value, accepts", [
    ("BRINDLEX_MAX_BODY_BYTES", "lots", "a whole number of at least 1"),
    ("BRINDLEX_REMOTE_TIMEOUT", "soon", "a number above 0"),
    ("BRINDLEX_DOCKER_TIMEOUT", "-1", "a number above 0"),
    ("BRINDLEX_WORKER_SHARE", "2", "at most 1"),
    ("BRINDLEX_PORT", "abc", "a whole number of at least 0 and at most 65535"),
    ("BRINDLEX_DATABASE_URL", "notaurl", "a database URL"),
    ("BRINDLEX_DATABASE_URL", "nosuchdb://admin:other@db/brindlex", "a database URL such as"),
    # A database SQLAlchemy knows, without its driver: shown without its password.
    ("BRINDLEX_DATABASE_URL", "postgresql+pg8000://brindlex:other@127.0.0.1/brindlex", "whose driver is installed"),
    ("BRINDLEX_AUTH_DATABASE_URL", "nosuchdb://x", "an SQLAlchemy URL of a database"),
    ("BRINDLEX_REMOTE_INDEX_URL", "index.json", "an http or https address"),
    ("BRINDLEX_TRUSTED_PROXIES", "10.0.0.300", "is no IP address or network"),
    ("BRINDLEX_SIGNIN_MAX_FAILURES", "many", "a whole number"),
    ("BRINDLEX_USERS", "bob", "name:password"),
    ("BRINDLEX_USERS", "bob:pw,carol:", "no password"),
    ("BRINDLEX_USERS", "bob:pw, bob:other", "twice"),
])
def test_a_setting_that_cannot_be_used_stops_the_start(tmp_path, setting, value, accepts):
    args = () if setting == "BRINDLEX_PORT" else ("--port", "0")
    r = run_job(tmp_path, *args, **{setting: value})
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.startswith("Cannot start: ") and setting in r.stderr and accepts in r.stderr, r.stderr
    assert "Traceback" not in r.stderr and "listening on" not in r.stdout
    # A password is never shown, whatever is wrong around it.
    assert "other" not in r.stderr


@pytest.mark.parametrize("args", [(), ("--no-seed",)], ids=["seeding", "no-seed"])
def test_a_postgresql_url_without_its_driver_stops_the_start(tmp_path, args):
    """The URL the documentation gives for several machines, where psycopg2 is not installed: the start
    stops naming the setting and how to install the driver, before seeding (a traceback) or serving (500 on
    every store route)."""
    missing = tmp_path / "without-psycopg2" / "psycopg2"
    missing.mkdir(parents=True)
    (missing / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'psycopg2'\", name='psycopg2')\n")
    env = job_env(BRINDLEX_DATABASE_URL="postgresql+psycopg2://brindlex:other@127.0.0.1:1/brindlex")
    env["PYTHONPATH"] = os.pathsep.join([str(missing.parent), env["PYTHONPATH"]])
    r = subprocess.run([sys.executable, "-m", "brindlex.server", "--root", str(tmp_path / "root"), "--port", "0",
                        *args], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=scaled(120))
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.startswith("Cannot start: Serving setting database_url (BRINDLEX_DATABASE_URL) must be a "
                               "database URL whose driver is installed"), r.stderr
    assert "No module named 'psycopg2'" in r.stderr and "tools/run --postgresql" in r.stderr, r.stderr
    assert "Traceback" not in r.stderr and "other" not in r.stderr and "listening on" not in r.stdout


def test_every_serving_setting_is_checked_with_its_name():
    """Each numeric setting of the class, those added later included, is refused with its name."""
    numbers = {name: value for name, value in vars(ServingSettings).items() if isinstance(value, _Number)}
    assert len(numbers) > 20
    for name, number in numbers.items():
        for raw in ("lots", "-1", "nan", "inf", ""):
            settings = ServingSettings()
            settings.__dict__["_pinned"][name] = raw
            with pytest.raises(SettingError, match=f"Serving setting {name} \\({number.env}\\) must be"):
                settings.check()
    settings = ServingSettings()
    settings.check()  # the defaults hold
    assert settings.max_body_bytes == 1024 * 1024
    settings.max_items = "12"
    assert settings.max_items == 12


def test_a_taken_port_is_found_first_and_another_suggested(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        r = run_job(tmp_path, "--port", str(taken.getsockname()[1]))
    assert r.returncode == 1 and "--port" in r.stderr and "Traceback" not in r.stderr, r.stderr
    # Refused before anything slow: nothing laid out yet.
    assert not (tmp_path / "root").exists() and "Installation root" not in r.stdout


class Job:
    """The main job on a free port with `env`, its output read as it comes; started by `command` (by default
    python -m brindlex.server with a root in `tmp_path`) in the folder `cwd` (by default `tmp_path`)."""

    def __init__(self, tmp_path, command=None, cwd=None, **env):
        command = command or [sys.executable, "-m", "brindlex.server", "--port", "0", "--root", str(tmp_path / "root")]
        self.proc = popen(command, "the main job", env=job_env(PYTHONFAULTHANDLER="1", **env), cwd=cwd or tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines, self.output = queue.Queue(), []
        self.reader = threading.Thread(target=_read_lines, args=(self.proc.stdout, self.lines), daemon=True)
        self.reader.start()

    def wait_for(self, text):
        return wait_for_line(self.proc, self.lines, self.output, text, scaled(120))

    def ended(self):
        """How the job ended (killed if it has not within a generous wait); all it wrote is in output."""
        try:
            return self.proc.wait(timeout=scaled(30))
        except subprocess.TimeoutExpired:
            # Its threads' stacks go to its output (faulthandler), then it is reported below.
            self.proc.send_signal(signal.SIGABRT)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=scaled(5))
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(scaled(10))
            while not self.lines.empty():
                self.output.append(self.lines.get())
            self.proc.stdout.close()
        pytest.fail(f"the main job had not ended after {scaled(30)} s; it wrote:\n{''.join(self.output)}")


def test_a_request_right_after_listening_on_is_answered(tmp_path):
    job = Job(tmp_path, BRINDLEX_USERS="bob:bobs-password,carol:carols-password")
    try:
        url = job.wait_for("listening on").split("listening on ")[1].split()[0]
        with httpx.Client(base_url=url, timeout=scaled(30)) as client:
            assert client.get("/deployments").status_code == 401
            r = client.post("/auth/token", json={"username": "bob", "password": "bobs-password"})
            assert r.status_code == 200
            # The social sign-in's folders go under the root, not into the working directory.
            client.get("/auth/login/keycloak")
    finally:
        job.proc.send_signal(signal.SIGTERM)
        assert job.ended() == 0
    banner = "".join(job.output)
    assert "'bob', 'carol'" in banner and "password" in banner
    assert "bobs-password" not in banner and '"admin"' not in banner
    assert not (tmp_path / "saml").exists()
    assert (tmp_path / "root" / "saml" / "metadata").is_dir()


@pytest.mark.parametrize("line", ["Installation root", "listening on"])
def test_ctrl_c_stops_the_job_at_once(tmp_path, line):
    """Ctrl-C while it starts, or right after it says it listens: it ends, without a traceback."""
    job = Job(tmp_path)
    job.wait_for(line)
    job.proc.send_signal(signal.SIGINT)
    assert job.ended() in (0, 130)
    assert "Traceback" not in "".join(job.output), "".join(job.output)


# The main job as it runs when a library it calls while it starts lets Ctrl-C's KeyboardInterrupt
# slip past (catches it and goes on).
SLIPPED_CTRL_C = """
import signal, sys
from brindlex import server

banner = server._sign_in_banner


def banner_after_a_slipped_ctrl_c():
    try:
        signal.raise_signal(signal.SIGINT)
    except KeyboardInterrupt:
        pass
    return banner()


server._sign_in_banner = banner_after_a_slipped_ctrl_c
sys.exit(server.main(sys.argv[1:]))
"""


def test_a_ctrl_c_that_slipped_past_while_it_starts_still_stops_the_job(tmp_path):
    r = subprocess.run(as_from_a_shell([sys.executable, "-c", SLIPPED_CTRL_C, "--port", "0", "--root",
                                        str(tmp_path / "root")]),
                       env=job_env(), cwd=tmp_path, capture_output=True, text=True, timeout=scaled(120))
    assert r.returncode in (0, 130), r.stdout + r.stderr
    assert "listening on" not in r.stdout and "Traceback" not in r.stderr, r.stdout + r.stderr


def test_the_built_in_admin_password_is_named_only_when_it_holds(tmp_path):
    r = run_job(tmp_path, "--port", "70000")
    assert r.returncode == 2 and "--port" in r.stderr and "65535" in r.stderr
    from brindlex import server

    for env, shown in [({}, '"admin", "password": "admin"'),
                       ({"BRINDLEX_ADMIN_PASSWORD": "s3cret"}, "as 'admin', with the passwords of BRINDLEX_ADMIN"),
                       ({"BRINDLEX_USERS": "admin:admin,bob:pw"}, "also 'bob'")]:
        with pytest.MonkeyPatch.context() as mp:
            for key in ("BRINDLEX_USERS", "BRINDLEX_ADMIN_PASSWORD"):
                mp.delenv(key, raising=False)
            for key, value in env.items():
                mp.setenv(key, value)
            banner = server._sign_in_banner()
        assert shown in banner and "s3cret" not in banner and "pw" not in banner


@pytest.fixture
def checkout(tmp_path):
    """A copy of tools/run and what it sources, beside an environment folder `.venv`."""
    (tmp_path / "tools").mkdir()
    for name in ("run", "env.sh"):
        shutil.copy(REPO / "tools" / name, tmp_path / "tools" / name)
    (tmp_path / ".venv").mkdir()
    return tmp_path


def test_tools_run_refuses_before_installing(checkout):
    run = ["bash", str(checkout / "tools" / "run")]
    env = {k: v for k, v in os.environ.items() if k != "BRINDLEX_PORT"}
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        r = subprocess.run([*run, "--port", str(taken.getsockname()[1])], env=env, capture_output=True, text=True,
                           timeout=scaled(60))
    assert r.returncode == 1 and "--port" in r.stderr and "==" not in r.stdout, r.stdout + r.stderr
    # A running job holds its environment: no install under it.
    with open(checkout / ".venv" / ".brindlex-main-job.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_SH)
        r = subprocess.run([*run, "--port", "0"], env=env, capture_output=True, text=True, timeout=scaled(60))
    assert r.returncode == 1 and "a main job is running from .venv" in r.stderr, r.stdout + r.stderr
    assert "BRINDLEX_REUSE_VENVS=1" in r.stderr and "==" not in r.stdout


# tools/run's own option (--postgresql: what it installs) is not handed to the job.
@pytest.mark.parametrize("args, root", [(["--root", "demo"], None), (["--postgresql"], "demo")],
                         ids=["--root", "BRINDLEX_ROOT"])
def test_tools_run_makes_relative_paths_in_the_folder_it_was_run_from(tmp_path, args, root):
    """The checkout is where tools/run installs; the root, the databases and whatever else a relative path
    names are made in the folder the user ran the command from."""
    checkout = tmp_path / "checkout"
    (checkout / "tools").mkdir(parents=True)
    for name in ("run", "env.sh"):
        shutil.copy(REPO / "tools" / name, checkout / "tools" / name)
    (checkout / ".venv").symlink_to(Path(sys.prefix))  # taken as it is (BRINDLEX_REUSE_VENVS=1)
    here = tmp_path / "here"
    here.mkdir()
    env = {"BRINDLEX_ROOT": root} if root else {}
    job = Job(tmp_path, ["bash", str(checkout / "tools" / "run"), *args, "--port", "0"], cwd=here,
              BRINDLEX_REUSE_VENVS="1", BRINDLEX_DATABASE_URL="sqlite:///stores/brindlex.db",
              BRINDLEX_RUNTIME_CONFIG_DB="stores/runtime_config.db", **env)
    try:
        url = job.wait_for("listening on").split("listening on ")[1].split()[0]
        with httpx.Client(base_url=url, timeout=scaled(30)) as client:
            r = client.post("/auth/token", json={"username": "admin", "password": "admin"})
            client.headers["Authorization"] = "Bearer " + r.json()["access_token"]
            site = next(t["id"] for t in client.get("/app_templates").json() if t["name"] == "static-site")
            assert client.get(f"/images/status/{site}").status_code == 200  # reads the runtime configuration
    finally:
        job.proc.send_signal(signal.SIGTERM)
        assert job.ended() == 0
    assert f"Installation root: {here / 'demo'}" in "".join(job.output)
    assert sorted(p.name for p in checkout.rglob("*")) == [".venv", "env.sh", "run", "tools"]
    for made in ("demo/orchel/default/apps.json", "demo/data/secret_key", "stores/brindlex.db",
                 "stores/runtime_config.db"):
        assert (here / made).is_file(), made
