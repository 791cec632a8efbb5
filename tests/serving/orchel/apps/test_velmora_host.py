"""test_velmora_host.py: the host stand-ins the app API runs on, alone and behind the module's routes."""
import asyncio
import http.server
import json
import threading
import uuid

import pytest

from brindlex.serving.orchel.apps.apps import AppService
from brindlex.serving.orchel.apps.templates import ActiveDeploymentError, TemplateService
from brindlex.serving.orchel.remote_template_service import (
    RemoteIndexError,
    RemoteTemplateService,
    get_remote_template_service,
)
from brindlex.serving.schemas.templates import (
    AppTemplate,
    CreateAppTemplate,
    RiskTier,
    TemplateSource,
    TemplateVisibility,
)
from brindlex.util import orchel
from support.velmora import USER_ID, TestClient, build_app

COMPOSE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


class Index:
    """A remote template index served on 127.0.0.1, with a count of the fetches."""

    def __init__(self):
        self.document = {"apps": [], "tools": []}
        self.hits = 0
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                index.hits += 1
                body = (index.document if isinstance(index.document, bytes)
                        else json.dumps(index.document).encode())
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/index.json"
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()


@pytest.fixture
def index(monkeypatch):
    idx = Index()
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", idx.url)
    yield idx
    idx.server.shutdown()
    idx.server.server_close()


@pytest.fixture
def templates():
    return TemplateService()


@pytest.fixture
def apps():
    return AppService()


def new_template(service, name="site", **extra):
    return service.create_template(CreateAppTemplate(name=name, compose_yml=COMPOSE, **extra))


def deploy(apps, name="web", **fields):
    from brindlex.serving.schemas.serving import CreateAppDeployment

    return asyncio.run(apps.create_deployment(CreateAppDeployment(name=name, **fields)))


# ---- template records -------------------------------------------------------------------------

def test_enumerations_answer_values_and_names():
    assert TemplateSource("brindlex") is TemplateSource.BRINDLEX is TemplateSource.brindlex
    assert TemplateSource.brindlex.name == "BRINDLEX"
    assert TemplateVisibility("public") is TemplateVisibility.public
    assert [RiskTier(v) for v in (0, 1, 2)] == [RiskTier.trusted, RiskTier.guided, RiskTier.restricted]
    assert RiskTier(1) is RiskTier.guided
    for enum, bad in ((RiskTier, 3), (TemplateSource, "BRINDLEX"), (TemplateVisibility, "open")):
        with pytest.raises(ValueError):
            enum(bad)


def test_create_template_record_takes_the_import_keywords():
    keywords = dict(
        name="a", compose_yml=COMPOSE, env_defaults={}, source_type=TemplateSource.brindlex,
        visibility=TemplateVisibility.public, risk_tier=RiskTier(2), version="1.0.0",
        validate_containers=False, owner_id=USER_ID, preview_image=None, description=None, category=None,
        tags=None, author=None, license=None, homepage=None, image=None, capabilities=None,
        required_env_vars=None, preferred_model_type="any", fail_if_model_type_unavailable=False,
        preferred_model_name=None, fail_if_model_name_unavailable=False)
    assert len(keywords) == 23
    req = CreateAppTemplate(**keywords, verified=True)
    req.owner_id = uuid.UUID(int=7)
    assert (req.owner_id, req.verified, req.source_type.name) == (uuid.UUID(int=7), True, "BRINDLEX")


def test_app_template_dict_is_model_dump_without_a_warning(recwarn, templates):
    t = new_template(templates)
    assert isinstance(t, AppTemplate)
    assert t.dict() == t.model_dump() and t.dict() is not t.dict()
    assert not [w for w in recwarn if issubclass(w.category, DeprecationWarning)]


# ---- template service ---------------------------------------------------------------------------

def test_templates_round_trip(templates):
    a = new_template(templates, "a", owner_id=USER_ID, tags=["x"], risk_tier=RiskTier.restricted)
    b = new_template(templates, "b", env_defaults={"_tool_image": "img", "K": "v"})
    assert [t.name for t in templates.list_templates()] == ["a", "b"]
    assert TemplateService().get_template(a.id) == a  # every service object shares the store
    assert templates.get_template(str(b.id)).env_defaults == {"_tool_image": "img", "K": "v"}
    assert (a.owner_id, a.tags, a.risk_tier) == (USER_ID, ["x"], RiskTier.restricted)
    assert templates.get_template(uuid.uuid4()) is None
    assert templates.get_template("not-a-uuid") is None


@pytest.mark.parametrize("fields, message", [
    ({"name": "  "}, "Template name must not be empty"),
    ({"compose_yml": "services: [1, 2"}, "compose_yml is not valid YAML"),
    ({"compose_yml": "- a\n- b\n"}, "compose_yml must be a YAML mapping"),
    ({"compose_yml": "services:\n  web: null\n"}, "'services' must map service names to mappings"),
    ({"name": "site"}, "A template named 'site' already exists"),
], ids=["empty-name", "bad-yaml", "not-a-mapping", "null-service", "duplicate"])
def test_create_template_refusals_are_value_errors(templates, fields, message):
    new_template(templates, "site")
    with pytest.raises(ValueError, match=message):
        templates.create_template(CreateAppTemplate(**{"name": "other", "compose_yml": COMPOSE, **fields}))
    assert [t.name for t in templates.list_templates()] == ["site"]


def test_delete_template(templates):
    t = new_template(templates)
    assert templates.delete_template(t.id) == {"success": True, "message": "Template 'site' deleted"}
    result = templates.delete_template(t.id)
    assert result["success"] is False and "not found" in result["error"].lower()
    assert templates.list_templates() == []


@pytest.mark.parametrize("operation", ["update_template", "delete_template"])
def test_templates_in_use_cannot_change(templates, apps, index, operation):
    t = new_template(templates)
    d = deploy(apps, "web", template_id=t.id)
    with pytest.raises(ActiveDeploymentError) as e:
        getattr(templates, operation)(t.id)
    assert e.value.active_deployments == [{"id": str(d.id), "name": "web", "status": "RECORDED"}]
    assert asyncio.run(apps.stop_deployment(d.id)) is True
    index.document = {"apps": [{"name": "site", "version": "1.0.0", "compose_yml": COMPOSE}]}
    assert getattr(templates, operation)(t.id)["success"] is True


def test_update_template_from_the_remote_index(templates, index):
    t = new_template(templates, "site", description="old")
    index.document = {"apps": [{"name": "site", "version": "2.0.0", "description": "new",
                                "compose_yml": COMPOSE + "  db:\n    image: redis\n", "owner_id": "x"}]}
    result = templates.update_template(t.id)
    assert (result["success"], result["updated"], result["previous_version"]) == (True, True, "1.0.0")
    stored = templates.get_template(t.id)
    assert (stored.version, stored.description, stored.owner_id) == ("2.0.0", "new", None)
    assert stored.updated_at is not None and "redis" in stored.compose_yml
    assert templates.update_template(t.id)["updated"] is False


def test_the_index_cannot_mark_a_template_verified(templates, index):
    t = new_template(templates, "site", source_type=TemplateSource.BRINDLEX)
    index.document = {"apps": [{"name": "site", "version": "2.0.0", "compose_yml": COMPOSE, "verified": True},
                               {"name": "wiki", "compose_yml": COMPOSE, "verified": True}]}
    result = templates.update_template(t.id)
    assert (result["success"], result["template"]["version"], result["template"]["verified"]) == (
        True, "2.0.0", False)
    assert templates.import_new_remote_templates(template_type="apps")["imported"] == ["wiki"]
    assert [(x.name, x.verified) for x in templates.list_templates()] == [("site", False), ("wiki", False)]


@pytest.mark.parametrize("document, error", [
    ({"apps": []}, "Template 'site' is not in the remote index"),
    ({"apps": [{"name": "site", "compose_yml": "- no"}]}, "Remote template 'site' is invalid"),
    ({"apps": [{"name": "site", "version": None}]}, "Remote template 'site' is invalid: version"),
], ids=["not-in-index", "bad-compose", "bad-version"])
def test_update_template_failures_are_reported(templates, index, document, error):
    t = new_template(templates)
    index.document = document
    result = templates.update_template(t.id)
    assert result["success"] is False and result["error"].startswith(error)
    assert templates.get_template(t.id).version == "1.0.0"


def test_import_new_remote_templates(templates, index):
    new_template(templates, "site", source_type=TemplateSource.BRINDLEX)
    index.document = {
        "apps": [{"name": "site", "version": "9"}, {"name": "wiki", "version": "0.3.0", "compose_yml": COMPOSE},
                 {"name": "broken"}, {"version": "1"}],
        "tools": [{"name": "tool-echo", "compose_yml": COMPOSE}],
    }
    result = templates.import_new_remote_templates(template_type="apps", owner_id=USER_ID)
    assert (result["success"], result["imported"], result["skipped"]) == (False, ["wiki"], ["site", None])
    assert result["errors"] == [result["error"]] and result["error"].startswith("Failed to import broken: ")
    wiki = next(t for t in templates.list_templates() if t.name == "wiki")
    assert (wiki.source_type, wiki.visibility, wiki.owner_id, wiki.version) == (
        TemplateSource.BRINDLEX, TemplateVisibility.public, USER_ID, "0.3.0")
    tools = templates.import_new_remote_templates(template_type="tools", owner_id=USER_ID)
    assert (tools["success"], tools["imported"]) == (True, ["tool-echo"])


def test_import_reports_an_unreachable_index(templates, monkeypatch):
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", "http://127.0.0.1:9/index.json")
    result = templates.import_new_remote_templates(template_type="apps", owner_id=None)
    assert result["success"] is False and "Cannot fetch remote index" in result["error"]
    assert templates.import_new_remote_templates(template_type="models")["success"] is False


def write_catalogue(root, apps):
    folder = root / "orchel" / "default"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "apps.json").write_text(json.dumps(apps))


def test_orchel_catalogue_helpers(brindlex_root, templates):
    assert orchel.get_orchel_apps_path() == str(brindlex_root / "orchel" / "default" / "apps.json")
    assert (orchel.is_orchel_available(), orchel.get_orchel_app_names()) == (False, [])
    assert templates.list_brindlex_app_orchel() == []
    write_catalogue(brindlex_root, {"apps": [{"name": "site", "compose_yml": COMPOSE}, {"name": "kv"},
                                             {"description": "nameless"}]})
    assert orchel.is_orchel_available() and orchel.get_orchel_app_names() == ["site", "kv"]
    new_template(templates, "kv")  # a user's own is not the catalogue's app
    new_template(templates, "site", source_type=TemplateSource.BRINDLEX)
    assert [(e.get("name"), e["imported"]) for e in templates.list_brindlex_app_orchel()] == [
        ("site", True), ("kv", False), (None, False)]


@pytest.mark.parametrize("content, message", [
    ('"text"', "holds no list of entries"), ('[1]', "entry 0 is not a mapping"), ("{", "Expecting"),
], ids=["not-a-list", "not-mappings", "not-json"])
def test_a_broken_catalogue_is_an_error(brindlex_root, content, message):
    write_catalogue(brindlex_root, [])
    (brindlex_root / "orchel" / "default" / "apps.json").write_text(content)
    with pytest.raises(ValueError, match=message):
        orchel.load_orchel_apps(orchel.get_orchel_apps_path())


# ---- remote template service --------------------------------------------------------------------

def test_remote_index_is_cached_per_kind(index):
    index.document = {"apps": [{"name": "a"}], "tools": [{"name": "tool-b"}]}
    remote = RemoteTemplateService(index_url=index.url, ttl=60)
    assert remote.get_cache_status()["apps"] == {"cached": False, "count": None, "age_seconds": None}
    apps = remote.get_remote_apps()
    apps.append({"name": "mutated"})
    assert (remote.get_remote_apps(), remote.get_remote_tools(), index.hits) == (
        [{"name": "a"}], [{"name": "tool-b"}], 1)
    index.document = {"apps": [{"name": "a2"}], "tools": []}
    remote.clear_cache("apps")
    status = remote.get_cache_status()
    assert (status["apps"]["cached"], status["tools"]["cached"], status["index_url"]) == (False, True, index.url)
    assert remote.get_remote_apps() == [{"name": "a2"}] and index.hits == 2
    with pytest.raises(ValueError):
        remote.clear_cache("models")


def test_remote_index_expires(index):
    remote = RemoteTemplateService(index_url=index.url, ttl=0)
    remote.get_remote_apps()
    remote.get_remote_apps()
    assert index.hits == 2


@pytest.mark.parametrize("document, message", [
    (b"not json", "is not JSON"), (b"[]", "is not a JSON object"),
    ({"apps": {"name": "a"}}, "'apps' is not a list of objects"),
], ids=["not-json", "not-object", "apps-not-list"])
def test_remote_index_errors(index, document, message):
    index.document = document
    with pytest.raises(RemoteIndexError, match=message):
        RemoteTemplateService(index_url=index.url).get_remote_apps()


def test_remote_index_must_be_http():
    with pytest.raises(RemoteIndexError, match="must be http or https"):
        RemoteTemplateService(index_url="file:///etc/passwd").get_remote_apps()


def test_the_remote_service_follows_the_setting(index, monkeypatch):
    first = get_remote_template_service()
    assert first is get_remote_template_service() and first.index_url == index.url
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", index.url + "?v=2")
    assert get_remote_template_service().index_url == index.url + "?v=2"


# ---- app service --------------------------------------------------------------------------------

def test_deployments_are_records(apps, templates):
    t = new_template(templates)
    d = deploy(apps, "web", template_id=t.id, starting_copies=2, env_vars={"A": "1"})
    assert (d.status, d.compose_yml, d.env_vars, len(d.instances)) == ("RECORDED", COMPOSE, {"A": "***"}, 2)
    other = deploy(apps, "db", starting_copies=0)
    assert [x.name for x in apps.list_deployments()] == ["web", "db"]
    assert apps.get_deployment(d.id) == d and apps.get_deployment(uuid.uuid4()) is None
    assert [i.id for i in apps.list_instances(d.id)] == [i.id for i in d.instances]
    assert apps.list_instances(other.id) == [] and len(apps.list_instances(None)) == 2
    assert apps.get_instance(d.instances[0].id) == d.instances[0]
    assert apps.get_instance(uuid.uuid4()) is None
    assert asyncio.run(apps.stop_deployment(d.id)) is True
    assert asyncio.run(apps.stop_deployment(d.id)) is True
    assert asyncio.run(apps.stop_deployment(uuid.uuid4())) is False
    assert apps.get_deployment(d.id).status == "STOPPED"
    assert {i.status for i in apps.list_instances(d.id)} == {"STOPPED"}
    deploy(apps, "web")  # the name is free again once stopped


@pytest.mark.parametrize("fields, message", [
    ({"template_id": uuid.UUID(int=1)}, "Template 00000000-0000-0000-0000-000000000001 not found"),
    ({"starting_copies": 1000}, "starting_copies must be between 0 and 64"),
    ({"starting_copies": -1}, "starting_copies must be between 0 and 64"),
    ({"name": " "}, "Deployment name must not be empty"),
    ({"name": "web"}, "An active deployment named 'web' already exists"),
], ids=["unknown-template", "too-many-copies", "negative-copies", "empty-name", "duplicate"])
def test_deployment_refusals(apps, fields, message):
    deploy(apps, "web")
    with pytest.raises(ValueError, match=message):
        deploy(apps, **{"name": "other", **fields})
    assert len(apps.list_deployments()) == 1


def test_sync_status(apps, templates, index):
    new_template(templates, "site", source_type=TemplateSource.BRINDLEX)
    new_template(templates, "wiki")  # a user's own: not the index's wiki
    index.document = {"apps": [{"name": "site"}, {"name": "wiki"}, {"name": ""}]}
    status = apps.get_sync_status()
    assert {k: status[k] for k in ("total_remote_apps", "imported_apps", "missing_apps", "missing_count")} == {
        "total_remote_apps": 2, "imported_apps": 1, "missing_apps": ["wiki"], "missing_count": 1}
    assert status["cache_status"]["apps"]["count"] == 3


# ---- the routes on the real stand-ins ---------------------------------------------------------

@pytest.fixture
def real_client(velmora, user, monkeypatch):
    monkeypatch.setattr(velmora, "app_service", AppService())
    monkeypatch.setattr(velmora, "template_service", TemplateService())
    with TestClient(build_app(velmora, user)) as c:
        yield c


def test_template_and_deployment_lifecycle(real_client, index):
    c = real_client
    r = c.post("/app_templates", json={"name": "site", "compose_yml": COMPOSE, "owner_id": str(uuid.uuid4())})
    assert r.status_code == 200 and r.json()["owner_id"] == str(USER_ID)
    tid = r.json()["id"]
    assert c.post("/app_templates", json={"name": "site", "compose_yml": COMPOSE}).json() == {
        "detail": "A template named 'site' already exists"}
    assert c.post("/app_templates", json={"name": "tool-x", "compose_yml": COMPOSE}).status_code == 200
    assert [t["name"] for t in c.get("/app_templates").json()] == ["site"]

    d = c.post("/deploy_app", json={"name": "web", "template_id": tid}).json()
    assert (d["status"], d["compose_yml"]) == ("RECORDED", COMPOSE)
    assert c.post("/deploy_app", json={"name": "tool-web"}).status_code == 200
    assert [x["name"] for x in c.get("/deployments").json()] == ["web"]
    assert c.get(f"/deployment/{d['id']}/status").json() == "RECORDED"
    assert [i["id"] for i in c.get(f"/instances?deployment_id={d['id']}").json()] == [d["instances"][0]["id"]]

    r = c.delete(f"/app_templates/{tid}")
    assert r.status_code == 409 and r.json()["detail"]["active_deployments"][0]["name"] == "web"
    assert c.delete(f"/deployment/{d['id']}").json() is True
    assert c.get(f"/deployment/{d['id']}/status").json() == "STOPPED"
    assert c.delete(f"/app_templates/{tid}").json()["success"] is True
    r = c.delete(f"/app_templates/{tid}")
    assert (r.status_code, r.json()) == (404, {"detail": f"Template {tid} not found"})
    r = c.delete(f"/deployment/{uuid.uuid4()}")
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to stop deployment"})


def test_deploy_from_an_unknown_template(real_client, caplog):
    tid = uuid.uuid4()
    r = real_client.post("/deploy_app", json={"name": "web", "template_id": str(tid)})
    assert (r.status_code, r.json()) == (500, {"detail": f"Template {tid} not found"})


# ---- the database manager, as the orchel import calls it ----------------------------------------------

def test_database_manager_as_the_import_calls_it(templates):
    from brindlex.db.engine import DatabaseManager
    from brindlex.serving.config import settings
    from brindlex.serving.models.models import DBAppTemplate

    t = new_template(templates, "site", preview_image="old.png")
    DatabaseManager.get_instance("main", settings.database_url)
    factory = DatabaseManager.get_session("main")
    with factory() as session:
        row = session.get(DBAppTemplate, t.id)
        row.preview_image = "new.png"
        session.commit()
        assert session.get(DBAppTemplate, uuid.uuid4()) is None
    # The template service reads the same table of the same database.
    assert TemplateService().get_template(t.id).preview_image == "new.png"
    with pytest.raises(RuntimeError, match="Database 'other' is not initialised"):
        DatabaseManager.get_session("other")


# ---- the orchel catalogue and the remote index behind the routes -------------------------------------

def test_orchel_status_and_import_on_the_stand_ins(real_client, brindlex_root, templates, caplog):
    c = real_client
    assert c.get("/orchel/status").json()["orchel_apps_available"] is False
    assert (c.post("/orchel/import").status_code, c.post("/orchel/import").json()) == (
        404, {"detail": "Orchel apps file not found"})
    stored = new_template(templates, "site", preview_image="old.png", version="0.1.0",
                          source_type=TemplateSource.BRINDLEX)
    write_catalogue(brindlex_root, [
        {"name": "site", "compose_yml": COMPOSE, "preview_image": "new.png", "version": "9"},
        {"name": "kv", "compose_yml": COMPOSE, "risk_tier": 2, "env_defaults": {"K": "v"}, "tags": ["cache"]},
        {"name": "kv", "compose_yml": COMPOSE},
        {"name": "broken", "compose_yml": "- not a mapping"},
        {"name": "no-compose"},
    ])
    assert c.get("/orchel/status").json() == {
        "orchel_apps_available": True, "total_orchel_apps": 5, "imported_apps": 1,
        "missing_apps": ["kv", "kv", "broken", "no-compose"], "missing_count": 4}

    r = c.post("/orchel/import")
    assert r.status_code == 200
    body = r.json()
    assert (body["imported_count"], body["updated_count"], body["total_apps"], body["success"]) == (1, 1, 5, False)
    assert body["updated_templates"] == ["site"]
    [kv] = body["imported_templates"]
    assert (kv["name"], kv["risk_tier"], kv["env_defaults"], kv["tags"], kv["owner_id"], kv["source_type"]) == (
        "kv", 2, {"K": "v"}, ["cache"], str(USER_ID), "brindlex")
    assert body["errors"] == [
        "Failed to import kv: A template named 'kv' already exists",
        "Failed to import broken: compose_yml must be a YAML mapping",
        "Failed to import no-compose: 'compose_yml'",
    ]
    # Only the preview image of a stored template changes, straight in its row.
    site = templates.get_template(stored.id)
    assert (site.preview_image, site.version) == ("new.png", "0.1.0")
    assert c.get("/orchel/status").json()["missing_apps"] == ["broken", "no-compose"]

    again = c.post("/orchel/import").json()
    assert (again["imported_count"], again["updated_count"], len(again["errors"])) == (0, 0, 2)


def test_remote_index_routes_on_the_stand_ins(real_client, templates, index):
    c = real_client
    site = new_template(templates, "site", version="1.0.0", source_type=TemplateSource.BRINDLEX)
    new_template(templates, "mine", version="1.0.0")  # a user's own template of a remote name
    new_template(templates, "same", version="2.0.0", source_type=TemplateSource.BRINDLEX)
    index.document = {"apps": [{"name": "site", "version": "1.1.0", "compose_yml": COMPOSE},
                               {"name": "mine", "version": "5", "compose_yml": COMPOSE},
                               {"name": "same", "version": "2.0.0"},
                               {"name": "wiki", "compose_yml": COMPOSE}]}
    status = c.get("/remote/templates/status").json()
    assert {k: status[k] for k in list(status)[:4]} == {
        "new_templates_available": 2, "updates_available": 1, "new_template_names": ["mine", "wiki"],
        "updateable_templates": [{"id": str(site.id), "name": "site", "local_version": "1.0.0",
                                  "remote_version": "1.1.0"}]}
    assert status["cache_status"]["apps"]["count"] == 4
    # The user's own "mine" is not the index's: missing, and synced beside it.
    assert c.get("/remote/status").json()["missing_apps"] == ["mine", "wiki"]

    index.document["apps"].append({"name": "later", "compose_yml": COMPOSE})
    assert len(c.get("/remote/apps").json()) == 4  # cached
    hits = index.hits
    assert [a["name"] for a in c.get("/remote/apps?force_refresh=true").json()][-1] == "later"
    assert index.hits == hits + 1

    result = c.post("/remote/sync").json()
    assert (result["success"], result["imported"]) == (True, ["mine", "wiki", "later"])
    wiki = templates.get_template_by_name("wiki")
    assert (wiki.owner_id, wiki.source_type) == (USER_ID, TemplateSource.BRINDLEX)


def test_remote_routes_with_the_index_down(real_client, monkeypatch, caplog):
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", "http://127.0.0.1:9/index.json")
    r = real_client.get("/remote/templates/status")
    assert r.status_code == 500 and r.json()["detail"].startswith("Cannot fetch remote index")
    r = real_client.post("/remote/sync")
    assert r.status_code == 500 and r.json()["detail"].startswith("Cannot fetch remote index")
