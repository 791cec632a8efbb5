"""test_castrel_main_job.py: the tool routes as `python -m brindlex.server` serves them, over real HTTP."""
from brindlex import server
from support.castrel import ToolServer, port_of
from support.main_job import main_job


def test_a_new_user_deploys_a_tool_server_from_a_prebuilt_template(tmp_path):
    with main_job(tmp_path) as c:
        # The host signs in every API route, the four open ones of the tool routes too.
        for path in ("/tool/templates/available", "/tool/templates", "/tool/remote/tools"):
            assert c.get(path, headers={"Authorization": ""}).status_code == 401

        available = c.get("/tool/templates/available").json()
        assert [t["name"] for t in available] == [t["name"] for t in server.SAMPLE_TOOL_TEMPLATES]

        catalogue = [t["name"] for t in server.SAMPLE_ORCHEL_TOOLS]
        status = c.get("/tool/orchel/status").json()
        assert status["missing_tool_servers"] == catalogue
        imported = c.post("/tool/orchel/import").json()
        assert (imported["imported_count"], imported["success"]) == (len(catalogue), True)
        listed = c.get("/tool/templates").json()
        assert [t["name"] for t in listed] == catalogue
        assert not any(k.startswith("_tool_") for t in listed for k in t["env_defaults"])
        assert c.get("/tool/orchel/status").json()["missing_tool_servers"] == []
        # Tool templates stay out of the app template list.
        assert not any(t["name"].startswith("tool-") for t in c.get("/app_templates").json())

        r = c.post("/tool/deploy-template/tool-websearch", json={"name": "my-search"})
        assert (r.status_code, r.json()) == (400, {"detail": "Missing required environment variables: SEARCH_API_KEY"})
        r = c.post("/tool/deploy-template/tool-websearch",
                   json={"name": "my-search", "env_vars": {"SEARCH_API_KEY": "sk-123"}})
        assert r.status_code == 200, r.text
        d = r.json()
        assert (d["template_name"], d["status"], d["env_vars"]) == ("tool-websearch", "RECORDED",
                                                                    {"SEARCH_API_KEY": "***"})
        assert d["url"].startswith("https://my-search.")
        assert [x["id"] for x in c.get("/tool/deployments").json()] == [d["id"]]
        assert c.get("/tool/discover").json()["total"] == 1
        assert c.get(f"/tool/deployment/{d['id']}").json() == d

        # A tool server from a complete request, then stopped.
        r = c.post("/tool/deploy", json={"name": "my-echo", "image": "python:3.11-slim", "port": 8080,
                                         "capabilities": ["echo"]})
        assert r.status_code == 200, r.text
        echo = r.json()
        assert (echo["template_name"], echo["status"], echo["capabilities"]) == (None, "RECORDED", ["echo"])
        assert c.get("/tool/discover").json()["total"] == 2
        assert c.delete(f"/tool/deployment/{echo['id']}").status_code == 200

        health = f"/tool/deployment/{d['id']}/health"
        assert c.get(health).json()["status"] == "unreachable"
        tool = ToolServer(port_of(d))
        try:
            assert c.get(health).json()["status"] == "healthy"
        finally:
            tool.close()

        remote = [t["name"] for t in c.get("/tool/remote/tools").json()]
        assert remote == [t["name"] for t in server.SAMPLE_REMOTE_INDEX["tools"]]
        # tool-echo came with the orchel catalogue; tool-clock is new.
        assert c.get("/tool/remote/status").json()["new_template_names"] == ["tool-clock"]
        synced = c.post("/tool/remote/sync").json()
        assert (synced["success"], synced["imported"], synced["skipped"]) == (True, ["tool-clock"], ["tool-echo"])
        assert c.get("/tool/remote/status").json()["new_templates_available"] == 0

        assert c.delete(f"/tool/deployment/{d['id']}").json() == {
            "message": f"Tool deployment {d['id']} stopped successfully"}
        assert c.get("/tool/deployments").json() == []
    assert (tmp_path / "orchel" / "default" / "tool_templates.json").exists()
