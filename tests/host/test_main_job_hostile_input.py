"""test_main_job_hostile_input.py: the main job's application answers bad input with a clear error and
keeps serving what it stored."""
import contextlib
import json
import sqlite3
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from brindlex import server
from brindlex.services.auth import api as auth

JSON = {"Content-Type": "application/json"}
COMPOSE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


def nested(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = {"a": value}
    return value


def raw(document):
    """A JSON body as the wire carries it: lone surrogates as escapes, NaN and 1e400 as written."""
    return json.dumps(document).replace('"__NaN__"', "NaN").replace('"__1e400__"', "1e400")


def stored(api):
    """Everything the listings serve, each listing and each item read back with status 200."""
    answers = {}
    for path, item in (("/deployments", "/deployment/{}"), ("/app_templates", "/app_templates/{}"),
                       ("/instances", "/instance/{}"), ("/tool/deployments", "/tool/deployment/{}")):
        r = api.get(path)
        assert r.status_code == 200, (path, r.text)
        answers[path] = r.json()
        for entry in r.json():
            assert api.get(item.format(entry["id"])).status_code == 200
    return answers


# ---- records that could not be served are refused before anything is stored ---------------------

REFUSED = [
    ("/deploy_app", {"name": "web", "env_vars": {"K": "\udfff"}}, 500,
     "env_vars.K: holds a lone surrogate"),
    ("/deploy_app", {"name": "web", "env_vars": {"\ud800": "v"}}, 500,
     "env_vars.\\ud800: the key holds a lone surrogate"),
    ("/deploy_app", {"name": "web\udfff"}, 500, "name: holds a lone surrogate"),
    ("/deploy_app", {"name": "web", "serve_path": "/x\udc80"}, 500, "serve_path: holds a lone surrogate"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "env_defaults": {"K": "\udfff"}}, 400,
     "env_defaults.K: holds a lone surrogate"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "env_defaults": nested(256)}, 400,
     "env_defaults: nested 256 levels deep, too deep to be served"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "env_defaults": {"K": [1, "__NaN__"]}}, 400,
     "env_defaults.K[1]: nan is not a finite number"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "env_defaults": {"K": "__1e400__"}}, 400,
     "env_defaults.K: inf is not a finite number"),
    ("/app_templates", {"name": "t\udfff", "compose_yml": COMPOSE}, 400, "name: holds a lone surrogate"),
    ("/app_templates", {"name": "t", "compose_yml": COMPOSE, "tags": ["ok", "\udfff"]}, 400,
     "tags[1]: holds a lone surrogate"),
    ("/tool/deploy", {"name": "t1", "image": "x:1", "capabilities": ["ok", "\udfff"]}, 500,
     "Failed to deploy Tool server: capabilities[1]: holds a lone surrogate"),
    ("/tool/deploy", {"name": "t1", "image": "x:1", "env_vars": {"K\udfff": "v"}}, 500,
     "Failed to deploy Tool server: env_vars.K\\udfff: the key holds a lone surrogate"),
    ("/app_templates", {"name": "t", "compose_yml": "[" * 5000}, 400, "compose_yml is nested too deeply to read"),
    ("/app_templates", {"name": "t", "compose_yml": "a: " + "{" * 5000}, 400,
     "compose_yml is nested too deeply to read"),
]


@pytest.mark.parametrize("path, body, status, detail", REFUSED, ids=[
    "deploy-surrogate-value", "deploy-surrogate-key", "deploy-surrogate-name", "deploy-surrogate-path",
    "template-surrogate", "template-nested-256", "template-nan", "template-1e400", "template-surrogate-name",
    "template-surrogate-tag", "tool-surrogate-capability", "tool-surrogate-variable", "compose-deep-flow-list", "compose-deep-flow-mapping"])
def test_unservable_records_are_refused_and_listings_stay_up(api, path, body, status, detail):
    before = stored(api)
    r = api.post(path, content=raw(body), headers=JSON)
    assert (r.status_code, r.json()["detail"][:len(detail)]) == (status, detail)
    assert stored(api) == before


def test_deep_records_that_can_be_served_are_kept_whole(api):
    # As deep as the serialiser goes: 255 levels of mappings.
    body = {"name": "deep", "compose_yml": COMPOSE, "env_defaults": nested(255)}
    r = api.post("/app_templates", json=body)
    assert r.status_code == 200, r.text
    assert api.get(f"/app_templates/{r.json()['id']}").json()["env_defaults"] == body["env_defaults"]
    assert [t for t in stored(api)["/app_templates"] if t["name"] == "deep"][0]["env_defaults"] == body["env_defaults"]


@pytest.fixture
def remote_index(monkeypatch):
    """remote_index(apps): a remote template index serving `apps` as written, NaN included, the way a
    careless index would; its URL becomes the main job's."""
    servers = []

    def serve(apps):
        index, url = server.start_sample_index()
        index.RequestHandlerClass.body = raw({"apps": apps, "tools": []}).encode()
        servers.append(index)
        monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", url)
        return url

    yield serve
    for index in servers:
        index.shutdown()
        index.server_close()


@pytest.mark.parametrize("env_defaults, error", [
    ({"K": "\udfff"}, "apps[0].env_defaults.K: holds a lone surrogate"),
    ({"K": "__NaN__"}, "apps[0].env_defaults.K: nan is not a finite number"),
], ids=["surrogate", "nan"])
def test_a_remote_index_that_json_cannot_carry_is_refused(api, remote_index, env_defaults, error):
    url = remote_index([{"name": "static-site", "version": "9.9.9", "compose_yml": COMPOSE,
                         "env_defaults": env_defaults}])
    before = stored(api)
    tid = next(t["id"] for t in before["/app_templates"] if t["name"] == "static-site")
    for method, path in (("GET", "/remote/apps"), ("POST", "/remote/sync"), ("PUT", f"/app_templates/{tid}")):
        r = api.request(method, path)
        assert r.status_code == 500, (path, r.text)
        assert r.json()["detail"].startswith(f"Remote index {url} is not JSON: {error}"), (path, r.text)
    assert stored(api) == before


def test_remote_templates_too_deep_to_serve_are_not_stored(api, remote_index):
    remote_index([{"name": "static-site", "version": "9.9.9", "compose_yml": COMPOSE, "env_defaults": nested(300)},
                  {"name": "deep", "version": "1.0.0", "compose_yml": COMPOSE, "env_defaults": nested(300)},
                  {"name": "fine", "version": "1.0.0", "compose_yml": COMPOSE}])
    before = stored(api)
    tid = next(t["id"] for t in before["/app_templates"] if t["name"] == "static-site")
    r = api.put(f"/app_templates/{tid}")
    assert (r.status_code, r.json()["detail"]) == (
        400, "Remote template 'static-site' is invalid: env_defaults: nested 300 levels deep, too deep to be served")
    assert stored(api) == before
    r = api.post("/remote/sync")
    assert (r.status_code, r.json()["detail"]) == (
        500, "Failed to import deep: env_defaults: nested 300 levels deep, too deep to be served")
    names = [t["name"] for t in stored(api)["/app_templates"]]
    assert "fine" in names and "deep" not in names


# ---- bodies that fail validation: 422 with a detail that can be encoded --------------------------

DEEP_LIST = "[" * 900 + "]" * 900

INVALID = [
    ("/deploy_app", raw({"name": "web", "starting_copies": "__NaN__"}), ["body", "starting_copies"], "NaN"),
    ("/deploy_app", raw({"name": "web", "starting_copies": "__1e400__"}), ["body", "starting_copies"], "Infinity"),
    ("/deploy_app", '{"name": "web", "lb_port": -1e400}', ["body", "lb_port"], "-Infinity"),
    ("/deploy_app", raw({"name": "web", "min_copies": "\udfff"}), ["body", "min_copies"], "\\udfff"),
    ("/deploy_app", raw({"name": {"\udfff": 1}}), ["body", "name"], {"\\udfff": 1}),
    ("/app_templates", raw({"name": "t", "compose_yml": COMPOSE, "risk_tier": "__NaN__"}),
     ["body", "risk_tier"], "NaN"),
    ("/auth/token", raw({"username": "admin", "password": "__1e400__"}), ["body", "password"], "Infinity"),
]


@pytest.mark.parametrize("path, body, loc, echoed", INVALID, ids=[
    "nan", "1e400", "minus-1e400", "surrogate-text", "surrogate-key", "template-nan", "sign-in-1e400"])
def test_invalid_bodies_answer_422_naming_the_field(api, path, body, loc, echoed):
    before = stored(api)
    r = api.post(path, content=body, headers=JSON)
    assert r.status_code == 422, r.text
    error = r.json()["detail"][0]
    assert (error["loc"], error["input"]) == (loc, echoed)
    assert stored(api) == before


def test_deep_and_foreign_bodies_answer_4xx(api):
    before = stored(api)
    r = api.post("/deploy_app", content='{"name": ' + DEEP_LIST + "}", headers=JSON)
    assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body", "name"]
    assert json.dumps(r.json()["detail"][0]["input"]).count("[") <= 40  # cut short, not echoed whole
    deeper = "[" * 5000 + "]" * 5000
    r = api.post("/deploy_app", content=deeper, headers=JSON)
    try:
        json.loads(deeper)
    except RecursionError:  # this interpreter's parser stops short of it (3.13's does not)
        assert (r.status_code, r.json()) == (400, {"detail": "There was an error parsing the body"})
    else:
        assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body"]
        assert json.dumps(r.json()["detail"][0]["input"]).count("[") <= 40
    r = api.post("/deploy_app", content=b"\xff\xfe name", headers={"Content-Type": "text/plain"})
    assert r.status_code == 422 and r.json()["detail"][0]["input"] == "\\xff\\xfe name"
    assert stored(api) == before


# ---- sign-in: every malformed token and credential answers 401 -----------------------------------

@pytest.mark.parametrize("header", [
    b"Bearer \xe9t\xe9.sig", b"Bearer abc.\xff\xfe", b"Bearer \xc3\xa9.\xc3\xa9", b"Bearer " + b"\x80" * 64,
    b"Bearer .", b"Bearer a.b.c",
], ids=["latin1-body", "latin1-signature", "utf8-bytes", "high-bytes", "empty-parts", "three-parts"])
def test_malformed_tokens_answer_401(api, header):
    r = api.get("/deployments", headers={"Authorization": header})
    assert (r.status_code, r.json(), r.headers["www-authenticate"]) == (
        401, {"detail": "Not authenticated"}, "Bearer")


def test_tokens_that_are_not_text_of_utf8_are_refused(tmp_path, monkeypatch):
    # Without a configured key, tokens are signed with the key of the installation's root.
    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path))
    good = auth.create_access_token(auth.user_for("admin"))
    body, _, sig = good.partition(".")
    for bad in (body + ".\udfff", "\udfff." + sig, body + "." + sig + "\u00e9"):
        assert auth.decode_token(bad) is None
    assert auth.decode_token(good) == auth.user_for("admin")


@pytest.mark.parametrize("credentials", [
    {"username": "admin", "password": "\udfff"}, {"username": "\udfff", "password": "admin"},
    {"username": "admin", "password": "adm\u00efn"}, {"username": "admin", "password": ""},
], ids=["surrogate-password", "surrogate-user", "non-ascii-password", "empty-password"])
def test_credentials_that_cannot_match_answer_401(api, credentials):
    r = api.post("/auth/token", content=raw(credentials), headers=JSON)
    assert (r.status_code, r.json()) == (401, {"detail": "Incorrect username or password"})


def test_non_ascii_passwords_and_keys_sign_in(api, monkeypatch):
    monkeypatch.setenv("BRINDLEX_USERS", "j\u00fcrgen:p\u00e4ss\u00f6rd")
    monkeypatch.setenv("BRINDLEX_SECRET_KEY", "schl\u00fcssel")
    r = api.post("/auth/token", json={"username": "j\u00fcrgen", "password": "p\u00e4ss\u00f6rd"})
    assert r.status_code == 200, r.text
    headers = {"Authorization": "Bearer " + r.json()["access_token"]}
    assert api.get("/deployments", headers=headers).status_code == 200


# ---- timestamps: UTC with their offset, old rows included -----------------------------------------

def aware(text):
    value = datetime.fromisoformat(text.replace("Z", "+00:00"))
    assert value.utcoffset() == timedelta(0), text
    return value


def test_timestamps_are_served_in_utc_with_their_offset(api):
    start = datetime.now(timezone.utc)
    t = api.post("/app_templates", json={"name": "t", "compose_yml": COMPOSE}).json()
    d = api.post("/deploy_app", json={"name": "web", "template_id": t["id"], "starting_copies": 2}).json()
    stamps = [t["created_at"], d["requested_at"], d["deployed_at"], d["created_at"],
              *(i["deployed_at"] for i in d["instances"])]
    for text in stamps:
        assert start - timedelta(seconds=1) <= aware(text) <= datetime.now(timezone.utc), text
    assert api.delete(f"/deployment/{d['id']}").json() is True
    listed = stored(api)
    assert aware(listed["/deployments"][0]["created_at"]) == aware(d["created_at"])
    for item in listed["/app_templates"] + listed["/instances"]:
        aware(item.get("created_at") or item["deployed_at"])


def test_rows_stored_with_naive_timestamps_still_load(api, tmp_path):
    t = api.post("/app_templates", json={"name": "old", "compose_yml": COMPOSE}).json()
    d = api.post("/deploy_app", json={"name": "old", "template_id": t["id"]}).json()
    # What the stand-ins wrote before timestamps carried their zone: naive UTC.
    with contextlib.closing(sqlite3.connect(tmp_path / "brindlex.db")) as db, db:
        db.execute("UPDATE app_templates SET created_at = '2025-01-02 03:04:05.000000' WHERE name = 'old'")
        db.execute("UPDATE app_deployments SET created_at = '2025-01-02 03:04:06', requested_at = "
                   "'2025-01-02 03:04:06.500000' WHERE name = 'old'")
    assert api.get(f"/app_templates/{t['id']}").json()["created_at"] == "2025-01-02T03:04:05Z"
    got = api.get(f"/deployment/{d['id']}").json()
    assert (got["created_at"], got["requested_at"]) == ("2025-01-02T03:04:06Z", "2025-01-02T03:04:06.500000Z")
    # Old rows sort with the new ones by the instant they name.
    assert stored(api)["/app_templates"][0]["name"] == "old"


@pytest.mark.postgres
def test_timestamps_round_trip_on_postgresql(postgres_url):
    import sqlalchemy as sa

    from brindlex.serving.orchel.apps.templates import TemplateService
    from brindlex.serving.schemas.templates import CreateAppTemplate

    service = TemplateService(postgres_url)
    created = service.create_template(CreateAppTemplate(name=f"utc-{uuid.uuid4().hex}", compose_yml=COMPOSE))
    try:
        assert created.created_at.utcoffset() == timedelta(0)
        assert service.get_template(created.id).created_at == created.created_at
        engine = sa.create_engine(postgres_url)
        with engine.begin() as conn:  # a row as the stand-ins wrote it before: naive UTC
            conn.execute(sa.text("UPDATE app_templates SET created_at = '2025-01-02 03:04:05' WHERE id = :id"),
                         {"id": created.id})
        engine.dispose()
        assert service.get_template(created.id).created_at == datetime(2025, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    finally:
        service.delete_template(created.id)
