"""conftest.py: a fresh installation root and SQLite database for every test of the orchel routes."""
import pytest


@pytest.fixture(autouse=True)
def brindlex_root(tmp_path, monkeypatch):
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setenv("BRINDLEX_ROOT", str(root))
    monkeypatch.setenv("BRINDLEX_DATABASE_URL", f"sqlite:///{tmp_path / 'brindlex.db'}")
    for name in ("BRINDLEX_REMOTE_INDEX_URL", "BRINDLEX_TOOL_HEALTH_TIMEOUT", "BRINDLEX_TOOL_DOMAIN"):
        monkeypatch.delenv(name, raising=False)
    return root
