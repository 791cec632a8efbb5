"""test_castrel_host.py: the tool routes on the host's own tool service, template library and store."""
import contextlib
import json
import sqlite3
import uuid

import pytest

from support.castrel import COMPOSE, ToolServer, client, port_of

SEARCH = {"name": "tool-websearch", "description": "Searches the web.", "image": "tools/search:1", "port": 9000,
          "capabilities": ["search"], "required_env_vars": ["SEARCH_API_KEY"], "env_defaults": {"REGION": "eu"}}
CLOCK = {"name": "tool-clock", "image": "tools/clock:1", "env_defaults": {"TZ": "UTC"}}


def write_library(root, templates):
    folder = root / "orchel" / "default"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "tool_templates.json").write_text(templates if isinstance(templates, str) else json.dumps(templates))


@pytest.fixture
def library(brindlex_root):
    write_library(brindlex_root, [SEARCH, CLOCK])


def test_deploy_a_prebuilt_template_and_manage_it(castrel, user, library, brindlex_root, tmp_path):
    with client(castrel, user) as c:
        assert [t["name"] for t in c.get("/tool/templates/available").json()] == ["tool-websearch", "tool-clock"]
        r = c.post("/tool/deploy-template/tool-websearch",
                   json={"name": "my-search", "env_vars": {"SEARCH_API_KEY": "sk-secret-123"}})
        assert r.status_code == 200, r.text
        d = r.json()
        assert (d["name"], d["template_name"], d["image"], d["port"], d["status"], d["capabilities"]) == (
            "my-search", "tool-websearch", "tools/search:1", 9000, "RECORDED", ["search"])
        assert d["url"] == "https://my-search.tools.brindlex.localhost"
        # Secret values are neither answered nor stored.
        assert d["env_vars"] == {"SEARCH_API_KEY": "***"}
        with contextlib.closing(sqlite3.connect(tmp_path / "brindlex.db")) as db:
            dumped = "\n".join(db.iterdump())
        assert "sk-secret-123" not in dumped and "SEARCH_API_KEY" in dumped

        assert [x["id"] for x in c.get("/tool/deployments").json()] == [d["id"]]
        assert c.get(f"/tool/deployment/{d['id']}").json() == d
        found = c.get("/tool/discover").json()
        assert found["total"] == 1 and found["servers"][0]["capabilities"] == ["search"]
        assert c.post("/tool/deploy-template/tool-clock", json={"name": "my-search"}).json() == {
            "detail": "Failed to deploy from template: A tool deployment named 'my-search' already exists"}

        assert c.delete(f"/tool/deployment/{d['id']}").json() == {
            "message": f"Tool deployment {d['id']} stopped successfully"}
        assert c.get(f"/tool/deployment/{d['id']}").status_code == 404
        assert c.delete(f"/tool/deployment/{d['id']}").status_code == 404
        assert c.get("/tool/deployments").json() == []


@pytest.mark.parametrize("status, healthy, state", [
    (200, True, "healthy"), (204, True, "healthy"), (503, False, "unhealthy"), (302, False, "unhealthy"),
])
def test_health_probes_the_deployments_own_server(castrel, user, library, status, healthy, state):
    with client(castrel, user) as c:
        d = c.post("/tool/deploy-template/tool-clock", json={"name": "clock"}).json()
        server = ToolServer(port_of(d), status)
        try:
            h = c.get(f"/tool/deployment/{d['id']}/health").json()
        finally:
            server.close()
    assert (h["deployment_id"], h["healthy"], h["status"], h["status_code"]) == (d["id"], healthy, state, status)
    assert h["response_time_ms"] >= 0 and (h["error"] is None) == healthy
    # One probe of the health path; a redirect is not followed.
    assert server.paths == ["/health"]


def test_health_of_a_server_that_does_not_answer(castrel, user, library):
    with client(castrel, user) as c:
        d = c.post("/tool/deploy-template/tool-clock", json={"name": "clock"}).json()
        h = c.get(f"/tool/deployment/{d['id']}/health").json()
        assert (h["healthy"], h["status"], h["status_code"]) == (False, "unreachable", None)
        assert "refused" in h["error"].lower()
        missing = uuid.uuid4()
        h = c.get(f"/tool/deployment/{missing}/health").json()
        assert (h["deployment_id"], h["status"], h["error"]) == (
            str(missing), "not_found", f"Tool deployment {missing} not found")


def test_health_times_out_quickly(castrel, user, library, monkeypatch):
    import socket
    import time

    monkeypatch.setenv("BRINDLEX_TOOL_HEALTH_TIMEOUT", "0.3")
    with client(castrel, user) as c:
        d = c.post("/tool/deploy-template/tool-clock", json={"name": "clock"}).json()
        # Accepts connections and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", port_of(d)))
        silent.listen()
        try:
            started = time.monotonic()
            h = c.get(f"/tool/deployment/{d['id']}/health").json()
            elapsed = time.monotonic() - started
        finally:
            silent.close()
    assert (h["status"], h["healthy"]) == ("unreachable", False) and "timed out" in h["error"]
    assert elapsed < 5


@pytest.mark.parametrize("body, detail", [
    ({"name": "x"}, "A tool deployment needs an image, from the request or its template"),
    ({"name": "-bad", "image": "i"}, "A tool deployment name is 1 to 63 letters"),
    ({"name": "a b", "image": "i"}, "A tool deployment name is 1 to 63 letters"),
    ({"name": "x", "template_name": "tool-nothing"}, "Tool template 'tool-nothing' not found"),
    ({"name": "x", "template_name": "tool-websearch"}, "Missing required environment variables: SEARCH_API_KEY"),
], ids=["no-image", "leading-dash", "blank", "unknown-template", "required-by-template"])
def test_deploy_refusals(castrel, user, library, body, detail):
    with client(castrel, user) as c:
        r = c.post("/tool/deploy", json=body)
    assert r.status_code == 500 and r.json()["detail"].startswith("Failed to deploy Tool server: " + detail)


def test_deploy_from_an_image_and_from_an_imported_template(castrel, user, brindlex_root):
    from support.castrel import write_tools

    write_tools(brindlex_root, [{"name": "tool-files", "compose_yml": COMPOSE, "image": "tools/files:2",
                                 "capabilities": ["read"]}])
    with client(castrel, user) as c:
        r = c.post("/tool/deploy", json={"name": "raw", "image": "tools/raw:1", "port": 7000,
                                         "env_vars": {"TOKEN": "t"}})
        assert r.status_code == 200 and (r.json()["port"], r.json()["env_vars"]) == (7000, {"TOKEN": "***"})
        assert c.post("/tool/orchel/import").json()["imported_count"] == 1
        d = c.post("/tool/deploy", json={"name": "files", "template_name": "tool-files"}).json()
    assert (d["image"], d["capabilities"], d["port"]) == ("tools/files:2", ["read"], 8080)


@pytest.mark.parametrize("content, error", [
    ("[", "is not JSON"),
    ('{"name": "tool-a"}', "holds no list of templates"),
    ('[{"image": "x"}]', "template 0 is not a mapping with a name"),
    ('[{"name": "tool-a", "required_env_vars": "KEY"}]', "'required_env_vars' of tool-a is not a list of texts"),
    ('[{"name": "tool-a", "env_defaults": ["K"]}]', "'env_defaults' of tool-a is not a mapping"),
    ('[{"name": "tool-a", "port": 70000}]', "'port' of tool-a is not a port number"),
], ids=["not-json", "no-list", "no-name", "required-not-list", "defaults-not-mapping", "bad-port"])
def test_a_bad_library_file_is_refused(brindlex_root, content, error):
    from brindlex.serving.orchel.tool.tool_templates import ToolTemplateLibrary

    write_library(brindlex_root, content)
    with pytest.raises(ValueError, match=error):
        ToolTemplateLibrary().get_prebuilt_templates()


def test_library_without_a_file_and_its_copies(brindlex_root):
    from brindlex.serving.orchel.tool.tool_templates import ToolTemplateLibrary

    assert ToolTemplateLibrary().get_prebuilt_templates() == []
    write_library(brindlex_root, [SEARCH])
    lib = ToolTemplateLibrary()
    lib.get_prebuilt_templates()[0]["env_defaults"]["REGION"] = "changed"
    assert lib.get_prebuilt_templates() == [SEARCH] and lib.get_template("tool-websearch") == SEARCH
    assert lib.get_template("Tool-Websearch") is None


def test_template_vocabulary():
    from brindlex.serving.schemas.templates import CreateAppTemplate, RiskTier, TemplateSource, TemplateVisibility

    assert TemplateSource("brindlex").name == "BRINDLEX"
    assert TemplateVisibility("public") is TemplateVisibility.public and RiskTier(1) == 1
    for enum, bad in ((TemplateSource, "BRINDLEX"), (TemplateVisibility, "open"), (RiskTier, 9), (RiskTier, "1")):
        with pytest.raises(ValueError):
            enum(bad)
    req = CreateAppTemplate(name="tool-a", compose_yml=COMPOSE, env_defaults={}, source_type=TemplateSource("brindlex"),
                            visibility=TemplateVisibility("public"), risk_tier=RiskTier(1), version="1.0.0",
                            description="", verified=True, validate_containers=False, owner_id=None,
                            preview_image=None)
    assert req.verified is True


@pytest.mark.postgres
def test_tool_service_on_postgresql(postgres_url, library):
    """The same store on the host's production database: ids, lists, stop and the stored zone."""
    import asyncio

    from brindlex.serving.orchel.tool.schemas.tool import CreateToolDeployment
    from brindlex.serving.orchel.tool.tool_service import ToolService

    service = ToolService(database_url=postgres_url)
    request = CreateToolDeployment(name=f"pg-{uuid.uuid4().hex[:8]}", template_name="tool-clock",
                                   env_vars={"TZ": "Europe/Oslo"})
    created = asyncio.run(service.create_tool_deployment(request))
    try:
        again = service.get_tool_deployment(created.id)
        assert again == created and again.created_at.utcoffset().total_seconds() == 0
        assert created.id in [d.id for d in service.list_tool_deployments()]
        assert again.env_vars == {"TZ": "***"}
    finally:
        assert asyncio.run(service.stop_tool_deployment(created.id)) is True
    assert service.get_tool_deployment(created.id) is None
