"""test_main_job_sharing.py: the main job shared by two signed-in users ("admin" and "bob"): private
templates stay private, secrets are never answered, provenance is the server's, and every request is
bounded in size."""
import json
import logging
import os
import stat
import uuid

import pytest
from fastapi.testclient import TestClient

from brindlex import server
from brindlex.services.auth.api import user_for
from support.main_job import IndexServer

COMPOSE = "services:\n  web:\n    image: nginx:1.27-alpine\n"
JSON = {"Content-Type": "application/json"}


class Signed:
    """The app's client, signed in as one user."""

    def __init__(self, client, username, password):
        self.client, self.username = client, username
        r = client.post("/auth/token", json={"username": username, "password": password})
        assert r.status_code == 200, r.text
        self.headers = {"Authorization": "Bearer " + r.json()["access_token"]}

    def request(self, method, path, **kwargs):
        return self.client.request(method, path, headers={**self.headers, **kwargs.pop("headers", {})}, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def template(self, name):
        """The one template of that name this user sees."""
        [found] = [t for t in self.get("/app_templates").json() if t["name"] == name]
        return found


@pytest.fixture
def users(main_job_env, monkeypatch, tmp_path):
    """admin and bob, signed in to one main job; a docker client that pulls anything is on the PATH."""
    monkeypatch.setenv("BRINDLEX_USERS", "admin:admin,bob:bobpw")
    monkeypatch.setenv("BRINDLEX_RUNTIME_CONFIG_DB", str(tmp_path / "runtime.db"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    docker = bin_dir / "docker"
    docker.write_text("#!/bin/sh\necho \"$2: Pulled\"\n")
    docker.chmod(docker.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    with TestClient(server.create_app()) as client:
        yield Signed(client, "admin", "admin"), Signed(client, "bob", "bobpw")


def listings(user):
    """What every listing serves to `user`; each answers 200."""
    answers = {}
    for path in ("/deployments", "/app_templates", "/instances", "/tool/deployments", "/tool/templates"):
        r = user.get(path)
        assert r.status_code == 200, (path, r.text)
        answers[path] = r.json()
    return answers


# ---- templates: private ones exist only for their owner --------------------------------------------------

# What a user may ask of a template by its id; "{id}" is the template's.
BY_ID = [
    ("GET", "/app_templates/{id}", None),
    ("PUT", "/app_templates/{id}", None),
    ("DELETE", "/app_templates/{id}", None),
    ("GET", "/images/status/{id}", None),
    ("POST", "/images/pull/{id}", None),
    ("POST", "/deploy_app", {"name": "from-it", "template_id": "{id}"}),
]


@pytest.mark.parametrize("method, path, body", BY_ID, ids=[f"{m} {p}" for m, p, _ in BY_ID])
def test_a_private_template_is_nobody_elses(users, method, path, body):
    admin, bob = users
    # A name the remote index offers too, so that its owner's update has something to bring.
    own = admin.post("/app_templates", json={"name": "markdown-wiki", "compose_yml": COMPOSE,
                                             "env_defaults": {"ADMIN_TOKEN": "s3cret"}}).json()
    assert own["visibility"] == "private"
    missing = str(uuid.uuid4())

    def ask(user, template_id):
        payload = None if body is None else json.loads(json.dumps(body).replace("{id}", template_id))
        r = user.request(method, path.replace("{id}", template_id), json=payload)
        return r.status_code, r.text.replace(template_id, "<id>")

    # To bob it is as if it did not exist: the same answer as for an id nobody has.
    assert ask(bob, own["id"]) == ask(bob, missing)
    assert own["id"] not in json.dumps(listings(bob))
    # Its owner still has it.
    status, text = ask(admin, own["id"])
    assert status == 200, text
    assert ("markdown-wiki" in json.dumps(listings(admin)["/app_templates"])) == (method != "DELETE")


# (who acts, on which template, how) -> status: public templates are read by all, changed by their
# owner or an admin.
CHANGES = [
    ("bob", "kv-store", "GET", 200), ("bob", "kv-store", "PUT", 403), ("bob", "kv-store", "DELETE", 403),
    ("admin", "kv-store", "DELETE", 200),
    ("admin", "bobs-public", "GET", 200), ("bob", "bobs-public", "DELETE", 200),
    ("admin", "bobs-public", "DELETE", 200),
]


@pytest.mark.parametrize("who, name, method, status", CHANGES, ids=[f"{w}-{m}-{n}" for w, n, m, _ in CHANGES])
def test_public_templates_are_read_by_all_and_changed_by_their_owner(users, who, name, method, status):
    admin, bob = users
    bob.post("/app_templates", json={"name": "bobs-public", "compose_yml": COMPOSE, "visibility": "public"})
    actor = {"admin": admin, "bob": bob}[who]
    tid = bob.template(name)["id"]
    r = actor.request(method, f"/app_templates/{tid}")
    assert r.status_code == status, r.text
    if status == 403:
        assert r.json() == {"detail": "Only the template's owner may change it"}
        assert bob.template(name)["id"] == tid


def test_templates_the_catalogue_import_made_are_its_callers(users):
    admin, bob = users
    kv = admin.template("kv-store")["id"]
    assert admin.request("DELETE", f"/app_templates/{kv}").status_code == 200
    assert admin.post("/orchel/import").json()["imported_count"] == 1
    kv = admin.template("kv-store")
    assert (kv["owner_id"], kv["source_type"]) == (str(user_for("admin").id), "brindlex")
    assert bob.request("DELETE", f"/app_templates/{kv['id']}").status_code == 403


def test_users_name_their_own_templates_apart(users):
    admin, bob = users
    for user in (admin, bob):
        r = user.post("/app_templates", json={"name": "hello", "compose_yml": COMPOSE})
        assert r.status_code == 200, r.text
    r = bob.post("/app_templates", json={"name": "hello", "compose_yml": COMPOSE})
    assert (r.status_code, r.json()) == (400, {"detail": "A template named 'hello' already exists"})
    assert admin.template("hello")["owner_id"] != bob.template("hello")["owner_id"]


# ---- provenance: the server's, not the request's ------------------------------------------------------------

def test_a_created_template_is_the_users_own_whatever_the_body_says(users):
    admin, bob = users
    r = bob.post("/app_templates", json={"name": "official", "compose_yml": COMPOSE, "source_type": "brindlex",
                                         "verified": True, "visibility": "public",
                                         "owner_id": admin.template("kv-store")["id"]})
    assert r.status_code == 200, r.text
    seen = admin.template("official")
    assert (seen["source_type"], seen["verified"], seen["owner_id"]) == ("user", False, str(user_for("bob").id))


@pytest.mark.parametrize("name", ["notebook", "static-site", "tool-echo"])
def test_a_user_template_cannot_take_a_platform_name(users, name):
    admin, bob = users
    for user in (admin, bob):
        r = user.post("/app_templates", json={"name": name, "compose_yml": COMPOSE})
        assert (r.status_code, r.json()) == (400, {"detail": f"The name '{name}' belongs to a platform template"})


def test_a_deleted_catalogue_app_cannot_be_squatted(users):
    admin, bob = users
    notebook = admin.template("notebook")["id"]
    assert bob.request("DELETE", f"/app_templates/{notebook}").status_code == 403
    assert admin.request("DELETE", f"/app_templates/{notebook}").status_code == 200
    assert bob.post("/app_templates", json={"name": "notebook", "compose_yml": COMPOSE}).status_code == 400
    assert bob.get("/orchel/status").json()["missing_apps"] == ["notebook"]
    assert bob.post("/orchel/import").json()["imported_count"] == 1
    restored = admin.template("notebook")
    assert (restored["source_type"], restored["verified"]) == ("brindlex", False)
    assert "python:3.11-slim" in restored["compose_yml"]
    assert bob.get("/orchel/status").json()["missing_apps"] == []


def test_a_user_template_does_not_block_a_remote_template_of_its_name(users):
    admin, bob = users
    # The index offers markdown-wiki; bob had one of his own first.
    assert bob.post("/app_templates", json={"name": "markdown-wiki", "compose_yml": COMPOSE}).status_code == 200
    assert "markdown-wiki" in bob.get("/remote/status").json()["missing_apps"]
    assert bob.get("/remote/templates/status").json()["new_template_names"] == ["markdown-wiki"]
    synced = admin.post("/remote/sync").json()
    assert (synced["success"], synced["imported"]) == (True, ["markdown-wiki"])
    assert admin.template("markdown-wiki")["source_type"] == "brindlex"
    assert sorted(t["source_type"] for t in bob.get("/app_templates").json() if t["name"] == "markdown-wiki") == [
        "brindlex", "user"]
    assert bob.get("/remote/templates/status").json()["new_templates_available"] == 0


# ---- secrets and what stays shared ------------------------------------------------------------------------

def test_deployment_secrets_are_never_answered_or_stored(users, tmp_path, caplog):
    admin, bob = users
    caplog.set_level(logging.DEBUG)
    r = admin.post("/deploy_app", json={"name": "web", "env_vars": {"API_KEY": "adm-key-123"}})
    assert r.status_code == 200 and r.json()["env_vars"] == {"API_KEY": "***"}, r.text
    did = r.json()["id"]
    for user in (admin, bob):
        assert [d["env_vars"] for d in user.get("/deployments").json()] == [{"API_KEY": "***"}]
        assert user.get(f"/deployment/{did}").json()["env_vars"] == {"API_KEY": "***"}
    assert b"adm-key-123" not in (tmp_path / "brindlex.db").read_bytes()
    assert "adm-key-123" not in caplog.text


def test_deployments_and_tool_servers_are_shared(users):
    admin, bob = users
    did = admin.post("/deploy_app", json={"name": "web"}).json()["id"]
    tool = admin.post("/tool/deploy", json={"name": "echo", "image": "python:3.11-slim"}).json()["id"]
    assert [d["id"] for d in bob.get("/deployments").json()] == [did]
    assert bob.request("DELETE", f"/deployment/{did}").json() is True
    assert bob.request("DELETE", f"/tool/deployment/{tool}").status_code == 200
    assert admin.get(f"/deployment/{did}/status").json() == "STOPPED"


# ---- sizes ------------------------------------------------------------------------------------------------

def test_a_body_over_the_limit_is_refused_before_it_is_read(users, monkeypatch):
    admin, bob = users
    monkeypatch.setenv("BRINDLEX_MAX_BODY_BYTES", "1000")
    body = json.dumps({"name": "x" * 2000, "compose_yml": COMPOSE})
    before = listings(admin)
    anonymous = admin.client

    def chunked():
        yield body[:500].encode()
        yield body[500:].encode()

    for send in (lambda: anonymous.post("/app_templates", content=body, headers=JSON),
                 lambda: admin.post("/app_templates", content=body, headers=JSON),
                 lambda: admin.post("/app_templates", content=chunked(), headers=JSON),
                 lambda: anonymous.post("/auth/token", content=body, headers=JSON)):
        r = send()
        assert (r.status_code, r.json()) == (413, {"detail": "Request body larger than 1000 bytes"})
        assert r.headers["connection"] == "close"
    assert listings(admin) == before
    assert admin.post("/app_templates", json={"name": "small", "compose_yml": COMPOSE}).status_code == 200


LONG = "x" * 5000
TOO_LARGE = [
    ("/app_templates", {"name": "n" * 129, "compose_yml": COMPOSE}, 400, "name: longer than 128 characters"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "description": LONG}, 400,
     "description: longer than 4096 characters"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "env_defaults": {"K": LONG}}, 400,
     "env_defaults.K: longer than 4096 characters"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "tags": ["t"] * 257}, 400,
     "tags: more than 256 entries"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE + "# " + "c" * 33000 + "\n"}, 400,
     "compose_yml: larger than 32768 bytes"),
    ("/app_templates", {"name": "t", "compose_yml": "services:\n" + "".join(
        f"  s{i}:\n    image: web:{i}\n" for i in range(33))}, 400,
     "compose_yml names 33 images; a template may name at most 32"),
    ("/deploy_app", {"name": "web", "env_vars": {"K": LONG}}, 500, "env_vars.K: longer than 4096 characters"),
    ("/deploy_app", {"name": "web", "env_vars": {"K" * 200: "v"}}, 500,
     "env_vars: a key longer than 128 characters"),
    ("/deploy_app", {"name": "n" * 129}, 500, "name: longer than 128 characters"),
    ("/tool/deploy", {"name": "t1", "image": "x:1", "capabilities": [LONG]}, 500,
     "Failed to deploy Tool server: capabilities[0]: longer than 4096 characters"),
    ("/tool/deploy", {"name": "t1", "image": LONG}, 500,
     "Failed to deploy Tool server: image: longer than 4096 characters"),
]


@pytest.mark.parametrize("path, body, status, detail", TOO_LARGE, ids=[
    "template-name", "description", "env-default", "tags", "compose-size", "compose-images", "deploy-env-value",
    "deploy-env-key", "deploy-name", "tool-capability", "tool-image"])
def test_values_beyond_the_limits_are_refused_and_nothing_is_stored(users, path, body, status, detail):
    admin, bob = users
    before = listings(bob)
    r = bob.post(path, json=body)
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert listings(bob) == before


@pytest.mark.parametrize("path, body", [
    ("/deploy_app", "[" + ", ".join(["1"] * 150000) + "]"),
    ("/app_templates", json.dumps({"name": "t", "compose_yml": COMPOSE, "tags": list(range(100000))})),
    ("/deploy_app", json.dumps({"name": ["w" * 900000]})),
], ids=["array-body", "many-errors", "long-echo"])
def test_a_validation_answer_is_small_whatever_it_refuses(users, path, body):
    admin, _ = users
    r = admin.post(path, content=body, headers=JSON)
    assert r.status_code == 422
    assert len(r.content) < 20000
    assert r.json()["detail"][0]["loc"][0] == "body"


# ---- compose documents: an image must be text --------------------------------------------------------------

NOT_TEXT = "is not text"
# The image as the compose document writes it, and what is wrong with it.
BAD_IMAGES = {"number": ("42", NOT_TEXT), "list": ("[a, b]", NOT_TEXT), "null": ("null", NOT_TEXT),
              "date": ("2024-01-02", NOT_TEXT), "nan": (".nan", NOT_TEXT), "binary": ("!!binary IC1o", NOT_TEXT),
              "bool": ("yes", NOT_TEXT), "mapping": ("{name: x}", NOT_TEXT),
              "nul": ('"nginx\\0:1"', "holds a control character"),
              "escape": ('"nginx:1\\e[2J"', "holds a control character"),
              "too-long": ("n" * 4097, "is longer than 4096 characters")}


@pytest.mark.parametrize("image, problem", BAD_IMAGES.values(), ids=list(BAD_IMAGES))
def test_an_image_the_docker_client_cannot_take_is_refused(users, image, problem, monkeypatch):
    admin, bob = users
    compose = f"services:\n  web:\n    image: {image}\n"
    detail = f"compose_yml: the image of service 'web' {problem}"
    r = bob.post("/app_templates", json={"name": "odd", "compose_yml": compose})
    assert (r.status_code, r.json()) == (400, {"detail": detail})
    # The same from the remote index: an update is refused, a sync stores nothing.
    index = IndexServer({"apps": [{"name": "static-site", "version": "9", "compose_yml": compose},
                                  {"name": "odd-remote", "compose_yml": compose}], "tools": []})
    try:
        monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", index.url())
        site = admin.template("static-site")
        r = admin.request("PUT", f"/app_templates/{site['id']}")
        assert (r.status_code, r.json()) == (400, {"detail": f"Remote template 'static-site' is invalid: {detail}"})
        assert admin.template("static-site") == site
        r = admin.post("/remote/sync")
        assert (r.status_code, r.json()) == (500, {"detail": f"Failed to import odd-remote: {detail}"})
        assert "odd-remote" not in json.dumps(listings(admin))
    finally:
        index.close()


# ---- the remote index: bounded in time, size and place -----------------------------------------------------

@pytest.fixture
def index():
    served = IndexServer(server.SAMPLE_REMOTE_INDEX)
    yield served
    served.close()


FETCH_FAILURES = [
    ("/drip.json", "no complete answer within 1 seconds"),
    ("/silent.json", "no complete answer within 1 seconds"),
    ("/huge.json", "larger than 4096 bytes"),
    ("/endless.json", "larger than 4096 bytes"),
    ("/incomplete.json", "IncompleteRead"),
    ("/away.json", "redirected to another host"),
    ("/nothing.json", "HTTP 404 Not Found"),
]


@pytest.mark.parametrize("path, reason", FETCH_FAILURES, ids=[p[1:-5] for p, _ in FETCH_FAILURES])
def test_a_remote_index_fetch_is_bounded(users, index, monkeypatch, path, reason):
    admin, _ = users
    monkeypatch.setenv("BRINDLEX_REMOTE_TIMEOUT", "1")
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_MAX_BYTES", "4096")
    url = index.url(path)
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", url)
    for method, route in (("GET", "/remote/apps?force_refresh=true"), ("POST", "/remote/sync"),
                          ("GET", "/tool/remote/tools?force_refresh=true")):
        r = admin.request(method, route)
        assert r.status_code == 500, r.text
        detail = r.json()["detail"]
        assert detail.startswith(f"Cannot fetch remote index {url}: ") and reason in detail, detail
    assert listings(admin)["/app_templates"]


def test_a_redirect_on_the_same_host_is_followed(users, index, monkeypatch):
    admin, _ = users
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", index.url("/here.json"))
    assert [a["name"] for a in admin.get("/remote/apps?force_refresh=true").json()] == [
        "static-site", "markdown-wiki"]


# ---- sign-in: failures are limited per user name and per client ---------------------------------------------

def token(client, username, password):
    return client.post("/auth/token", json={"username": username, "password": password})


@pytest.mark.parametrize("name", ["admin", "mallory"], ids=["known-user", "unknown-user"])
def test_failed_sign_ins_are_limited_per_user_name(users, name, monkeypatch):
    from brindlex.services.auth import api

    client = users[0].client
    for _ in range(5):
        assert token(client, name, "wrong").status_code == 401
    r = token(client, name, "admin")
    assert (r.status_code, r.json()) == (429, {"detail": "Too many failed sign-in attempts; try again later"})
    assert 1 <= int(r.headers["retry-after"]) <= 60
    assert token(client, "bob", "bobpw").status_code == 200  # another name is not held up
    # Once the window has moved on, the name may try again.
    now = api._clock()
    monkeypatch.setattr(api, "_clock", lambda: now + 61)
    assert token(client, "admin", "admin").status_code == 200


def test_failed_sign_ins_are_limited_per_client(users):
    client = users[0].client
    for n in range(20):
        assert token(client, f"guess{n}", "pw").status_code == 401
    assert token(client, "bob", "bobpw").status_code == 429


def test_a_flood_of_other_failures_never_frees_a_held_up_key():
    """Filling the table with junk names makes room among those that are not held up: a name at
    its limit keeps its wait, and a table of held-up names keeps no new one."""
    from brindlex.services.auth.api import _FailedSignIns

    table = _FailedSignIns(capacity=4)
    for _ in range(5):
        table.add("victim", 5, 60, 0.0)
    for n in range(100):
        table.add(f"junk{n}", 5, 60, 1.0)
    assert table.wait("victim", 5, 60, 2.0) == 58.0
    assert table.wait("junk99", 1, 60, 2.0) > 0 and table.wait("junk0", 1, 60, 2.0) == 0
    for key in ("a", "b", "c"):
        for _ in range(5):
            table.add(key, 5, 60, 3.0)
    table.add("late", 5, 60, 4.0)
    assert table.wait("late", 1, 60, 4.0) == 0  # not kept: every key in the table is held up
    assert table.wait("victim", 5, 60, 4.0) == 56.0
    # Once a window has moved on, its key makes room again.
    table.add("later", 5, 60, 61.0)
    assert table.wait("later", 1, 60, 61.0) > 0


def test_an_unknown_user_costs_what_a_wrong_password_costs(monkeypatch):
    from brindlex.services.auth import api

    monkeypatch.setenv("BRINDLEX_USERS", "admin:admin")
    work = []
    real_compare, real_sha = api.hmac.compare_digest, api.hashlib.sha256
    monkeypatch.setattr(api.hmac, "compare_digest", lambda a, b: work.append(("compare", len(a), len(b)))
                        or real_compare(a, b))
    monkeypatch.setattr(api.hashlib, "sha256", lambda data=b"": work.append(("digest",)) or real_sha(data))
    done = {}
    for name in ("admin", "mallory"):
        work.clear()
        assert api.authenticate_user(name, "wrong") is None
        done[name] = list(work)
    assert done["admin"] == done["mallory"] == [("digest",), ("digest",), ("compare", 32, 32)]
