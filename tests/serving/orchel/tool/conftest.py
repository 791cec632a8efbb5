"""conftest.py: the tool API mounted on a test app, with a fresh installation root per test."""
import importlib
import logging

import pytest
from castrel_support import LOGGER, USER_ID


@pytest.fixture(autouse=True)
def brindlex_root(tmp_path, monkeypatch):
    """A fresh installation root and SQLite database for every test."""
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setenv("BRINDLEX_ROOT", str(root))
    monkeypatch.setenv("BRINDLEX_DATABASE_URL", f"sqlite:///{tmp_path / 'brindlex.db'}")
    for name in ("BRINDLEX_REMOTE_INDEX_URL", "BRINDLEX_TOOL_HEALTH_TIMEOUT", "BRINDLEX_TOOL_DOMAIN"):
        monkeypatch.delenv(name, raising=False)
    return root


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


@pytest.fixture(scope="session")
def castrel():
    return importlib.import_module("brindlex.serving.orchel.tool.castrel")


@pytest.fixture
def user():
    from brindlex.services.auth.schemas.auth import User

    return User(id=USER_ID, username="alice")
