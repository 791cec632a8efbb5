"""conftest.py: repo-wide fixtures: a throwaway PostgreSQL server for the database tests, a
fresh interpreter to import modules with host modules missing or replaced, what the tests
need under the sanitizer runtime (tools/sanitized), and the session's sweep of servers that a
killed test process left running (support.processes)."""
import ctypes
import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from support import processes
from support.processes import free_port, scaled

REQUIRE_POSTGRES = os.environ.get("BRINDLEX_REQUIRE_POSTGRES") == "1"

# The DataHub client library reports usage unless told not to; tests stay on loopback.
os.environ.setdefault("DATAHUB_TELEMETRY_ENABLED", "false")


# ---- servers that outlive a killed test process -------------------------------------------------

def pytest_configure(config):
    """The controlling pytest (not an xdist worker) makes the folder where servers are recorded;
    its workers inherit it through the environment."""
    if not hasattr(config, "workerinput") and not os.environ.get(processes.PIDS_DIR):
        config._brindlex_pids = tempfile.mkdtemp(prefix="brindlex-test-pids-")
        os.environ[processes.PIDS_DIR] = config._brindlex_pids


def pytest_unconfigure(config):
    folder = getattr(config, "_brindlex_pids", None)
    if folder is None:
        return
    ended = processes.sweep(folder)
    if ended:
        print(f"\nEnded servers that test processes left running: {', '.join(ended)}", file=sys.stderr)
    shutil.rmtree(folder, ignore_errors=True)
    os.environ.pop(processes.PIDS_DIR, None)


# ---- the sanitizer runtime ----------------------------------------------------------------------

# tools/sanitized preloads the ASan runtime into the interpreter (and so into every child).
SANITIZED = getattr(ctypes.CDLL(None), "__asan_init", None) is not None
_SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC",
                        "BRINDLEX_SANITIZER_LOGS", "BRINDLEX_SANITIZER_PRELOAD")


def _clean_env(env=None):
    """A copy of `env` (default: os.environ) without the sanitizer runtime and its settings."""
    env = dict(os.environ if env is None else env)
    runtime = set(env.get("BRINDLEX_SANITIZER_PRELOAD", "").split())
    for name in _SANITIZER_VARIABLES:
        env.pop(name, None)
    kept = [lib for lib in env.pop("LD_PRELOAD", "").replace(":", " ").split() if lib not in runtime]
    if kept:
        env["LD_PRELOAD"] = " ".join(kept)
    return env


@pytest.fixture(scope="session")
def clean_env():
    """clean_env(env=None) -> an environment for a third-party server or program that cannot run
    under the sanitizer runtime (the PostgreSQL server hangs in it). Child interpreters that load
    brindlex modules keep os.environ instead, so that their reports count."""
    return _clean_env


@pytest.fixture(autouse=True)
def _forget_failed_sign_ins():
    """The sign-in counts failed attempts per process: one test's failures must not lock the next out."""
    yield
    api = sys.modules.get("brindlex.services.auth.api")
    if api is not None:
        api.forget_failed_sign_ins()


def _utf8_safe(data):
    if isinstance(data, str):
        return data.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(data, dict):
        return {_utf8_safe(k): _utf8_safe(v) for k, v in data.items()}
    if isinstance(data, (list, tuple)):
        return type(data)(_utf8_safe(v) for v in data)
    return data


@pytest.hookimpl(wrapper=True)
def pytest_report_to_serializable(config, report):
    """pytest-xdist sends a worker's reports as UTF-8: a lone surrogate that a test logged or
    failed with goes backslash-escaped instead of ending the worker."""
    return _utf8_safe((yield))


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("no_sanitizer")
    if marker is None:
        return
    reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else None)
    if not reason:
        pytest.fail(f"{item.nodeid}: no_sanitizer needs a reason", pytrace=False)
    if SANITIZED:
        pytest.skip(f"not under the sanitizer runtime: {reason}")


def _pg_bindir():
    """The bin directory of the newest Debian PostgreSQL install that has a server."""
    candidates = sorted(
        glob.glob("/usr/lib/postgresql/*/bin"),
        key=lambda d: [int(p) if p.isdigit() else 0 for p in d.split("/")[-2].split(".")],
    )
    for d in reversed(candidates):
        if all(os.access(os.path.join(d, b), os.X_OK) for b in ("initdb", "pg_ctl", "postgres")):
            return d
    return None


def _unavailable(reason):
    if REQUIRE_POSTGRES:
        pytest.fail(f"PostgreSQL required (BRINDLEX_REQUIRE_POSTGRES=1) but {reason}", pytrace=False)
    pytest.skip(f"PostgreSQL not available: {reason}")


@pytest.fixture(scope="session")
def postgres_url():
    """URL of a PostgreSQL server started for this test session, on 127.0.0.1 only."""
    bindir = _pg_bindir()
    if bindir is None:
        _unavailable("no initdb/pg_ctl/postgres under /usr/lib/postgresql/*/bin")
    try:
        import psycopg2  # noqa: F401
    except ImportError:
        _unavailable("psycopg2 is not installed")

    # PostgreSQL refuses to run as root: hand the cluster to the postgres system user.
    run_as = []
    owner = None
    if os.geteuid() == 0:
        try:
            owner = pwd.getpwnam("postgres")
        except KeyError:
            _unavailable("running as root and there is no 'postgres' system user")
        run_as = ["runuser", "-u", "postgres", "--"]

    tmp = tempfile.mkdtemp(prefix="brindlex-pg-")
    if owner is not None:
        os.chown(tmp, owner.pw_uid, owner.pw_gid)
    os.chmod(tmp, 0o700)
    data = os.path.join(tmp, "data")
    log = os.path.join(tmp, "server.log")

    def run(*args):
        return subprocess.run(run_as + list(args), capture_output=True, text=True, timeout=scaled(120),
                              env=_clean_env())

    def pg_ctl(*args):
        return run(os.path.join(bindir, "pg_ctl"), "-D", data, *args)

    started = False
    try:
        r = run(os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "-A", "trust",
                "-E", "UTF8", "--no-sync")
        if r.returncode != 0:
            pytest.fail(f"initdb failed:\n{r.stdout}\n{r.stderr}", pytrace=False)

        # The port is free when picked but may be taken before the server binds it: retry.
        for _ in range(5):
            port = free_port()
            opts = (f"-c listen_addresses=127.0.0.1 -p {port} -k {tmp} "
                    "-c fsync=off -c full_page_writes=off -c synchronous_commit=off")
            r = pg_ctl("-l", log, "-w", "-t", str(int(scaled(60))), "-o", opts, "start")
            if r.returncode == 0:
                started = True
                break
        if not started:
            text = open(log).read() if os.path.exists(log) else ""
            pytest.fail(f"PostgreSQL did not start:\n{r.stdout}\n{r.stderr}\n{text}", pytrace=False)
        # pg_ctl leaves the server detached: ended at the session's end should this process die first
        # (SIGQUIT: the immediate shutdown, which ends its backends too).
        with open(os.path.join(data, "postmaster.pid")) as f:
            processes.record(int(f.readline()), "PostgreSQL", signal.SIGQUIT)
        yield f"postgresql+psycopg2://postgres@127.0.0.1:{port}/postgres"
    finally:
        if started:
            pg_ctl("-m", "immediate", "-w", "stop")
        shutil.rmtree(tmp, ignore_errors=True)


# ---- a fresh interpreter, to import modules with host modules missing or replaced ----

def _run_python(cwd, *argv):
    """stdout of a fresh interpreter run with `argv` in `cwd`, on this sys.path; it must succeed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, *argv], capture_output=True, text=True, env=env, cwd=cwd,
                       timeout=scaled(120))
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture
def python(tmp_path):
    """python(code, *args) -> stdout of `code` run by a fresh interpreter on this sys.path."""

    def run(code, *args):
        return _run_python(tmp_path, "-c", code, *args)

    return run


# `run()` of a setup runs in a daemon thread, inside native code that called back into Python
# (which released the GIL), when the interpreter finalizes: the thread is ended by a forced
# unwind as it wants the GIL back. A slow finalizer keeps finalization going while it wakes up.
AT_EXIT = """
import os, sys, threading, time, warnings
warnings.simplefilter("ignore")
SETUP
class SlowFinalizer:
    def __del__(self, time=time):
        time.sleep(1.5)
import json; json.keep = SlowFinalizer()
threading.Thread(target=run, daemon=True).start()
time.sleep(0.1)
print("exiting")
"""


@pytest.fixture
def daemon_at_exit(python):
    """daemon_at_exit(setup, *args) -> stdout ("exiting\n" when the process ended cleanly)."""

    def run(setup, *args):
        return python(AT_EXIT.replace("SETUP", setup), *args)

    return run


@pytest.fixture
def import_failure(tmp_path):
    """import_failure(module, {package: {file: text}}) -> how importing `module` failed
    (None if it did not), with the replacement directory shown as {root}."""

    def run(module, packages):
        return json.loads(_run_python(tmp_path, "-m", "support.import_probe", module, json.dumps(packages),
                                      str(tmp_path / "host")))

    return run
