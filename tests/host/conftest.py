"""conftest.py: the main job's web application on a fresh installation root, signed in."""
import pytest
from fastapi.testclient import TestClient

from brindlex import server
from support.main_job import lay_out


@pytest.fixture(scope="session")
def sample_index_url():
    """The main job's sample remote template index, served for the whole session (it never changes)."""
    index, url = server.start_sample_index()
    yield url
    index.shutdown()
    index.server_close()


@pytest.fixture
def main_job_env(tmp_path, monkeypatch, sample_index_url):
    return lay_out(tmp_path, monkeypatch, sample_index_url)


@pytest.fixture
def api(main_job_env):
    """A client of the main job's application, signed in as "admin"; server exceptions reach the test."""
    with TestClient(server.create_app()) as client:
        r = client.post("/auth/token", json={"username": "admin", "password": "admin"})
        client.headers["Authorization"] = "Bearer " + r.json()["access_token"]
        yield client


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test of a served main job shows the end of what the job wrote."""
    report = yield
    if report.when == "call" and report.failed:
        for value in getattr(item, "funcargs", {}).values():
            output = getattr(getattr(value, "job", value), "server_output", None)
            if callable(output):
                report.sections.append(("main job output (last 200 lines)",
                                        "".join(output().splitlines(True)[-200:])))
                break
    return report
