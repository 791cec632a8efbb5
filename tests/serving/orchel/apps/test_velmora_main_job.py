"""test_velmora_main_job.py: the platform API as `python -m brindlex.server` serves it, sign-in included."""
import os
import pathlib
import uuid

import pytest

from brindlex import server
from brindlex.services.auth import api as auth
from support.main_job import main_job
from support.velmora import FakeDocker, TestClient


@pytest.fixture
def host_app(velmora, monkeypatch):
    from brindlex.serving.orchel.apps.apps import AppService
    from brindlex.serving.orchel.apps.templates import TemplateService

    monkeypatch.setattr(velmora, "app_service", AppService())
    monkeypatch.setattr(velmora, "template_service", TemplateService())
    with TestClient(server.create_app()) as c:
        yield c


def token(client, username="admin", password="admin"):
    r = client.post("/auth/token", json={"username": username, "password": password})
    return r


def api_routes(velmora):
    for router in (velmora.app_router, velmora.template_router):
        for route in router.routes:
            for method in route.methods:
                yield method, route.path.format(deployment_id=uuid.uuid4(), instance_id=uuid.uuid4(),
                                                template_id=uuid.uuid4())


def test_no_api_route_is_open(velmora, host_app):
    routes = list(api_routes(velmora))
    assert len(routes) == 21
    for method, path in routes:
        r = host_app.request(method, path, json={})
        assert (r.status_code, r.json(), r.headers.get("www-authenticate")) == (
            401, {"detail": "Not authenticated"}, "Bearer"), (method, path)
    assert host_app.get("/docs").status_code == 200
    assert "/deploy_app" in host_app.get("/openapi.json").json()["paths"]


@pytest.mark.parametrize("credentials, status", [
    (("admin", "admin"), 200), (("admin", "wrong"), 401), (("mallory", "admin"), 401),
], ids=["right", "wrong-password", "unknown-user"])
def test_sign_in(host_app, credentials, status):
    r = token(host_app, *credentials)
    assert r.status_code == status
    if status == 200:
        assert r.json()["token_type"] == "bearer"
        headers = {"Authorization": "Bearer " + r.json()["access_token"]}
        assert host_app.get("/deployments", headers=headers).json() == []


def test_configured_users(host_app, monkeypatch):
    monkeypatch.setenv("BRINDLEX_USERS", "bob:secret, carol:x")
    assert token(host_app, "bob", "secret").status_code == 200
    assert token(host_app, "admin", "admin").status_code == 401


def test_forged_and_expired_tokens_are_refused(host_app):
    user = auth.user_for("admin")
    good = auth.create_access_token(user)
    body, _, sig = good.partition(".")
    forged = auth.create_access_token(auth.user_for("admin")).replace(body, body[:-2] + "xx")
    for bad in (forged, body + "." + sig[::-1], auth.create_access_token(user, lifetime=-1), "garbage", ""):
        r = host_app.get("/deployments", headers={"Authorization": f"Bearer {bad}"})
        assert r.status_code == 401, bad
    assert auth.decode_token(good) == user


def test_the_owner_is_the_signed_in_user(host_app):
    headers = {"Authorization": "Bearer " + token(host_app).json()["access_token"]}
    r = host_app.post("/app_templates", headers=headers,
                      json={"name": "site", "compose_yml": "services: {}\n"})
    assert r.status_code == 200 and r.json()["owner_id"] == str(auth.user_for("admin").id)


# ---- seeding the template store from the catalogue -----------------------------------------------

SITE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


def test_bad_catalogue_entries_are_skipped_with_a_warning(brindlex_root, caplog):
    import json
    import logging

    from brindlex.serving.orchel.apps.templates import TemplateService

    folder = brindlex_root / "orchel" / "default"
    folder.mkdir(parents=True)
    (folder / "apps.json").write_text(json.dumps([
        {"name": "site", "compose_yml": SITE},
        {"name": "bad-compose", "compose_yml": "- not a mapping"},
        {"name": "no-compose"},
        {"name": "bad-tier", "risk_tier": 7, "compose_yml": SITE},
        {"name": "site", "compose_yml": SITE},
        {"compose_yml": SITE},
        {"name": "kv", "compose_yml": SITE, "risk_tier": 0},
    ]))
    caplog.set_level(logging.WARNING, logger="brindlex.server")
    assert server.seed_templates() == 2
    assert [t.name for t in TemplateService().list_templates()] == ["site", "kv"]
    warnings = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "brindlex.server"]
    assert [level for level, _ in warnings] == ["WARNING"] * 5
    expected = [
        "Skipping catalogue entry 'bad-compose': compose_yml must be a YAML mapping",
        "Skipping catalogue entry 'no-compose': 1 validation error for CreateAppTemplate\ncompose_yml",
        "Skipping catalogue entry 'bad-tier': 7 is not a valid RiskTier",
        "Skipping catalogue entry 'site': A template named 'site' already exists",
        "Skipping catalogue entry number 5: 1 validation error for CreateAppTemplate\nname",
    ]
    for (_, message), start in zip(warnings, expected):
        assert message.startswith(start), message
    # A store that holds templates already is left alone.
    assert server.seed_templates() == 0


# ---- the command itself, over real HTTP ---------------------------------------------------------

def test_the_main_job_serves_deploys_and_stops(tmp_path):
    with main_job(tmp_path) as c:
        templates = c.get("/app_templates").json()
        assert {t["name"] for t in templates} == {a["name"] for a in server.SAMPLE_ORCHEL_APPS}
        tid = templates[0]["id"]
        d = c.post("/deploy_app", json={"name": "smoke", "template_id": tid})
        assert d.status_code == 200 and d.json()["status"] == "RECORDED", d.text
        did = d.json()["id"]
        assert [x["id"] for x in c.get("/deployments").json()] == [did]
        deployment = c.get(f"/deployment/{did}").json()
        assert (deployment["name"], deployment["status"]) == ("smoke", "RECORDED")
        instances = c.get("/instances", params={"deployment_id": did}).json()
        assert [i["id"] for i in instances] == [i["id"] for i in deployment["instances"]] and len(instances) == 1
        assert c.get(f"/instance/{instances[0]['id']}").json()["deployment_id"] == did
        assert c.delete(f"/deployment/{did}").json() is True
        assert c.get(f"/deployment/{did}/status").json() == "STOPPED"
        assert c.get(f"/instance/{instances[0]['id']}").json()["status"] == "STOPPED"

        own = c.post("/app_templates", json={"name": "hello", "compose_yml": SITE})
        assert own.status_code == 200, own.text
        assert (own.json()["source_type"], own.json()["visibility"]) == ("user", "private")
        assert c.get(f"/app_templates/{own.json()['id']}").json()["name"] == "hello"
        # The template update reads the sample index the job serves itself.
        r = c.put(f"/app_templates/{next(t['id'] for t in templates if t['name'] == 'static-site')}")
        assert r.status_code == 200 and r.json()["template"]["version"] == "1.1.0", r.text
    assert (tmp_path / "data" / "brindlex.db").exists()
    assert (tmp_path / "orchel" / "default" / "apps.json").exists()


def test_the_main_job_imports_the_catalogue_and_syncs_the_remote_index(tmp_path):
    """The README's calls for the orchel catalogue and the remote index, in its order."""
    with main_job(tmp_path) as c:
        catalogue = c.get("/brindlex_orchel").json()
        assert [(a["name"], a["imported"]) for a in catalogue] == [
            (a["name"], True) for a in server.SAMPLE_ORCHEL_APPS]
        status = c.get("/orchel/status").json()
        assert (status["total_orchel_apps"], status["missing_apps"]) == (3, [])
        kv = next(t["id"] for t in c.get("/app_templates").json() if t["name"] == "kv-store")
        assert c.delete(f"/app_templates/{kv}").json()["success"] is True
        assert c.get("/orchel/status").json()["missing_apps"] == ["kv-store"]
        imported = c.post("/orchel/import").json()
        assert (imported["imported_count"], imported["success"], imported["total_apps"]) == (1, True, 3)
        assert imported["imported_templates"][0]["name"] == "kv-store"
        assert c.get("/orchel/status").json()["missing_count"] == 0

        assert c.get("/remote/status").json()["missing_apps"] == ["markdown-wiki"]
        compared = c.get("/remote/templates/status").json()
        assert compared["new_template_names"] == ["markdown-wiki"]
        assert [(u["name"], u["local_version"], u["remote_version"]) for u in compared["updateable_templates"]] == [
            ("static-site", "1.0.0", "1.1.0")]
        assert [a["name"] for a in c.get("/remote/apps", params={"force_refresh": "true"}).json()] == [
            "static-site", "markdown-wiki"]
        synced = c.post("/remote/sync").json()
        assert (synced["success"], synced["imported"]) == (True, ["markdown-wiki"])
        assert c.get("/remote/templates/status").json()["new_templates_available"] == 0


def test_the_main_job_checks_and_pulls_images_locally(tmp_path):
    """The README's image calls: Ray is not started, so the docker client on the job's PATH pulls."""
    docker = FakeDocker(tmp_path / "docker")
    fake_bin = docker.env["PATH"].split(os.pathsep)[0]
    program = pathlib.Path(fake_bin) / "docker"
    hidden = program.with_name("docker.hidden")
    # The fake client alone on the PATH: the machine may have a real one.
    with main_job(tmp_path / "root", dict(docker.env, PATH=fake_bin)) as c:
        site = next(t["id"] for t in c.get("/app_templates").json() if t["name"] == "static-site")
        status = c.get(f"/images/status/{site}").json()
        assert status["image_status"] == {"nginx:1.27-alpine": False}

        program.rename(hidden)  # no client on the PATH: the pull fails as a whole
        r = c.post(f"/images/pull/{site}")
        assert (r.status_code, r.json()) == (500, {"detail": "[Errno 2] No such file or directory: 'docker'"})
        hidden.rename(program)

        r = c.post(f"/images/pull/{site}")
        assert r.status_code == 200 and r.json()["all_successful"] is True, r.text
        assert c.get(f"/images/status/{site}").json()["all_images_pulled"] is True
    assert docker.runs() == [["pull", "nginx:1.27-alpine"]]


def test_a_slow_pull_or_index_holds_nobody_else_up(tmp_path):
    """Two users on the job: while admin's pull waits on the registry, and while the remote index takes
    its time, bob's requests are answered."""
    import threading

    import httpx

    from support.main_job import IndexServer

    docker = FakeDocker(tmp_path / "docker")
    fake_bin = docker.env["PATH"].split(os.pathsep)[0]
    index = IndexServer(server.SAMPLE_REMOTE_INDEX)
    env = dict(docker.env, PATH=f"{fake_bin}{os.pathsep}{os.environ['PATH']}", BRINDLEX_USERS="admin:admin,bob:bobpw",
               BRINDLEX_REMOTE_INDEX_URL=index.url("/gate.json"))
    try:
        with main_job(tmp_path / "root", env) as admin, httpx.Client(base_url=str(admin.base_url), timeout=30) as bob:
            r = bob.post("/auth/token", json={"username": "bob", "password": "bobpw"})
            bob.headers["Authorization"] = "Bearer " + r.json()["access_token"]
            slow = admin.post("/app_templates", json={"name": "slow-app", "compose_yml": (
                "services:\n  web:\n    image: slow/app:1\n")}).json()

            def in_background(method, path):
                answers = {}
                thread = threading.Thread(target=lambda: answers.setdefault("r", admin.request(method, path)))
                thread.start()
                return thread, answers

            pull, pulled = in_background("POST", f"/images/pull/{slow['id']}")
            while not docker.started():
                assert pull.is_alive(), pulled
                pull.join(0.01)
            assert bob.get("/deployments").status_code == 200
            assert [t["name"] for t in bob.get("/app_templates").json()] == [a["name"] for a in server.SAMPLE_ORCHEL_APPS]
            assert pull.is_alive()  # still pulling
            docker.release()
            pull.join(30)
            assert pulled["r"].status_code == 200 and pulled["r"].json()["all_successful"] is True

            fetch, fetched = in_background("GET", "/remote/apps?force_refresh=true")
            assert index.entered.wait(30)
            assert bob.get("/deployments").status_code == 200
            assert fetch.is_alive()  # still fetching
            index.gate.set()
            fetch.join(30)
            assert [a["name"] for a in fetched["r"].json()] == ["static-site", "markdown-wiki"]
    finally:
        index.close()
