"""test_castrel_templates.py: tool template listings, the orchel tool catalogue and remote tool templates."""
import asyncio
import json
import sys

import fastapi
import pytest

from brindlex.serving.schemas.templates import TemplateSource
from support.castrel import COMPOSE, USER_ID, Stub, client, logs, make_template, write_tools

BRINDLEX = TemplateSource.BRINDLEX

TOOL_KEYS = ["_tool_image", "_tool_capabilities", "_tool_required_env_vars", "_tool_category", "_tool_tags"]


@pytest.fixture
def store():
    from brindlex.serving.orchel.apps.templates import TemplateService

    return TemplateService()


def stored(store, name, **fields):
    from brindlex.serving.schemas.templates import CreateAppTemplate

    return store.create_template(CreateAppTemplate(name=name, compose_yml=COMPOSE, **fields))


def platform(store, name, **fields):
    """A template of the platform's own, as a catalogue import or a remote sync stores it."""
    return stored(store, name, source_type="brindlex", visibility="public", **fields)


# ---- GET /templates/available ---------------------------------------------------------------------

@pytest.mark.parametrize("answer", [[], [{"name": "tool-a", "anything": [1, 2]}, {"name": "tool-b"}]],
                         ids=["empty", "two"])
def test_available_templates_are_the_librarys_list_unchanged(castrel, user, answer):
    library = Stub(get_prebuilt_templates=answer)
    with client(castrel, user, library=library) as c:
        assert c.get("/tool/templates/available").json() == answer
    assert library.calls == [("get_prebuilt_templates", (), {})]


def test_available_templates_refuse_a_tuple(castrel, user, caplog):
    library = Stub(get_prebuilt_templates=({"name": "tool-a"},))
    with client(castrel, user, library=library) as c:
        assert c.get("/tool/templates/available").status_code == 500

    async def run():
        return await castrel.list_available_templates(current_user=user, tool_template_library=library)

    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        asyncio.run(run())
    assert logs(caplog) == []


class Record:
    """A stored template as the listing reads it: attributes and dict()."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def dict(self):  # noqa: A003 - the name the template records use
        return dict(self.__dict__)


# ---- GET /templates ------------------------------------------------------------------------------

def test_tool_templates_listing_strips_metadata_and_keeps_the_store(castrel, store):
    env = {"_tool_image": "img", "_tool_capabilities": "[]", "_tool_required_env_vars": "[]",
           "_tool_category": "", "_tool_tags": "[]", "API_URL": "https://x", "_TOOL_case": 1,
           "x_tool_": 2, "_tool_": 3, "_tool_other": 4}
    stored(store, "tool-search", env_defaults=env)
    stored(store, "mcp-files", env_defaults={"K": "v"})
    stored(store, "web-site")
    stored(store, "tool-empty")
    with client(castrel, templates=store) as c:
        first = c.get("/tool/templates").json()
        assert c.get("/tool/templates").json() == first
    assert [t["name"] for t in first] == ["tool-search", "tool-empty"]
    assert first[0]["env_defaults"] == {"API_URL": "https://x", "_TOOL_case": 1, "x_tool_": 2}
    assert list(first[0]["env_defaults"]) == ["API_URL", "_TOOL_case", "x_tool_"]
    assert first[1]["env_defaults"] == {}
    assert set(first[0]) == set(store.list_templates()[0].dict())
    assert store.get_template_by_name("tool-search").env_defaults == env


@pytest.mark.parametrize("env", [None, {}], ids=["none", "empty"])
def test_tool_templates_without_defaults_list_an_empty_mapping(castrel, env):
    record = Record(name="tool-a", env_defaults=env, version="1.0.0")
    with client(castrel, templates=Stub(list_templates=[record])) as c:
        assert c.get("/tool/templates").json() == [{"name": "tool-a", "env_defaults": {}, "version": "1.0.0"}]
    assert record.env_defaults is env


class Pairs(dict):
    """Defaults whose items() yields what the test says."""

    def __init__(self, items):
        super().__init__(a=1)
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize("items, error", [
    ([["KEY", "v"], ("_tool_x", 1)], None),
    ([("KEY", "v", "extra")], "too many values to unpack (expected 2)"),
    ([("KEY",)], "not enough values to unpack (expected 2, got 1)"),
    ([5], "cannot unpack non-iterable int object"),
], ids=["lists-unpack", "three", "one", "not-iterable"])
def test_defaults_items_unpack_as_pairs(castrel, items, error):
    """What the listing makes of odd items() results is what a Python comprehension makes of them."""
    try:
        expected = {k: v for k, v in Pairs(items).items() if not k.startswith("_tool_")}
    except (TypeError, ValueError) as e:
        assert str(e) == error
        expected = type(e)

    async def run():
        templates = Stub(list_templates=[Record(name="tool-a", env_defaults=Pairs(items))])
        return await castrel.list_tool_templates(template_service=templates)

    if expected in (TypeError, ValueError):
        with pytest.raises(expected) as err:
            asyncio.run(run())
        assert str(err.value) == error
    else:
        assert asyncio.run(run())[0]["env_defaults"] == expected == {"KEY": "v"}


def test_no_tool_templates_list_empty(castrel, store):
    with client(castrel, templates=store) as c:
        assert c.get("/tool/templates").json() == []
        stored(store, "mcp-x")
        assert c.get("/tool/templates").json() == []


@pytest.mark.parametrize("bad", ["key-not-text", "name-not-text"])
def test_one_bad_record_fails_the_whole_listing_unhandled(castrel, caplog, bad):
    if bad == "key-not-text":
        records = [Record(name="tool-a", env_defaults={1: "int key"})]
    else:
        records = [make_template("tool-a"), type("Nameless", (), {"name": 7})()]
    with client(castrel, templates=Stub(list_templates=records)) as c:
        r = c.get("/tool/templates")
    assert (r.status_code, r.text) == (500, "Internal Server Error") and logs(caplog) == []


# ---- GET /orchel/status and POST /orchel/import ---------------------------------------------

def status(castrel, user=None):
    with client(castrel, user) as c:
        r = c.get("/tool/orchel/status")
    assert r.status_code == 200
    return r.json()


def run_import(castrel, user):
    with client(castrel, user) as c:
        return c.post("/tool/orchel/import")


EMPTY = {"tool_servers_available": False, "total_tool_servers": 0, "imported_tool_servers": 0,
         "missing_tool_servers": []}


def test_without_a_tools_file(castrel, user, store, caplog):
    stored(store, "tool-a")
    assert status(castrel) == EMPTY
    r = run_import(castrel, user)
    assert (r.status_code, r.json()) == (404, {"detail": "Tool servers file not found"})
    assert logs(caplog) == []


def test_the_path_is_computed_anew_on_every_request(castrel, user, brindlex_root, tmp_path, monkeypatch):
    assert status(castrel) == EMPTY
    write_tools(brindlex_root, [{"name": "tool-a"}])
    assert status(castrel)["total_tool_servers"] == 1
    other = tmp_path / "other"
    write_tools(other, [{"name": "tool-a"}, {"name": "tool-b"}])
    monkeypatch.setenv("BRINDLEX_ROOT", str(other))
    assert status(castrel)["total_tool_servers"] == 2


def test_status_compares_the_catalogue_with_tool_templates(castrel, store, brindlex_root):
    for name in ("tool-a", "mcp-b", "plain", "tool-z"):
        platform(store, name)
    for name in ("tool-new", "tool-mine"):  # users' own count nowhere
        stored(store, name)
    write_tools(brindlex_root, [{"name": "tool-a"}, {"name": "mcp-b"}, {"name": "plain"}, {"name": "tool-new"},
                                {"name": "tool-new"}, {"no": "name"}])
    assert status(castrel) == {"tool_servers_available": True, "total_tool_servers": 5,
                               "imported_tool_servers": 3, "missing_tool_servers": ["plain", "tool-new", "tool-new"]}


@pytest.mark.parametrize("content, warning", [
    ("{not json", "Could not load Tool servers from file: Expecting property name enclosed in double quotes"),
    ('"text"', "Could not load Tool servers from file: Catalogue "),
    (json.dumps([{"name": "tool-a"}, 3]), "Could not load Tool servers from file: Catalogue "),
], ids=["not-json", "no-list", "entry-not-mapping"])
def test_an_unreadable_catalogue_is_a_warning(castrel, store, brindlex_root, caplog, content, warning):
    platform(store, "tool-a")
    platform(store, "mcp-b")
    write_tools(brindlex_root, content)
    assert status(castrel) == {"tool_servers_available": False, "total_tool_servers": 0,
                               "imported_tool_servers": 2, "missing_tool_servers": []}
    (level, message), = logs(caplog)
    assert level == "WARNING" and message.startswith(warning), message


def test_a_failing_root_is_a_warning(castrel, brindlex_root, monkeypatch, caplog):
    import brindlex.lib.util

    write_tools(brindlex_root, [{"name": "tool-a"}])

    def broken():
        raise OSError("root unreadable")

    monkeypatch.setattr(brindlex.lib.util, "get_brindlex_root", broken)
    assert status(castrel) == EMPTY
    assert logs(caplog) == [("WARNING", "Could not load Tool servers from file: root unreadable")]


@pytest.mark.parametrize("trouble, error", [
    ("no-loader-module", "import of brindlex.util.orchel halted; None in sys.modules"),
    ("list-fails", "store offline"),
    ("unhashable-name", "unhashable type: 'list'"),
])
def test_status_failures_answer_the_empty_status(castrel, store, brindlex_root, monkeypatch, caplog,
                                                 trouble, error):
    import brindlex.serving.orchel.apps.templates as templates

    write_tools(brindlex_root, [{"name": ["a"]}] if trouble == "unhashable-name" else [{"name": "tool-a"}])
    if trouble == "no-loader-module":
        monkeypatch.setitem(sys.modules, "brindlex.util.orchel", None)
    elif trouble == "list-fails":
        def refuse(self):
            raise RuntimeError("store offline")

        monkeypatch.setattr(templates.TemplateService, "list_templates", refuse)
    assert status(castrel) == EMPTY
    assert logs(caplog) == [("ERROR", "Error getting Tool orchel status: " + error)]


@pytest.mark.parametrize("route", ["status", "import"])
def test_an_unhashable_stored_name(castrel, user, brindlex_root, monkeypatch, caplog, route):
    import brindlex.serving.orchel.apps.templates as templates

    write_tools(brindlex_root, [{"name": "tool-a", "compose_yml": COMPOSE}])
    monkeypatch.setattr(templates.TemplateService, "list_templates",
                        lambda self: [Record(name=["tool-x"], source_type=BRINDLEX)])
    if route == "status":
        assert status(castrel) == EMPTY
        assert logs(caplog) == [("ERROR", "Error getting Tool orchel status: 'list' object has no attribute "
                                          "'startswith'")]
        monkeypatch.setattr(templates.TemplateService, "list_templates",
                            lambda self: [Record(name=Tagged("tool-x"), source_type=BRINDLEX)])
        assert status(castrel) == EMPTY
        assert logs(caplog)[-1] == ("ERROR", "Error getting Tool orchel status: unhashable type: 'Tagged'")
    else:
        r = run_import(castrel, user)
        assert (r.status_code, r.json()) == (500, {"detail": "unhashable type: 'list'"})
        assert logs(caplog) == [("ERROR", "Error importing Tool servers: unhashable type: 'list'")]


class Tagged(str):
    """A name that passes the prefix test and cannot be hashed."""

    __hash__ = None


def entry(name, **fields):
    return {"name": name, "compose_yml": COMPOSE, **fields}


def test_import_creates_templates_with_tool_metadata(castrel, user, store, brindlex_root, caplog):
    write_tools(brindlex_root, [
        entry("tool-search", image="tools/search:1", capabilities=["web", "café"], required_env_vars=["KEY"],
              category="research", tags=["søk", "web"], env_defaults={"REGION": "eu", "_tool_image": "old"},
              description="Searches", version="2.0.0", risk_tier=2, visibility="private", verified=True,
              preview_image="https://img"),
        entry("tool-bare"),
    ])
    r = run_import(castrel, user)
    assert r.status_code == 200, r.text
    body = r.json()
    assert (body["imported_count"], body["total_servers"], body["errors"], body["success"]) == (2, 2, [], True)
    assert list(body) == ["imported_count", "total_servers", "imported_templates", "errors", "success"]
    search = store.get_template_by_name("tool-search")
    assert search.env_defaults == {
        "REGION": "eu", "_tool_image": "tools/search:1",
        "_tool_capabilities": '["web", "caf\\u00e9"]', "_tool_required_env_vars": '["KEY"]',
        "_tool_category": "research", "_tool_tags": '["s\\u00f8k", "web"]'}
    assert list(search.env_defaults)[1:] == TOOL_KEYS
    assert (search.version, search.description, search.risk_tier, search.visibility.value, search.verified,
            search.preview_image, search.owner_id, search.source_type.name) == (
        "2.0.0", "Searches", 2, "private", True, "https://img", USER_ID, "BRINDLEX")
    bare = store.get_template_by_name("tool-bare")
    assert {k: bare.env_defaults[k] for k in TOOL_KEYS} == {
        "_tool_image": "", "_tool_capabilities": "[]", "_tool_required_env_vars": "[]", "_tool_category": "",
        "_tool_tags": "[]"}
    assert (bare.version, bare.description, bare.risk_tier, bare.visibility.value, bare.verified,
            bare.preview_image) == ("1.0.0", "", 1, "public", False, None)
    assert [t["name"] for t in body["imported_templates"]] == ["tool-search", "tool-bare"]
    assert body["imported_templates"][0]["id"] == str(search.id)
    assert logs(caplog) == [("INFO", "Imported Tool server: tool-search"), ("INFO", "Imported Tool server: tool-bare")]

    # The imported tools are then known to the status and listed without their metadata.
    assert status(castrel) == {"tool_servers_available": True, "total_tool_servers": 2,
                               "imported_tool_servers": 2, "missing_tool_servers": []}
    with client(castrel) as c:
        listed = {t["name"]: t["env_defaults"] for t in c.get("/tool/templates").json()}
    assert listed == {"tool-search": {"REGION": "eu"}, "tool-bare": {}}

    # A second import skips everything it stored.
    again = run_import(castrel, user).json()
    assert again == {"imported_count": 0, "total_servers": 2, "imported_templates": [], "errors": [],
                     "success": True}


def test_import_skips_stored_names_under_any_prefix_and_tries_duplicates(castrel, user, store, brindlex_root,
                                                                         caplog):
    platform(store, "plain")
    platform(store, "mcp-x")
    stored(store, "tool-new")  # a user's own keeps the catalogue's out no more than it counts as imported
    write_tools(brindlex_root, [entry("plain"), entry("mcp-x"), entry("tool-new"), entry("tool-new")])
    body = run_import(castrel, user).json()
    assert (body["imported_count"], body["total_servers"]) == (1, 4)
    assert body["errors"] == ["Failed to import tool-new: A template named 'tool-new' already exists"]
    assert body["success"] is False
    assert logs(caplog) == [("INFO", "Imported Tool server: tool-new"),
                            ("ERROR", "Failed to import tool-new: A template named 'tool-new' already exists")]
    assert store.get_template_by_name("tool-new").source_type.name == "BRINDLEX"


def test_failing_entries_fail_alone(castrel, user, store, brindlex_root, caplog):
    write_tools(brindlex_root, [
        entry("tool-none-env", env_defaults=None),
        entry("tool-bad-tier", risk_tier=7),
        {"name": "tool-no-compose"},
        entry("tool-bad-source", source_type="elsewhere"),
        entry("tool-ok"),
        entry(5),
    ])
    body = run_import(castrel, user).json()
    assert body["imported_count"] == 1 and body["success"] is False and body["total_servers"] == 6
    assert body["errors"][:4] == [
        "Failed to import tool-none-env: 'NoneType' object does not support item assignment",
        "Failed to import tool-bad-tier: 7 is not a valid RiskTier",
        "Failed to import tool-no-compose: 'compose_yml'",
        "Failed to import tool-bad-source: 'elsewhere' is not a valid TemplateSource",
    ]
    assert body["errors"][4].startswith("Failed to import 5: 1 validation error for CreateAppTemplate")
    assert [t.name for t in store.list_templates()] == ["tool-ok"]
    assert [level for level, _ in logs(caplog)] == ["ERROR"] * 4 + ["INFO", "ERROR"]


def test_an_entry_without_a_name_ends_the_import_keeping_earlier_templates(castrel, user, store, brindlex_root,
                                                                           caplog):
    write_tools(brindlex_root, [entry("tool-a"), {"compose_yml": COMPOSE}, entry("tool-b")])
    r = run_import(castrel, user)
    assert (r.status_code, r.json()) == (500, {"detail": "'name'"})
    assert [t.name for t in store.list_templates()] == ["tool-a"]
    assert logs(caplog) == [("INFO", "Imported Tool server: tool-a"), ("ERROR", "Error importing Tool servers: 'name'")]


def test_the_entrys_own_defaults_mapping_is_the_one_changed(castrel, user, brindlex_root, monkeypatch):
    import brindlex.util.orchel as orchel

    env = {"A": "1"}
    monkeypatch.setattr(orchel, "load_tool_servers", lambda path: [entry("tool-a", env_defaults=env)])
    write_tools(brindlex_root, [])
    assert run_import(castrel, user).json()["imported_count"] == 1
    assert list(env) == ["A"] + TOOL_KEYS


def test_a_template_service_http_error_becomes_the_entrys_error(castrel, user, store, brindlex_root,
                                                                monkeypatch, caplog):
    import brindlex.serving.orchel.apps.templates as templates

    real = templates.TemplateService.create_template

    def create(self, req):
        if req.name == "tool-refused":
            raise fastapi.HTTPException(status_code=409, detail="taken")
        return real(self, req)

    monkeypatch.setattr(templates.TemplateService, "create_template", create)
    write_tools(brindlex_root, [entry("tool-refused"), entry("tool-ok")])
    r = run_import(castrel, user)
    assert r.status_code == 200
    assert r.json()["errors"] == ["Failed to import tool-refused: 409: taken"]
    assert ("ERROR", "Failed to import tool-refused: 409: taken") in logs(caplog)


def test_the_answer_is_built_in_its_key_order(castrel, user, brindlex_root, monkeypatch, caplog):
    """The entries are counted before the created records are dumped: the first failure decides the 500."""
    import brindlex.serving.orchel.apps.templates as templates
    import brindlex.util.orchel as orchel

    class Undumpable:
        def model_dump(self):
            raise RuntimeError("cannot dump")

    write_tools(brindlex_root, [])
    monkeypatch.setattr(orchel, "load_tool_servers", lambda path: (e for e in [entry("tool-a")]))
    monkeypatch.setattr(templates.TemplateService, "create_template", lambda self, req: Undumpable())
    r = run_import(castrel, user)
    assert (r.status_code, r.json()) == (500, {"detail": "object of type 'generator' has no len()"})
    assert logs(caplog)[-1] == ("ERROR", "Error importing Tool servers: object of type 'generator' has no len()")


@pytest.mark.parametrize("trouble, status_code, detail", [
    ("no-records-module", 500, "import of brindlex.serving.schemas.templates halted; None in sys.modules"),
    ("list-fails", 500, "store offline"),
    ("http-error-of-the-store", 503, "busy"),
])
def test_import_failures(castrel, user, brindlex_root, monkeypatch, caplog, trouble, status_code, detail):
    import brindlex.serving.orchel.apps.templates as templates

    write_tools(brindlex_root, [entry("tool-a")])
    if trouble == "no-records-module":
        monkeypatch.setitem(sys.modules, "brindlex.serving.schemas.templates", None)
    else:
        error = RuntimeError("store offline") if trouble == "list-fails" else fastapi.HTTPException(503, "busy")

        def refuse(self):
            raise error

        monkeypatch.setattr(templates.TemplateService, "list_templates", refuse)
    r = run_import(castrel, user)
    assert (r.status_code, r.json()) == (status_code, {"detail": detail})
    assert logs(caplog) == ([] if status_code == 503 else [("ERROR", "Error importing Tool servers: " + detail)])


# ---- remote tool templates ----------------------------------------------------------------------

@pytest.fixture
def remote(castrel, monkeypatch):
    """The remote template service the routes ask for, anew on every request."""
    calls = []
    remote = Stub(get_remote_tools=[], get_cache_status={"tools": {"cached": True}}, clear_cache=None)
    monkeypatch.setattr(castrel, "get_remote_template_service", lambda: calls.append(1) or remote)
    remote.asked = calls
    return remote


def remote_status(castrel, records, remote_tools, remote):
    remote.answers["get_remote_tools"] = remote_tools
    with client(castrel, templates=Stub(list_templates=records)) as c:
        return c.get("/tool/remote/status")


def test_remote_status_with_nothing_remote(castrel, remote):
    r = remote_status(castrel, [make_template("tool-a")], [], remote)
    assert r.json() == {"new_templates_available": 0, "updates_available": 0, "new_template_names": [],
                        "updateable_templates": [], "cache_status": {"tools": {"cached": True}}}
    assert [c[0] for c in remote.calls] == ["get_remote_tools", "get_cache_status"]


@pytest.mark.parametrize("local_version, remote_entry, update", [
    ("1.0.0", {"name": "tool-a"}, None),
    ("1.0.1", {"name": "tool-a"}, ("1.0.1", "1.0.0")),
    ("1.0.0", {"name": "tool-a", "version": "0.9.0"}, ("1.0.0", "0.9.0")),
    ("1.0", {"name": "tool-a", "version": "1.0.0"}, ("1.0", "1.0.0")),
    ("2.0.0", {"name": "tool-a", "version": "2.0.0"}, None),
], ids=["default-equal", "default-differs", "lower-remote", "1.0-vs-1.0.0", "equal"])
def test_remote_status_versions_compare_by_inequality(castrel, remote, local_version, remote_entry, update):
    local = make_template("tool-a", version=local_version)
    body = remote_status(castrel, [local], [remote_entry], remote).json()
    expected = [] if update is None else [{"id": str(local.id), "name": "tool-a", "local_version": update[0],
                                           "remote_version": update[1]}]
    assert body["updateable_templates"] == expected and body["updates_available"] == len(expected)
    assert body["new_template_names"] == []


def test_remote_status_counts_only_platform_tool_templates(castrel, remote):
    records = [make_template("mcp-x"), make_template("mcp-user", source_type="user"),
               make_template("plain"), make_template("tool-twice", version="1.0.0"),
               make_template("tool-twice", version="3.0.0"), type("Old", (), {"name": "tool-old"})()]
    remote_tools = [{"name": "mcp-x"}, {"name": "mcp-user"}, {"name": "plain"}, {"name": ""}, {"version": "1"},
                    {"name": None}, {"name": "tool-twice", "version": "3.0.0"}, {"name": "tool-old"},
                    {"name": "plain"}]
    body = remote_status(castrel, records, remote_tools, remote).json()
    assert body["new_template_names"] == ["mcp-user", "plain", "tool-old", "plain"]
    assert (body["new_templates_available"], body["updates_available"]) == (4, 0)


@pytest.mark.parametrize("records, remote_tools, error", [
    ([type("NoSource", (), {"name": "tool-a", "source_type": None})()], [], "'NoneType' object has no attribute 'name'"),
    ([], [["tool-a"]], "'list' object has no attribute 'get'"),
    ([], RuntimeError("index unreachable"), "index unreachable"),
    ([], fastapi.HTTPException(502, "bad gateway"), "502: bad gateway"),
], ids=["source-none", "entry-not-mapping", "remote-fails", "remote-http-error"])
def test_remote_status_failures(castrel, remote, caplog, records, remote_tools, error):
    r = remote_status(castrel, records, remote_tools, remote)
    assert (r.status_code, r.json()) == (500, {"detail": error})
    assert logs(caplog) == [("ERROR", "Error getting remote tool template status: " + error)]


@pytest.mark.parametrize("result, status_code, body", [
    ({"success": True, "imported_count": 2}, 200, {"success": True, "imported_count": 2}),
    ({"success": False}, 500, {"detail": "Import failed"}),
    ({"success": 0, "error": "index unreachable"}, 500, {"detail": "index unreachable"}),
], ids=["success", "failure-without-error", "failure-with-error"])
def test_remote_sync(castrel, user, caplog, result, status_code, body):
    templates = Stub(import_new_remote_templates=result)
    with client(castrel, user, templates=templates) as c:
        r = c.post("/tool/remote/sync")
    assert (r.status_code, r.json()) == (status_code, body)
    assert templates.calls == [("import_new_remote_templates", (), {"template_type": "tools", "owner_id": USER_ID})]
    assert logs(caplog) == []


@pytest.mark.parametrize("answer, status_code, detail, logged", [
    (fastapi.HTTPException(403, "not yours"), 403, "not yours", False),
    ({"imported": 1}, 500, "'success'", True),
    (RuntimeError("store offline"), 500, "store offline", True),
], ids=["http-error-passes", "no-success-key", "runtime"])
def test_remote_sync_failures(castrel, user, caplog, answer, status_code, detail, logged):
    with client(castrel, user, templates=Stub(import_new_remote_templates=answer)) as c:
        r = c.post("/tool/remote/sync")
    assert (r.status_code, r.json()) == (status_code, {"detail": detail})
    assert logs(caplog) == ([("ERROR", "Error importing remote tools: " + detail)] if logged else [])


@pytest.mark.parametrize("query, cleared", [("", False), ("?force_refresh=false", False),
                                            ("?force_refresh=true", True), ("?force_refresh=1", True)])
def test_remote_tools_list(castrel, remote, query, cleared):
    remote.answers["get_remote_tools"] = [{"name": "tool-a", "version": "1"}]
    with client(castrel) as c:
        assert c.get("/tool/remote/tools" + query).json() == [{"name": "tool-a", "version": "1"}]
        c.get("/tool/remote/tools")
    names = [call[0] for call in remote.calls]
    assert names == (["clear_cache", "get_remote_tools"] if cleared else ["get_remote_tools"]) + ["get_remote_tools"]
    if cleared:
        assert remote.calls[0] == ("clear_cache", ("tools",), {})
    assert len(remote.asked) == 2


def test_remote_tools_failure(castrel, remote, caplog):
    remote.answers["clear_cache"] = ValueError("cache locked")
    with client(castrel) as c:
        r = c.get("/tool/remote/tools?force_refresh=true")
    assert (r.status_code, r.json()) == (500, {"detail": "cache locked"})
    assert logs(caplog) == [("ERROR", "Error fetching remote tools: cache locked")]


def test_remote_routes_against_the_real_index(castrel, user, store, monkeypatch):
    """The stand-in remote service, fetching the sample index over HTTP."""
    import brindlex.serving.orchel.remote_template_service as rts
    from brindlex import server

    monkeypatch.setattr(castrel, "get_remote_template_service", rts.get_remote_template_service)
    index, url = server.start_sample_index()
    try:
        # The environment, not an assignment: monkeypatch's undo would pin the default for later tests.
        monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", url)
        stored(store, "tool-echo", source_type="brindlex", version="0.9.0")
        with client(castrel, user) as c:
            names = [t["name"] for t in c.get("/tool/remote/tools?force_refresh=true").json()]
            assert names == ["tool-echo", "tool-clock"]
            body = c.get("/tool/remote/status").json()
            assert body["new_template_names"] == ["tool-clock"]
            assert [u["name"] for u in body["updateable_templates"]] == ["tool-echo"]
            assert body["cache_status"]["tools"]["cached"] is True
            sync = c.post("/tool/remote/sync").json()
            assert sync["success"] is True and sync["imported"] == ["tool-clock"]
        assert store.get_template_by_name("tool-clock").owner_id == USER_ID
    finally:
        index.shutdown()
        index.server_close()


class Incomparable:
    def __eq__(self, other):
        raise ArithmeticError("cannot compare")

    __ne__ = __eq__
    __hash__ = object.__hash__


def test_comparisons_that_raise(castrel, user, remote, caplog):
    # A version that cannot be compared fails the remote status inside its catch-all ...
    local = make_template("tool-a")
    r = remote_status(castrel, [local], [{"name": "tool-a", "version": Incomparable()}], remote)
    assert (r.status_code, r.json()) == (500, {"detail": "cannot compare"})
    # ... and a prebuilt template name fails the deployment unhandled, before anything is deployed.
    from support.castrel import tool_service

    tools = tool_service()
    library = Stub(get_prebuilt_templates=[{"name": Incomparable()}])
    with client(castrel, user, tools=tools, library=library) as c:
        assert c.post("/tool/deploy-template/tool-a", json={"name": "d"}).status_code == 500
    assert tools.calls == []
    assert logs(caplog) == [("ERROR", "Error getting remote tool template status: cannot compare")]
