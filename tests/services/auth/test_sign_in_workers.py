"""The main job on more than one process, started as an operator starts it (uvicorn --factory
brindlex.server:create_app): two worker processes, and two instances on one PostgreSQL database
with one key behind a balancer's address. Sign-ins begun at one process finish at another, also
across a restart; racing callbacks sign in once; tokens work everywhere; a setting that cannot be
used stops every way of starting."""
import concurrent.futures
import contextlib
import os
import subprocess
import sys
import time
import urllib.parse

import pytest
import requests

from support.processes import scaled
from support.sign_in import REASON_CODES, Uvicorn, fresh_postgres_database

# The address the identity service sends browsers back to: a balancer's, in front of the processes.
BALANCER = "http://sign-in.test"
CLIENT, SECRET = "jobs-client", "jobs-secret"


def job_env(idp, root, **extra):
    # The platform's settings are these alone (the sanitizer runtime's own are kept).
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("BRINDLEX_") or k.startswith("BRINDLEX_SANITIZER_")}
    env.update(PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUNBUFFERED="1", BRINDLEX_ROOT=str(root),
               BRINDLEX_AUTH_BASE_URL=BALANCER, BRINDLEX_AUTH_KEYCLOAK_CLIENT_ID=CLIENT,
               BRINDLEX_AUTH_KEYCLOAK_CLIENT_SECRET=SECRET,
               BRINDLEX_AUTH_KEYCLOAK_PUBLIC_KEY=idp.public_key_body(),
               BRINDLEX_AUTH_KEYCLOAK_AUTHORIZATION_URL=idp.base + "/kc/authorize",
               BRINDLEX_AUTH_KEYCLOAK_ACCESS_TOKEN_URL=idp.base + "/kc/token",
               BRINDLEX_AUTH_KEYCLOAK_USERINFO_URL=idp.base + "/kc/userinfo", **extra)
    return env


@pytest.fixture
def service(idp):
    idp.clients[CLIENT] = SECRET
    return idp


def at(base, url):
    """`url` as the balancer hands it to the process at `base`."""
    parts = urllib.parse.urlsplit(url)
    return base + parts.path + ("?" + parts.query if parts.query else "")


def login(base):
    """A browser's login at `base` (a connection of its own): the answer, its binding cookie and
    the callback URL the identity service sends the browser back to."""
    r = requests.get(base + "/auth/login/keycloak", allow_redirects=False, timeout=scaled(10))
    assert r.status_code == 302, r.text
    back = requests.get(r.headers["location"], allow_redirects=False, timeout=scaled(10)).headers["location"]
    assert back.startswith(BALANCER + "/auth/callback/keycloak?")
    return r, r.cookies["sign_in_binding"], back


def callback(base, back, binding):
    return requests.get(at(base, back), cookies={"sign_in_binding": binding}, timeout=scaled(10))


def output_after(job, line, before):
    """The job's output once it holds more than `before` lines containing `line`: the thread that
    reads the job's output may not have reached a line the job wrote before it answered."""
    deadline = time.monotonic() + scaled(10)
    while job.output().count(line) <= before and time.monotonic() < deadline:
        time.sleep(0.02)
    return job.output()


@contextlib.contextmanager
def holding(job):
    """While the block runs, one worker (the kernel's choice) is held by a request and takes no
    connection: a request sent in the block is taken by the other worker."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        held = pool.submit(requests.get, job.base + "/deployments", headers={"x-hold": str(scaled(1.5))},
                           timeout=scaled(20))
        time.sleep(scaled(0.4))
        yield
        held.result()


def served_by_both(job, **request):
    """GET /deployments at `job` with `request`'s cookies or headers until both workers answered:
    every other request is sent while a request holds one worker."""
    workers = set()
    for attempt in range(20):
        with holding(job) if attempt % 2 else contextlib.nullcontext():
            r = requests.get(job.base + "/deployments", timeout=scaled(10), **request)
        assert r.status_code == 200, r.text
        workers.add(r.headers["x-worker"])
        if len(workers) == 2:
            return True
    return False


@pytest.fixture(scope="module")
def workers(tmp_path_factory, idp_server):
    job = Uvicorn(job_env(idp_server, tmp_path_factory.mktemp("workers")), "--workers", "2",
                  factory="support.sign_in:worker_tagged_app").start()
    yield job
    job.stop()


def test_two_workers_finish_each_others_sign_ins(workers, service):
    crossed = done = 0
    # Each request on a connection of its own, so that either worker may take it. The kernel may
    # give one worker most connections, so every other callback is sent while a request holds
    # one worker: that worker is most often the one the login reached.
    while done < 60 and (crossed < 2 or done < 4):
        service.user = {"sub": f"w-{done}", "preferred_username": f"worker{done}", "email": f"w{done}@example.test"}
        begun, binding, back = login(workers.base)
        if done % 2:
            with holding(workers):
                r = callback(workers.base, back, binding)
        else:
            r = callback(workers.base, back, binding)
        assert r.status_code == 200, r.text
        assert r.json()["username"] == f"worker{done}"
        crossed += begun.headers["x-worker"] != r.headers["x-worker"]
        done += 1
    assert crossed, "no callback reached the other worker"
    # The session cookie and the bearer token are good on both workers.
    assert served_by_both(workers, cookies={"access_token": r.cookies["access_token"]})
    token = requests.post(workers.base + "/auth/token", json={"username": "admin", "password": "admin"},
                          timeout=scaled(10)).json()["access_token"]
    assert served_by_both(workers, headers={"Authorization": "Bearer " + token})
    # The access log shows the callbacks without the code and the state.
    log = workers.output()
    assert '"GET /auth/callback/keycloak HTTP/1.1" 200' in log
    assert "/auth/callback/keycloak?" not in log and "code=" not in log


@pytest.fixture(scope="module")
def instances(tmp_path_factory, idp_server, postgres_url):
    """Two instances with installation roots of their own on one database and one key."""
    database = fresh_postgres_database(postgres_url)
    shared = {"BRINDLEX_DATABASE_URL": database, "BRINDLEX_AUTH_DATABASE_URL": database,
              "BRINDLEX_SECRET_KEY": "one-key-for-every-instance-0123456789"}
    jobs = [Uvicorn(job_env(idp_server, tmp_path_factory.mktemp(name), **shared)).start() for name in "ab"]
    yield jobs
    for job in jobs:
        job.stop()


def test_sign_in_begun_at_one_instance_finishes_at_the_other(instances, service):
    a, b = instances
    service.user = {"sub": "i-1", "preferred_username": "ines", "email": "ines@example.test"}
    _, binding, back = login(a.base)
    r = callback(b.base, back, binding)
    assert r.status_code == 200 and r.json()["username"] == "ines", r.text
    assert requests.get(a.base + "/deployments", cookies={"access_token": r.cookies["access_token"]},
                        timeout=scaled(10)).status_code == 200
    # The same callback again, at either instance, is spent.
    for job in (a, b):
        assert callback(job.base, back, binding).status_code == 401


def test_forged_error_text_leaves_one_escaped_log_line(instances, service):
    """An error text in a begun sign-in's callback reaches the job's log escaped (release 7 of the
    library does not pass it on at all) and the answer bounded; no line of its own is forged."""
    a, b = instances
    _, binding, back = login(a.base)
    forged = back + "&" + urllib.parse.urlencode({"error": "server_error", "error_description":
                                                  "<script>x</script>\nINFO forged log line" + "y" * 400})
    answered = '"GET /auth/callback/keycloak HTTP/1.1" 401'
    before = b.output().count(answered)
    r = callback(b.base, forged, binding)
    assert r.status_code == 401 and len(r.json()["detail"]) <= 230 and "\n" not in r.json()["detail"]
    lines = output_after(b, answered, before).splitlines()
    assert not [line for line in lines if line.startswith("INFO forged")]
    assert len([line for line in lines if "\\nINFO forged log line" in line]) == (0 if REASON_CODES else 1)


def test_racing_callbacks_on_two_instances_sign_in_once(instances, service):
    """Six copies of one callback at two instances, at an identity service that would exchange
    the code each time: one signs in."""
    service.reuse_codes = True
    service.user = {"sub": "r-1", "preferred_username": "rosa", "email": "rosa@example.test"}
    _, binding, back = login(instances[0].base)
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        answers = list(pool.map(lambda n: callback(instances[n % 2].base, back, binding).status_code, range(6)))
    assert sorted(answers) == [200, 401, 401, 401, 401, 401]


def test_restart_between_login_and_callback(instances, service):
    a = instances[0]
    service.user = {"sub": "t-1", "preferred_username": "theo", "email": "theo@example.test"}
    _, binding, back = login(a.base)
    a.stop()
    a.start()
    r = callback(a.base, back, binding)
    assert r.status_code == 200 and r.json()["username"] == "theo", r.text


UNUSABLE = {
    "BRINDLEX_AUTH_PENDING_SIGN_IN_LIMIT": ("many", "must be a whole number, not 'many'"),
    "BRINDLEX_AUTH_DATABASE_URL": ("nosuchdb://x", "must be an SQLAlchemy URL of a database whose driver is installed"),
    "BRINDLEX_AUTH_CALLBACK_PATH": ("/sso/{provider", "must be a path that starts with / and holds {provider} once"),
    "BRINDLEX_AUTH_KEYCLOAK_PUBLIC_KEY": ("not-a-key", "must be the base64 body of the realm's public key"),
    "BRINDLEX_AUTH_COOKIE_SECURE": ("maybe", "must be one of 1/0, true/false, yes/no, on/off, not 'maybe'"),
    "BRINDLEX_AUTH_SAML_IDP_METADATA_DIR": ("/dev/null/saml", "the folder /dev/null/saml cannot be made (/dev/null "
                                                              "is not a writable folder)"),
}


@pytest.mark.parametrize("start", ["main", "uvicorn", "uvicorn-workers"])
@pytest.mark.parametrize("variable", list(UNUSABLE))
def test_unusable_setting_stops_every_start(tmp_path, idp_server, start, variable):
    """Each start refuses the setting, naming it, and serves nothing; `python -m brindlex.server`
    and uvicorn with one process exit non-zero. (uvicorn's supervisor of several worker processes
    stops once a worker fails to start, but exits 0 whatever its workers did.)"""
    if start == "uvicorn-workers" and variable != "BRINDLEX_AUTH_DATABASE_URL":
        pytest.skip("one setting shows the supervisor's way")
    value, message = UNUSABLE[variable]
    env = job_env(idp_server, tmp_path)
    env[variable] = value
    if start == "main":
        argv = ["-m", "brindlex.server", "--port", "0", "--root", str(tmp_path)]
    else:
        argv = ["-m", "uvicorn", "--factory", "brindlex.server:create_app", "--port", "0"]
        if start == "uvicorn-workers":
            argv += ["--workers", "2"]
    r = subprocess.run([sys.executable, *argv], env=env, capture_output=True, text=True, timeout=scaled(120))
    output = r.stdout + r.stderr
    name = variable.removeprefix("BRINDLEX_AUTH_").lower()
    assert f"Sign-in setting {name} ({variable}): {message}" in output, output
    assert "Application startup complete" not in output
    if start != "uvicorn-workers":
        assert r.returncode != 0

