"""test_main_job_crowd.py: the main job shared by three users ("admin", "bob", "carol") and by clients that
never sign in, each pushing on what the others rely on: a name taken ahead of the catalogue, connections that
send nothing, slow pulls, a remote index that does not answer, storage without end. The job runs with low
limits, so that a few connections fill them; whatever one of them does, the others are answered within a few
seconds and the owner's and the platform's own paths still work."""
import concurrent.futures
import json
import socket
import time

import httpx
import pytest

from brindlex import server
from support.main_job import IndexServer, main_job
from support.processes import scaled
from support.velmora import FakeDocker, compose

USERS = {"admin": "admin", "bob": "bobpw", "carol": "carolpw"}
LIMITS = {
    "BRINDLEX_MAX_CONNECTIONS": "12",
    "BRINDLEX_HEADER_TIMEOUT": "30",
    "BRINDLEX_BODY_TIMEOUT": "30",
    "BRINDLEX_SEND_TIMEOUT": "2",
    "BRINDLEX_PULL_WORKERS": "2",
    "BRINDLEX_REMOTE_WORKERS": "2",
    "BRINDLEX_WORKER_SHARE": "0.5",
    "BRINDLEX_BUSY_WAIT": "1",
    "BRINDLEX_PULL_TIMEOUT": "8",
    "BRINDLEX_REMOTE_TIMEOUT": "4",
    "BRINDLEX_REMOTE_FAILURE_TTL": "2",
    "BRINDLEX_MAX_USER_TEMPLATES": "3",
    "BRINDLEX_MAX_USER_DEPLOYMENTS": "2",
    "BRINDLEX_MAX_TEMPLATE_BYTES": "30000",
    # Every user here connects from 127.0.0.1, one client address: its share is the whole.
    "BRINDLEX_CLIENT_SHARE": "1",
}
# How long a request of another user may take while the platform is pushed: generous for a loaded machine,
# and far below what the pushing holds (a pull of many seconds, a fetch that never ends).
PROMPT = 5
SECRETS = ("s3cret-pw", "s3cret-token")
SITE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


class Crowd:
    def __init__(self, job, index, docker, root):
        self.job, self.index, self.docker, self.root = job, index, docker, root
        self.url = str(job.base_url).rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])
        self.users = {"admin": job}
        for name in ("bob", "carol"):
            client = httpx.Client(base_url=self.url, timeout=scaled(60))
            r = client.post("/auth/token", json={"username": name, "password": USERS[name]})
            client.headers["Authorization"] = "Bearer " + r.json()["access_token"]
            self.users[name] = client

    def __getitem__(self, name):
        return self.users[name]

    def fresh(self, name):
        """A client of `name` on a connection of its own."""
        return httpx.Client(base_url=self.url, timeout=scaled(60), headers=dict(self.users[name].headers))

    def template_id(self, user, name, source="brindlex"):
        listing = "/tool/templates" if name.startswith("tool-") else "/app_templates"
        return next(t["id"] for t in self[user].get(listing).json()
                    if t["name"] == name and t["source_type"] == source)


@pytest.fixture(scope="module")
def crowd(tmp_path_factory):
    folder = tmp_path_factory.mktemp("crowd")
    docker = FakeDocker(folder)
    index = IndexServer(server.SAMPLE_REMOTE_INDEX)
    index.gate.set()
    # The index's address carries credentials, which no answer and no log line may show.
    url = index.url("/gate.json").replace("http://", "http://reader:s3cret-pw@") + "?token=s3cret-token"
    env = {**LIMITS, **docker.env, "BRINDLEX_REMOTE_INDEX_URL": url,
           "BRINDLEX_USERS": ",".join(f"{n}:{p}" for n, p in USERS.items())}
    try:
        with main_job(folder / "root", env) as job:
            crowd = Crowd(job, index, docker, folder / "root")
            yield crowd
            for name in ("bob", "carol"):
                crowd[name].close()
            output = job.server_output()
    finally:
        index.close()
    assert not any(secret in output for secret in SECRETS), output
    assert "Traceback" not in output, output


def prompt(client, method, path, status=200, **kwargs):
    """`client`'s answer to one request, which must come within PROMPT seconds with `status`."""
    started = time.monotonic()
    r = client.request(method, path, **kwargs)
    took = time.monotonic() - started
    assert r.status_code == status, (path, r.status_code, r.text)
    assert took < PROMPT, (path, took)
    return r


def new_output(job, before):
    return job.server_output()[len(before):]


def at_once(*calls):
    """What `calls` (functions of no arguments) give, made at the same time."""
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        return [future.result() for future in [pool.submit(call) for call in calls]]


def refused(crowd, user, method, path):
    """`user`'s request on a connection of its own, answered 503 within PROMPT seconds: its detail."""
    with crowd.fresh(user) as client:
        r = prompt(client, method, path, status=503)
    assert r.headers["retry-after"] == "1"
    return r.json()["detail"]


# ---- 1. the platform's templates are the platform's -----------------------------------------------------

def add_to_catalogue(root, filename, entry):
    path = root / "orchel" / "default" / filename
    entries = json.loads(path.read_text())
    path.write_text(json.dumps(entries + [entry]))


def test_a_users_template_does_not_become_the_catalogues_app(crowd):
    admin, bob, carol = crowd["admin"], crowd["bob"], crowd["carol"]
    theirs = compose(("web", "bob/own:1"))
    bob.post("/app_templates", json={"name": "newcat3", "compose_yml": theirs, "visibility": "public"})
    bob.post("/app_templates", json={"name": "newcat", "compose_yml": theirs})
    # Later the operator adds both names to the catalogue.
    for name in ("newcat3", "newcat"):
        add_to_catalogue(crowd.root, "apps.json", {"name": name, "compose_yml": SITE,
                                                   "preview_image": f"https://img.example/{name}.png"})
    for user in (bob, carol):
        status = prompt(user, "GET", "/orchel/status").json()
        assert (status["missing_apps"], status["imported_apps"]) == (["newcat3", "newcat"], 3)
        listed = {e["name"]: e["imported"] for e in prompt(user, "GET", "/brindlex_orchel").json()}
        assert (listed["newcat3"], listed["newcat"], listed["notebook"]) == (False, False, True)

    r = prompt(carol, "POST", "/orchel/import").json()
    assert (r["imported_count"], r["updated_count"], r["errors"]) == (2, 0, [])
    # Every user sees the catalogue's app as the catalogue's; bob's own stays his, untouched.
    for user in (admin, bob, carol):
        platform = crowd.template_id("carol", "newcat3")
        seen = prompt(user, "GET", f"/app_templates/{platform}").json()
        assert ("nginx:1.27-alpine" in seen["compose_yml"], seen["preview_image"]) == (
            True, "https://img.example/newcat3.png")
        assert prompt(user, "GET", "/orchel/status").json()["missing_apps"] == []
    own = prompt(bob, "GET", f"/app_templates/{crowd.template_id('bob', 'newcat3', 'user')}").json()
    assert (own["compose_yml"], own["preview_image"]) == (theirs, None)

    # The same with tool servers: a deployment by name takes the platform's template.
    bob.post("/app_templates", json={"name": "tool-newtool", "visibility": "public",
                                     "compose_yml": compose(("tool", "bob/own-tool:1")), "image": "bob/own-tool:1"})
    add_to_catalogue(crowd.root, "tools.json", {"name": "tool-newtool", "image": "tools/newtool:1",
                                                "compose_yml": compose(("tool", "tools/newtool:1"))})
    status = prompt(carol, "GET", "/tool/orchel/status").json()
    assert (status["imported_tool_servers"], status["missing_tool_servers"]) == (
        0, ["tool-echo", "tool-weather", "tool-newtool"])
    assert prompt(carol, "POST", "/tool/orchel/import").json()["imported_count"] == 3
    status = prompt(bob, "GET", "/tool/orchel/status").json()
    assert (status["total_tool_servers"], status["imported_tool_servers"], status["missing_tool_servers"]) == (
        3, 3, [])
    deployed = prompt(carol, "POST", "/tool/deploy", json={"name": "newtool", "template_name": "tool-newtool"})
    assert deployed.json()["image"] == "tools/newtool:1"
    prompt(carol, "DELETE", f"/tool/deployment/{deployed.json()['id']}")
    for name in ("newcat3", "newcat", "tool-newtool"):
        prompt(bob, "DELETE", f"/app_templates/{crowd.template_id('bob', name, 'user')}")


RESERVED = {"case": "Notebook", "full-width": "ＮＯＴＥＢＯＯＫ", "cyrillic-o": "notebоok",
            "zero-width-space": "note\u200bbook", "nul": "notebook\u0000", "soft-hyphen": "tool-\u00adecho",
            "dash": "tool\u2010echo", "variation-selector": "static-site\ufe0f", "braille-blank": "note\u2800book",
            "armenian-o": "n\u0585tebook", "small-capitals": "\u0274\u1d0f\u1d1b\u1d07\u0299\u1d0f\u1d0f\u1d0b",
            "combining-low-line": "note\u0332book", "em-dash": "tool\u2014echo", "modifier-minus": "tool\u02d7echo",
            # Drawn as an l, although their small letters are not: folding the case first would lose them.
            "capital-i": "tooI-echo", "palochka": "too\u04c0-echo", "latin-iota": "too\u0196-echo",
            "capital-i-and-case": "TOOI-ECHO", "hair-space": "note\u200abook", "thin-space": "note\u2009book",
            "narrow-no-break-space": "kv\u202f-store",
            # Shows as "notebook": the override reorders what follows it.
            "right-to-left-override": "\u202ekoobeton", "right-to-left-isolate": "\u2067koobeton\u2069",
            "left-to-right-mark": "note\u200ebook"}


@pytest.mark.parametrize("name", RESERVED.values(), ids=list(RESERVED))
def test_a_platform_name_cannot_be_taken_in_another_spelling(crowd, name):
    r = prompt(crowd["bob"], "POST", "/app_templates", status=400, json={"name": name, "compose_yml": SITE})
    bidi = next((c for c in name if c in "\u200e\u202e\u2067"), None)
    assert r.json()["detail"] in (f"The name '{name}' belongs to a platform template",
                                  "name: holds a control character",
                                  bidi and f"name: holds a bidirectional control (U+{ord(bidi):04X}), which reorders "
                                           "how the name shows")


# Near a platform name, yet told apart at a glance: a small i's dot, an ordinary space, a letter more, a digit,
# a Cyrillic name of its own, a capital I that stands for no l of a platform name.
ORDINARY = {"small-i": "tooi-echo", "space": "note book", "plural": "notebooks",
            "digit": "tool-echo2", "cyrillic": "блокнот", "capital-i-elsewhere": "Image-viewer"}


@pytest.mark.parametrize("name", ORDINARY.values(), ids=list(ORDINARY))
def test_a_name_that_only_resembles_a_platform_name_is_the_users(crowd, name):
    made = prompt(crowd["bob"], "POST", "/app_templates", json={"name": name, "compose_yml": SITE}).json()
    assert made["name"] == name
    prompt(crowd["bob"], "DELETE", f"/app_templates/{made['id']}")


@pytest.mark.parametrize("image, detail", [
    ("nginx\u0000:1", "compose_yml: the image of service 'web' holds a control character"),
    ("nginx:1\n--privileged", "compose_yml: the image of service 'web' holds a control character"),
    ("n" * 30000, "compose_yml: the image of service 'web' is longer than 4096 characters"),
], ids=["nul", "line-break", "30000-characters"])
def test_an_image_the_docker_client_could_not_take_is_refused(crowd, image, detail):
    r = prompt(crowd["bob"], "POST", "/app_templates", status=400,
               json={"name": "odd-image", "compose_yml": compose(("web", image))})
    assert r.json() == {"detail": detail}


def test_a_users_template_is_never_trusted(crowd):
    carol = crowd["carol"]
    made = prompt(carol, "POST", "/app_templates", json={"name": "sure", "compose_yml": SITE, "risk_tier": 0})
    assert made.json()["risk_tier"] == 1
    restricted = prompt(carol, "POST", "/app_templates", json={"name": "careful", "compose_yml": SITE,
                                                               "risk_tier": 2})
    assert restricted.json()["risk_tier"] == 2
    for template in (made, restricted):
        prompt(carol, "DELETE", f"/app_templates/{template.json()['id']}")


# ---- 2. connections that never send a whole request keep nobody out ----------------------------------------

def test_clients_that_send_nothing_keep_nobody_out(crowd):
    before = crowd.job.server_output()
    socks = []
    try:
        # Twice as many as the job keeps open: heads that never end, and bodies that never end.
        for n in range(2 * int(LIMITS["BRINDLEX_MAX_CONNECTIONS"])):
            sock = socket.create_connection(("127.0.0.1", crowd.port))
            sock.sendall(b"GET /deployments HTTP/1.1\r\nHost: x\r\n" if n % 2 else
                         b"POST /app_templates HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{")
            socks.append(sock)
        for _ in range(4):
            with crowd.fresh("carol") as carol:
                prompt(carol, "GET", "/deployments")
    finally:
        for sock in socks:
            sock.close()
    output = new_output(crowd.job, before)
    made_room = [line for line in output.splitlines() if "to make room" in line]
    assert 1 <= len(made_room) <= 2, output  # a line for the first, then a count every few seconds
    assert "Refused connection" not in output


# ---- 3. slow work has workers of its own kind, and one user a share of them -------------------------------

def test_slow_pulls_hold_only_their_share(crowd):
    admin, bob, carol = crowd["admin"], crowd["bob"], crowd["carol"]
    # Each image's pull never ends by itself: the pull's deadline ends it.
    slow = compose(("a", "hang/a:1"), ("b", "hang/b:1"), ("c", "hang/c:1"))
    slow_id = prompt(bob, "POST", "/app_templates", json={"name": "slow", "compose_yml": slow,
                                                          "visibility": "public"}).json()["id"]
    site = crowd.template_id("carol", "static-site")
    tool = prompt(carol, "POST", "/tool/deploy", json={"name": "probe", "image": "python:3.11-slim"}).json()
    ran = len(crowd.docker.runs())
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        started = time.monotonic()
        pulls = [pool.submit(user.post, f"/images/pull/{slow_id}") for user in (bob, admin)]
        while len(crowd.docker.runs()) < ran + 2:
            assert time.monotonic() - started < scaled(30), "the pulls never began"
            time.sleep(0.05)
        # Bob has his share running: his next pull waits a moment for it, then is answered 503; every
        # worker is taken: carol's pull too.
        assert at_once(lambda: refused(crowd, "bob", "POST", f"/images/pull/{slow_id}"),
                       lambda: refused(crowd, "carol", "POST", f"/images/pull/{site}")) == [
            "Too many image pulls at once: one user may have 1 running; try again later",
            "All 2 workers for image pulls are busy; try again later"]
        # What other kinds of work need is answered meanwhile.
        assert prompt(carol, "GET", f"/images/status/{site}").json()["image_status"] == {"nginx:1.27-alpine": False}
        assert prompt(carol, "GET", "/remote/templates/status").json()["new_template_names"] == ["markdown-wiki"]
        assert prompt(carol, "GET", f"/tool/deployment/{tool['id']}/health").json()["status"] == "unreachable"
        prompt(carol, "GET", "/app_templates")
        answers = [pull.result() for pull in pulls]
    took = time.monotonic() - started
    assert 7 < took < scaled(40), took
    for r in answers:
        assert r.status_code == 200, r.text
        assert [e["error"] for e in r.json()["results"]] == [
            "docker pull timed out: a pull may take 8 seconds in all"] + [
            "Not pulled: a pull may take 8 seconds in all"] * 2
    # The workers are free again.
    prompt(carol, "POST", f"/images/pull/{site}")
    prompt(carol, "DELETE", f"/tool/deployment/{tool['id']}")
    prompt(bob, "DELETE", f"/app_templates/{slow_id}")


# ---- 4. a remote index that does not answer is waited for once --------------------------------------------

def test_a_dead_remote_index_is_fetched_once_for_everybody(crowd):
    admin, bob, carol = crowd["admin"], crowd["bob"], crowd["carol"]
    index = crowd.index
    index.gate.clear()
    fetched = index.hits["/gate.json"]
    dead = "Cannot fetch remote index {}: no complete answer within 4 seconds".format(
        index.url("/gate.json"))
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            waiting = [pool.submit(user.get, "/remote/apps?force_refresh=true") for user in (admin, bob)]
            started = time.monotonic()
            while index.hits["/gate.json"] == fetched:
                assert time.monotonic() - started < scaled(30), "the index was never asked"
                time.sleep(0.02)
            # Bob has his share waiting for the index, and carol finds both workers waiting: each is
            # answered 503 after a moment, not when the fetch ends.
            assert at_once(lambda: refused(crowd, "bob", "GET", "/remote/apps"),
                           lambda: refused(crowd, "carol", "GET", "/tool/remote/tools?force_refresh=true")) == [
                "Too many remote index requests at once: one user may have 1 running; try again later",
                "All 2 workers for remote index requests are busy; try again later"]
            for answer in waiting:
                r = answer.result()
                assert (r.status_code, r.json()) == (500, {"detail": dead})
        # One fetch for all who waited, and its failure stands for a while: nobody fetches anew.
        r = prompt(carol, "GET", "/tool/remote/tools?force_refresh=true", status=500)
        assert r.json() == {"detail": dead}
        assert index.hits["/gate.json"] == fetched + 1
    finally:
        index.gate.set()
    time.sleep(float(LIMITS["BRINDLEX_REMOTE_FAILURE_TTL"]) + 0.5)
    assert [t["name"] for t in prompt(carol, "GET", "/remote/apps?force_refresh=true").json()] == [
        "static-site", "markdown-wiki"]
    status = prompt(carol, "GET", "/remote/templates/status").json()
    assert status["cache_status"]["index_url"] == index.url("/gate.json")


# ---- 5. what one user keeps is bounded ----------------------------------------------------------------------

def test_what_one_user_keeps_is_bounded(crowd):
    carol = crowd["carol"]
    kept = [prompt(carol, "POST", "/app_templates", json={"name": f"mine-{n}", "compose_yml": SITE}).json()
            for n in range(3)]
    r = prompt(carol, "POST", "/app_templates", status=400, json={"name": "mine-3", "compose_yml": SITE})
    assert r.json() == {"detail": "You keep 3 templates, the most one user may keep (3); delete one first"}
    prompt(carol, "DELETE", f"/app_templates/{kept[0]['id']}")
    big = {"name": "big", "compose_yml": SITE, "env_defaults": {f"K{n}": "v" * 4000 for n in range(8)}}
    r = prompt(carol, "POST", "/app_templates", status=400, json=big)
    assert r.json()["detail"].endswith("bytes as JSON, larger than 30000"), r.text
    kept[0] = prompt(carol, "POST", "/app_templates", json={"name": "mine-3", "compose_yml": SITE}).json()

    deployments = [prompt(carol, "POST", "/deploy_app", json={"name": f"web-{n}"}).json() for n in range(2)]
    r = prompt(carol, "POST", "/deploy_app", status=500, json={"name": "web-2"})
    assert r.json() == {"detail": "You keep 2 deployments, the most one user may keep (2); stop one, and the "
                                  "oldest stopped one makes room for the next"}
    bobs = prompt(crowd["bob"], "POST", "/deploy_app", json={"name": "bobs-web"}).json()  # his own share
    prompt(carol, "DELETE", f"/deployment/{deployments[0]['id']}")
    stopped, deployments[0] = deployments[0], prompt(carol, "POST", "/deploy_app", json={"name": "web-2"}).json()
    # The stopped one made room.
    prompt(carol, "GET", f"/deployment/{stopped['id']}", status=404)

    tools = [prompt(carol, "POST", "/tool/deploy", json={"name": f"t{n}", "image": "x:1"}).json() for n in range(2)]
    r = prompt(carol, "POST", "/tool/deploy", status=500, json={"name": "t2", "image": "x:1"})
    assert r.json() == {"detail": "Failed to deploy Tool server: You keep 2 tool deployments, the most one user "
                                  "may keep (2); stop one first"}
    for tool in tools:
        prompt(carol, "DELETE", f"/tool/deployment/{tool['id']}")
    # Nothing kept for the module's other cases.
    prompt(crowd["bob"], "DELETE", f"/deployment/{bobs['id']}")
    for deployment in deployments:
        prompt(carol, "DELETE", f"/deployment/{deployment['id']}")
    for template in kept:
        prompt(carol, "DELETE", f"/app_templates/{template['id']}")
