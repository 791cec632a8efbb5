"""test_velmora_catalogue.py: the orchel catalogue status and import, and the remote template index routes,
against stand-in services."""
import logging
import sys
import uuid

import fastapi
import pytest

from brindlex.serving.schemas.templates import RiskTier, TemplateSource, TemplateVisibility
from brindlex.util import orchel
from support.velmora import LOGGER, USER_ID, Stub, make_template, velmora_logs


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


class Bare:
    """A stored template with just the attributes given."""

    def __init__(self, name, **attrs):
        self.name = name
        self.__dict__.update(attrs)


class Named(Bare):
    """The same, the platform's own unless it says otherwise."""

    source_type = TemplateSource.BRINDLEX


def names_of(templates):
    """Stored templates: a name is the platform's template, "user:<name>" a user's own."""
    return [make_template(name=n[5:], source_type="user") if n.startswith("user:")
            else make_template(name=n, source_type="brindlex") for n in templates]


@pytest.fixture
def catalogue(monkeypatch, tmp_path):
    """The host's catalogue functions answering from lists: catalogue(names=..., entries=...)."""
    path = tmp_path / "apps.json"
    path.write_text("[]")

    def install(names=(), entries=(), available=True):
        monkeypatch.setattr(orchel, "is_orchel_available", lambda: available)
        monkeypatch.setattr(orchel, "get_orchel_app_names", lambda: names)
        monkeypatch.setattr(orchel, "get_orchel_apps_path", lambda: str(path))
        loaded = []
        monkeypatch.setattr(orchel, "load_orchel_apps", lambda p: loaded.append(p) or entries)
        return loaded
    install.path = path
    return install


# ---- orchel status ---------------------------------------------------------------------------------

STATUS_CASES = {
    "nothing-stored": (["a", "b"], [], 2, 0, ["a", "b"]),
    "all-stored": (["a", "b"], ["b", "a", "other"], 2, 2, []),
    "empty-catalogue": ([], ["a"], 0, 0, []),
    "missing-twice": (["a", "x", "x"], ["a"], 3, 1, ["x", "x"]),
    "stored-twice": (["a", "a", "b"], ["a"], 3, 2, ["b"]),
    "case-differs": (["Site"], ["site"], 1, 0, ["Site"]),
    "tool-templates-count": (["tool-echo"], ["tool-echo"], 1, 1, []),
    "users-templates-count-nowhere": (["a", "b"], ["user:a", "b", "user:c"], 2, 1, ["a"]),
}


@pytest.mark.parametrize("case", STATUS_CASES, ids=list(STATUS_CASES))
def test_orchel_status(client, catalogue, stub_template_service, caplog, case):
    names, stored, total, imported, missing = STATUS_CASES[case]
    catalogue(names=names)
    svc = stub_template_service(list_templates=names_of(stored))
    r = client.get("/orchel/status")
    assert r.status_code == 200
    assert list(r.json().items()) == [("orchel_apps_available", True), ("total_orchel_apps", total),
                                      ("imported_apps", imported), ("missing_apps", missing),
                                      ("missing_count", len(missing))]
    assert svc.calls == [("list_templates", (), {})]
    assert velmora_logs(caplog) == []


def test_orchel_status_without_a_catalogue_asks_nothing_else(client, catalogue, stub_template_service):
    catalogue(names=RuntimeError("not asked"), available=0)
    svc = stub_template_service(list_templates=RuntimeError("not asked"))
    r = client.get("/orchel/status")
    assert r.json() == {"orchel_apps_available": False, "total_orchel_apps": 0, "imported_apps": 0,
                        "missing_apps": [], "missing_count": 0}
    assert svc.calls == []


def fail(error):
    def raiser(*args):
        raise error
    return raiser


@pytest.mark.parametrize("patch, detail", [
    ({"is_orchel_available": fail(OSError("disk gone"))}, "disk gone"),
    ({"get_orchel_app_names": lambda: (n for n in ["a"])}, "object of type 'generator' has no len()"),
    ({"get_orchel_app_names": lambda: [["unhashable"]]}, "unhashable type: 'list'"),
], ids=["availability-fails", "names-without-length", "unhashable-name"])
def test_orchel_status_failures(client, catalogue, stub_template_service, monkeypatch, caplog, patch, detail):
    catalogue(names=["a"])
    for name, value in patch.items():
        monkeypatch.setattr(orchel, name, value)
    stub_template_service(list_templates=[])
    r = client.get("/orchel/status")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Error getting orchel status: " + detail)]


@pytest.mark.parametrize("route", ["status", "import"])
def test_orchel_status_and_import_import_on_every_call(client, catalogue, stub_template_service, route):
    """A host function replaced after the module loaded is the one called: nothing is bound at load."""
    stub_template_service(list_templates=[])
    catalogue(names=["late"])
    r = client.get("/orchel/status") if route == "status" else client.post("/orchel/import")
    assert r.status_code == 200
    if route == "status":
        assert r.json()["missing_apps"] == ["late"]


def python_import_error(statement):
    try:
        exec(statement, {})
    except ImportError as e:
        return str(e)
    raise AssertionError("the import worked")


@pytest.mark.parametrize("method, path, prefix", [
    ("GET", "/orchel/status", "Error getting orchel status: "),
    ("POST", "/orchel/import", "Error importing orchel apps: "),
], ids=["status", "import"])
@pytest.mark.parametrize("hide", ["module", "name"])
def test_hidden_catalogue_module_fails_only_these_routes(client, stub_template_service, monkeypatch, caplog,
                                                         method, path, prefix, hide):
    stub_template_service(list_templates=[], list_brindlex_app_orchel=[])
    if hide == "module":
        monkeypatch.setitem(sys.modules, "brindlex.util.orchel", None)
    else:
        for name in ("is_orchel_available", "get_orchel_apps_path"):
            monkeypatch.delattr(orchel, name)
    first = "is_orchel_available" if method == "GET" else "get_orchel_apps_path"
    text = python_import_error(f"from brindlex.util.orchel import {first}")
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": text})
    assert velmora_logs(caplog) == [("ERROR", prefix + text)]
    assert client.get("/brindlex_orchel").status_code == 200


# ---- orchel import ------------------------------------------------------------------------------------

class Creating:
    """create_template of a template service: stores each request as a template record."""

    def __init__(self, refuse=()):
        self.requests = []
        self.refuse = refuse

    def __call__(self, req):
        self.requests.append(req)
        if req.name in self.refuse:
            raise ValueError(f"A template named '{req.name}' already exists")
        return make_template(**req.model_dump(exclude={"compose_yml"}))


@pytest.fixture
def importing(catalogue, stub_template_service):
    """importing(entries, stored=[...]) -> (client answer via the route, the stub service)."""
    def install(entries, stored=(), refuse=()):
        catalogue(entries=entries)
        create = Creating(refuse)
        svc = stub_template_service(list_templates=list(stored), create_template=create)
        return svc, create
    return install


SITE = {"name": "site", "compose_yml": "services: {}\n"}


def test_import_builds_the_record_from_the_entry(client, importing):
    entry = {**SITE, "env_defaults": {"A": "1"}, "risk_tier": 2, "version": "2.0", "validate_containers": True,
             "preview_image": "https://img/site.png", "description": "d", "category": "web", "tags": ["t"],
             "author": "me", "license": "MIT", "homepage": "https://site", "image": "nginx",
             "capabilities": ["web"], "required_env_vars": ["A"], "preferred_model_type": "chat",
             "fail_if_model_type_unavailable": True, "preferred_model_name": "m",
             "fail_if_model_name_unavailable": True, "owner_id": str(uuid.uuid4()), "verified": True,
             "source_type": "user", "visibility": "private"}
    svc, create = importing([entry])
    r = client.post("/orchel/import")
    assert r.status_code == 200
    [req] = create.requests
    got = req.model_dump()
    assert got.pop("owner_id") == USER_ID and got.pop("verified") is False  # neither read from the entry
    assert (got.pop("source_type"), got.pop("visibility"), got.pop("risk_tier")) == (
        TemplateSource.BRINDLEX, TemplateVisibility.public, RiskTier(2))
    assert got == {k: v for k, v in entry.items()
                   if k not in ("owner_id", "verified", "source_type", "visibility", "risk_tier")}
    assert [name for name, _, _ in svc.calls] == ["list_templates", "create_template"]


def test_import_defaults_for_missing_keys(client, importing):
    _, create = importing([SITE])
    client.post("/orchel/import")
    got = create.requests[0].model_dump()
    assert {k: got[k] for k in ("env_defaults", "risk_tier", "version", "validate_containers", "preview_image",
                                 "description", "tags", "preferred_model_type", "fail_if_model_type_unavailable",
                                 "preferred_model_name", "fail_if_model_name_unavailable")} == {
        "env_defaults": {}, "risk_tier": RiskTier(0), "version": "1.0.0", "validate_containers": False,
        "preview_image": None, "description": None, "tags": None, "preferred_model_type": "any",
        "fail_if_model_type_unavailable": False, "preferred_model_name": None,
        "fail_if_model_name_unavailable": False}


class Tier(int):
    pass


@pytest.mark.parametrize("value, tier", [
    (0, RiskTier(0)), (2, RiskTier(2)), (True, RiskTier(1)), (False, RiskTier(0)), (Tier(1), RiskTier(1)),
    (3, RiskTier.guided), (-1, RiskTier.guided), (1.5, RiskTier.guided), (2.0, RiskTier.guided),
    (None, RiskTier.guided), ("0", RiskTier.guided),
], ids=["0", "2", "true", "false", "int-subclass", "3", "minus-1", "fraction", "float-2", "none", "text"])
def test_import_risk_tier(velmora, importing, user, value, tier):
    import asyncio

    _, create = importing([{**SITE, "risk_tier": value}])
    result = asyncio.run(velmora.import_orchel_apps(user))
    assert result["errors"] == []
    assert create.requests[0].risk_tier is tier


@pytest.mark.parametrize("value", [None, {}, "", 0], ids=["none", "empty-mapping", "empty-text", "zero"])
def test_import_false_env_defaults_become_a_new_mapping(client, importing, value):
    _, create = importing([{**SITE, "env_defaults": value}, {**SITE, "name": "b"}])
    client.post("/orchel/import")
    first, second = (r.env_defaults for r in create.requests)
    assert first == {} == second and first is not second


def test_import_summary_of_a_mixed_catalogue(client, importing, caplog):
    same = make_template(name="same", preview_image="p.png", source_type="brindlex")
    entries = [
        {**SITE, "name": "new"},
        {"name": "same", "preview_image": "p.png"},          # stored, same preview: nothing
        {"name": "same-no-preview"},                            # stored, no preview: nothing
        {"name": "no-compose"},
        {**SITE, "name": "refused"},
        {**SITE, "name": "twice"},
        {**SITE, "name": "twice"},
        {**SITE, "name": "bad-version", "version": None},       # passed on as None, refused by the record
    ]
    svc, create = importing(entries, stored=[same, make_template(name="same-no-preview", source_type="brindlex")],
                            refuse=("refused",))
    r = client.post("/orchel/import")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["imported_count", "updated_count", "total_apps", "imported_templates",
                          "updated_templates", "errors", "success"]
    assert (body["imported_count"], body["updated_count"], body["total_apps"], body["success"]) == (3, 0, 8, False)
    assert [t["name"] for t in body["imported_templates"]] == ["new", "twice", "twice"]
    assert body["imported_templates"][0]["source_type"] == "brindlex"
    assert body["updated_templates"] == []
    errors = body["errors"]
    assert errors[:2] == ["Failed to import no-compose: 'compose_yml'",
                          "Failed to import refused: A template named 'refused' already exists"]
    assert errors[2].startswith("Failed to import bad-version: 1 validation error for CreateAppTemplate\nversion")
    assert [r.name for r in create.requests] == ["new", "refused", "twice", "twice"]
    assert velmora_logs(caplog) == [
        ("INFO", "Imported orchel app: new"), ("ERROR", errors[0]), ("ERROR", errors[1]),
        ("INFO", "Imported orchel app: twice"), ("INFO", "Imported orchel app: twice"), ("ERROR", errors[2])]


def test_a_users_template_of_a_catalogue_name_neither_blocks_nor_takes_the_import(client, importing, monkeypatch):
    from brindlex.db.engine import DatabaseManager

    monkeypatch.setattr(DatabaseManager, "get_instance", fail(AssertionError("no row is written")))
    users = make_template(name="site", preview_image="theirs.png", source_type="user")
    svc, create = importing([{**SITE, "preview_image": "ours.png"}], stored=[users])
    body = client.post("/orchel/import").json()
    assert (body["imported_count"], body["updated_count"], body["errors"]) == (1, 0, [])
    [req] = create.requests
    assert (req.name, req.source_type, req.preview_image) == ("site", TemplateSource.BRINDLEX, "ours.png")


def test_import_of_an_empty_catalogue(client, importing):
    importing([])
    assert client.post("/orchel/import").json() == {
        "imported_count": 0, "updated_count": 0, "total_apps": 0, "imported_templates": [],
        "updated_templates": [], "errors": [], "success": True}


def test_import_without_a_catalogue_file_is_404(client, catalogue, stub_template_service, caplog):
    loaded = catalogue(entries=[SITE])
    catalogue.path.unlink()
    svc = stub_template_service(list_templates=[])
    r = client.post("/orchel/import")
    assert (r.status_code, r.json()) == (404, {"detail": "Orchel apps file not found"})
    assert (loaded, svc.calls, velmora_logs(caplog)) == ([], [], [])


def test_import_loads_the_path_it_was_given(client, catalogue, stub_template_service):
    loaded = catalogue(entries=[])
    stub_template_service(list_templates=[])
    client.post("/orchel/import")
    assert loaded == [str(catalogue.path)]


def test_an_entry_without_a_name_ends_the_import(client, importing, caplog):
    entries = [{**SITE, "name": "a"}, {**SITE, "name": "b"}, {"compose_yml": "x"}, {**SITE, "name": "d"},
               {**SITE, "name": "e"}]
    _, create = importing(entries)
    r = client.post("/orchel/import")
    assert (r.status_code, r.json()) == (500, {"detail": "'name'"})
    assert [r.name for r in create.requests] == ["a", "b"]
    assert velmora_logs(caplog)[-1] == ("ERROR", "Error importing orchel apps: 'name'")


class Dumpless:
    name = "x"

    def model_dump(self):
        raise RuntimeError("cannot dump")


@pytest.mark.parametrize("setup, detail", [
    (lambda c, s: s(list_templates=RuntimeError("store down")), "store down"),
    (lambda c, s: s(list_templates=[], create_template=lambda req: Dumpless()), "cannot dump"),
    (lambda c, s: (s(list_templates=[]), setattr(orchel, "load_orchel_apps", fail(ValueError("bad file")))),
     "bad file"),
    (lambda c, s: s(list_templates=[Named([])]),
     "unhashable type: 'list'"),
], ids=["list-fails", "model-dump-fails", "loader-fails", "unhashable-stored-name"])
def test_import_failures_answer_500(client, catalogue, stub_template_service, caplog, setup, detail):
    catalogue(entries=[SITE])
    setup(catalogue, stub_template_service)
    r = client.post("/orchel/import")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog)[-1] == ("ERROR", "Error importing orchel apps: " + detail)


def busy():
    return fastapi.HTTPException(status_code=503, detail="busy")


# Only the import's own 404 passes its catch-all: an HTTPException of a host call is answered 500 like any
# other error (the routes that let every HTTPException through are the template change and the remote sync).
@pytest.mark.parametrize("method, path, prefix, setup", [
    ("GET", "/orchel/status", "Error getting orchel status: ",
     lambda c, s, r: (c(names=["a"]), s(list_templates=busy()))),
    ("POST", "/orchel/import", "Error importing orchel apps: ",
     lambda c, s, r: (c(entries=[SITE]), s(list_templates=busy()))),
    ("POST", "/orchel/import", "Error importing orchel apps: ",
     lambda c, s, r: (c(), s(list_templates=[]), setattr(orchel, "load_orchel_apps", fail(busy())))),
    ("GET", "/remote/templates/status", "Error getting remote template status: ",
     lambda c, s, r: (r(get_remote_apps=busy()), s(list_templates=[]))),
    ("GET", "/remote/apps", "Error fetching remote apps: ", lambda c, s, r: r(get_remote_apps=busy())),
], ids=["orchel-status", "import-list-templates", "import-loader", "remote-comparison", "remote-apps"])
def test_a_host_http_error_becomes_500(client, catalogue, stub_template_service, remote, caplog,
                                       method, path, prefix, setup):
    setup(catalogue, stub_template_service, remote)
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": "503: busy"})
    assert velmora_logs(caplog) == [("ERROR", prefix + "503: busy")]


def test_a_host_http_error_of_one_entry_is_that_entrys_error(client, importing):
    svc, _ = importing([{**SITE, "name": "a"}, {**SITE, "name": "b"}])
    svc.answers["create_template"] = lambda req: make_template(name=req.name) if req.name != "a" else fail(busy())()
    r = client.post("/orchel/import")
    body = r.json()
    assert (r.status_code, body["errors"], [t["name"] for t in body["imported_templates"]]) == (
        200, ["Failed to import a: 503: busy"], ["b"])


# ---- preview image refresh through the database manager ------------------------------------------------

class FakeDatabase:
    """DatabaseManager, the settings and a session, recording what the import does with them."""

    def __init__(self, row=True, fail_at=None):
        self.events = []
        self.row = Named("row", preview_image="old.png") if row else None
        self.fail_at = fail_at
        db = self

        class Session:
            def __enter__(self):
                db.record("enter")
                return self

            def __exit__(self, *exc):
                db.events.append(("exit", exc[0].__name__ if exc[0] else None))

            def get(self, model, ident):
                db.record("get", model.__name__, ident)
                return db.row

            def commit(self):
                db.record("commit", db.row.preview_image)

        class DatabaseManager:
            @classmethod
            def get_instance(cls, name, url):
                db.record("get_instance", name, url)

            @classmethod
            def get_session(cls, name):
                db.record("get_session", name)
                return Session

        self.DatabaseManager = DatabaseManager

    def record(self, *event):
        self.events.append(event)
        if event[0] == self.fail_at:
            raise RuntimeError(f"{event[0]} failed")


@pytest.fixture
def database(monkeypatch):
    from brindlex.db import engine
    from brindlex.serving.config import settings

    def install(**kwargs):
        db = FakeDatabase(**kwargs)
        monkeypatch.setattr(engine, "DatabaseManager", db.DatabaseManager)
        # Pinned by assignment and unpinned by deletion: monkeypatch would pin the old value back.
        settings.database_url = "sqlite:///fake.db"
        return db
    yield install
    del settings.database_url


TID = uuid.UUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")


def test_a_changed_preview_image_is_written_in_a_session(client, importing, database, caplog):
    db = database()
    importing([{"name": "site", "preview_image": "new.png"}], stored=[Named("site", id=TID, preview_image="old.png")])
    body = client.post("/orchel/import").json()
    assert (body["updated_count"], body["updated_templates"], body["success"]) == (1, ["site"], True)
    assert db.events == [("get_instance", "main", "sqlite:///fake.db"), ("get_session", "main"), ("enter",),
                         ("get", "DBAppTemplate", TID), ("commit", "new.png"), ("exit", None)]
    assert velmora_logs(caplog) == [("INFO", "Updated preview_image for existing template: site")]


def test_a_missing_row_is_neither_counted_nor_an_error(client, importing, database, caplog):
    db = database(row=False)
    importing([{"name": "site", "preview_image": "new.png"}], stored=[Named("site", id=TID, preview_image=None)])
    body = client.post("/orchel/import").json()
    assert (body["updated_count"], body["errors"], body["success"]) == (0, [], True)
    assert db.events[-1] == ("exit", None) and velmora_logs(caplog) == []


@pytest.mark.parametrize("fail_at", ["get_instance", "get_session", "enter", "get", "commit"])
def test_a_failed_preview_update_is_one_entry_error(client, importing, database, caplog, fail_at):
    db = database(fail_at=fail_at)
    stored = [Named("site", id=TID, preview_image="old.png"), Named("kv", id=TID, preview_image="old.png")]
    importing([{"name": "site", "preview_image": "new.png"}, {"name": "kv", "preview_image": "new.png"}],
              stored=stored)
    body = client.post("/orchel/import").json()
    error = f"Failed to update preview_image for site: {fail_at} failed"
    assert (body["errors"][0], body["success"], body["total_apps"]) == (error, False, 2)
    assert ("ERROR", error) in velmora_logs(caplog)
    if fail_at in ("get", "commit"):  # the session is left also when a step inside it fails
        assert ("exit", "RuntimeError") in db.events


@pytest.mark.parametrize("module", ["brindlex.db.engine", "brindlex.serving.models.models",
                                    "brindlex.serving.config"])
def test_a_hidden_database_module_is_one_entry_error(client, importing, monkeypatch, module):
    importing([{"name": "site", "preview_image": "new.png"}, {**SITE, "name": "new"}],
              stored=[Named("site", id=TID, preview_image="old.png")])
    monkeypatch.setitem(sys.modules, module, None)
    text = python_import_error(f"import {module}")
    r = client.post("/orchel/import")
    assert r.status_code == 200
    body = r.json()
    assert body["errors"] == [f"Failed to update preview_image for site: {text}"]
    assert body["imported_count"] == 1


@pytest.mark.parametrize("stored_preview, entry", [
    ("p.png", {"preview_image": "p.png"}), ("p.png", {"preview_image": ""}), ("p.png", {"preview_image": None}),
    ("p.png", {}),
], ids=["same", "empty", "none", "absent"])
def test_an_unchanged_preview_image_touches_nothing(client, importing, database, stored_preview, entry):
    db = database()
    importing([{"name": "site", **entry}], stored=[Named("site", id=TID, preview_image=stored_preview)])
    body = client.post("/orchel/import").json()
    assert (body["updated_count"], body["imported_count"], body["success"], db.events) == (0, 0, True, [])


def test_stored_templates_of_the_same_name_the_last_one_wins(client, importing, database):
    db = database()
    first, last = uuid.uuid4(), uuid.uuid4()
    importing([{"name": "site", "preview_image": "new.png"}],
              stored=[Named("site", id=first, preview_image="old"), Named("site", id=last, preview_image="old")])
    client.post("/orchel/import")
    assert ("get", "DBAppTemplate", last) in db.events


# ---- the remote template index ---------------------------------------------------------------------------

@pytest.fixture
def remote(velmora, monkeypatch):
    """remote(**answers): the remote template service that get_remote_template_service gives."""
    def install(**answers):
        answers.setdefault("get_cache_status", {"apps": {"cached": True}})
        stub = Stub(**answers)
        monkeypatch.setattr(velmora, "get_remote_template_service", lambda: stub)
        return stub
    return install


def test_remote_sync_status_is_the_app_services(client, stub_app_service):
    status = {"total_remote_apps": 2, "missing_apps": ["x"], "nested": {"a": [1]}}
    svc = stub_app_service(get_sync_status=status)
    r = client.get("/remote/status")
    assert (r.status_code, r.json()) == (200, status)
    assert svc.calls == [("get_sync_status", (), {})]


@pytest.mark.parametrize("error, detail", [
    (RuntimeError("index down"), "index down"),
    (fastapi.HTTPException(status_code=404, detail="nope"), "404: nope"),
], ids=["error", "http-exception-becomes-500"])
def test_remote_sync_status_failure(client, stub_app_service, caplog, error, detail):
    stub_app_service(get_sync_status=error)
    r = client.get("/remote/status")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Error getting remote sync status: " + detail)]


@pytest.mark.parametrize("result, status, body, logged", [
    ({"success": True, "imported": ["wiki"]}, 200, {"success": True, "imported": ["wiki"]}, None),
    ({"success": "yes"}, 200, {"success": "yes"}, None),
    ({"success": False, "error": "index down"}, 500, {"detail": "index down"}, None),
    ({"success": 0}, 500, {"detail": "Import failed"}, None),
    ({"error": "x"}, 500, {"detail": "'success'"}, "'success'"),
    (RuntimeError("store locked"), 500, {"detail": "store locked"}, "store locked"),
    (fastapi.HTTPException(status_code=409, detail={"busy": True}), 409, {"detail": {"busy": True}}, None),
], ids=["success", "truthy-success", "failure-text", "no-error-text", "no-success-key", "service-error",
        "service-http-error-passes"])
def test_remote_sync_import(client, stub_template_service, caplog, result, status, body, logged):
    svc = stub_template_service(import_new_remote_templates=result)
    r = client.post("/remote/sync")
    assert (r.status_code, r.json()) == (status, body)
    assert svc.calls == [("import_new_remote_templates", (), {"template_type": "apps", "owner_id": USER_ID})]
    assert velmora_logs(caplog) == ([] if logged is None else [("ERROR", "Error importing remote apps: " + logged)])


class Source:
    def __init__(self, name):
        self.name = name


BRINDLEX, USER = Source("BRINDLEX"), Source("USER")


def local(name, version="1.0.0", source=BRINDLEX, **attrs):
    attrs.setdefault("id", uuid.uuid4())
    return Named(name, version=version, source_type=source, **attrs) if source else Bare(
        name, version=version, **attrs)


ID_A = uuid.UUID(int=10)
COMPARE_CASES = {
    "empty-remote": ([], [local("a")], [], []),
    "no-name-skipped": ([{"version": "2"}, {"name": None}, {"name": ""}], [], [], []),
    "other-source-is-new": ([{"name": "a"}], [local("a", source=USER)], ["a"], []),
    "no-source-is-new": ([{"name": "a"}], [local("a", source=None)], ["a"], []),
    "new-twice": ([{"name": "x"}, {"name": "x"}], [], ["x", "x"], []),
    "missing-version-equal": ([{"name": "a"}], [local("a", "1.0.0")], [], []),
    "missing-version-differs": ([{"name": "a"}], [local("a", "1.2.0", id=ID_A)], [],
                                [{"id": str(ID_A), "name": "a", "local_version": "1.2.0",
                                  "remote_version": "1.0.0"}]),
    "lower-version-differs": ([{"name": "a", "version": "0.9.0"}], [local("a", id=ID_A)], [],
                              [{"id": str(ID_A), "name": "a", "local_version": "1.0.0",
                                "remote_version": "0.9.0"}]),
    "number-differs": ([{"name": "a", "version": 1.0}], [local("a", id=ID_A)], [],
                       [{"id": str(ID_A), "name": "a", "local_version": "1.0.0", "remote_version": 1.0}]),
    "case-matters": ([{"name": "A"}], [local("a")], ["A"], []),
    "last-of-a-name-wins": ([{"name": "a", "version": "2"}],
                            [local("a", "2", id=uuid.UUID(int=1)), local("a", "1", id=ID_A)], [],
                            [{"id": str(ID_A), "name": "a", "local_version": "1", "remote_version": "2"}]),
    "text-id": ([{"name": "a", "version": "2"}], [local("a", id="not-a-uuid")], [],
                [{"id": "not-a-uuid", "name": "a", "local_version": "1.0.0", "remote_version": "2"}]),
}


@pytest.mark.parametrize("case", COMPARE_CASES, ids=list(COMPARE_CASES))
def test_remote_template_comparison(client, stub_template_service, remote, case):
    remote_apps, stored, new, updates = COMPARE_CASES[case]
    svc = remote(get_remote_apps=remote_apps, get_cache_status={"apps": {"count": len(remote_apps)}})
    stub_template_service(list_templates=stored)
    r = client.get("/remote/templates/status")
    assert r.status_code == 200
    assert list(r.json().items()) == [("new_templates_available", len(new)), ("updates_available", len(updates)),
                                      ("new_template_names", new), ("updateable_templates", updates),
                                      ("cache_status", {"apps": {"count": len(remote_apps)}})]
    assert [name for name, _, _ in svc.calls] == ["get_remote_apps", "get_cache_status"]


def test_remote_status_path_answers_the_sync_status(client, stub_app_service, stub_template_service, remote):
    """The comparison has a path of its own: on /remote/status the sync status, registered first, answers."""
    stub_app_service(get_sync_status={"from": "sync status"})
    remote(get_remote_apps=[{"name": "x"}])
    stub_template_service(list_templates=[])
    assert client.get("/remote/status").json() == {"from": "sync status"}
    assert client.get("/remote/templates/status").json()["new_template_names"] == ["x"]


class Sourceless:
    name = "a"
    version = "1"
    id = ID_A

    @property
    def source_type(self):
        raise KeyError("no source")


@pytest.mark.parametrize("remote_apps, stored, detail", [
    (RuntimeError("index down"), [], "index down"),
    ([{"name": "a"}], RuntimeError("store down"), "store down"),
    (["not-a-mapping"], [], "'str' object has no attribute 'get'"),
    ([], [Named("a", source_type="BRINDLEX")], "'str' object has no attribute 'name'"),
    ([], [Sourceless()], "'no source'"),
    ([{"name": "a"}], [Named("a", id=1, source_type=BRINDLEX)], "'Named' object has no attribute 'version'"),
], ids=["remote-fails", "store-fails", "entry-not-mapping", "source-without-name", "source-raises",
        "template-without-version"])
def test_remote_comparison_failures(client, stub_template_service, remote, caplog, remote_apps, stored, detail):
    remote(get_remote_apps=remote_apps)
    stub_template_service(list_templates=stored)
    r = client.get("/remote/templates/status")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Error getting remote template status: " + detail)]


@pytest.mark.parametrize("query, cleared", [("", False), ("?force_refresh=true", True),
                                            ("?force_refresh=0", False), ("?force_refresh=yes", True)],
                         ids=["default", "true", "zero", "yes"])
def test_list_remote_apps(client, remote, query, cleared):
    apps = [{"name": "wiki", "version": "0.3.0", "extra": {"k": [1]}}, {"no": "name"}]
    svc = remote(get_remote_apps=apps, clear_cache=None)
    r = client.get("/remote/apps" + query)
    assert (r.status_code, r.json()) == (200, apps)
    assert svc.calls == ([("clear_cache", ("apps",), {})] if cleared else []) + [("get_remote_apps", (), {})]


def test_list_remote_apps_refuses_a_bad_flag(client, remote):
    svc = remote(get_remote_apps=[])
    assert client.get("/remote/apps?force_refresh=maybe").status_code == 422
    assert svc.calls == []


@pytest.mark.parametrize("answers, detail", [
    ({"get_remote_apps": RuntimeError("index down"), "clear_cache": None}, "index down"),
    ({"get_remote_apps": [], "clear_cache": ValueError("Unknown template kind")}, "Unknown template kind"),
], ids=["list-fails", "clear-fails"])
def test_list_remote_apps_failures(client, remote, caplog, answers, detail):
    remote(**answers)
    r = client.get("/remote/apps?force_refresh=true")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Error fetching remote apps: " + detail)]
