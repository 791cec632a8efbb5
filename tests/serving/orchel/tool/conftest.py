"""conftest.py: the tool API module, its log lines captured, and a signed-in user."""
import importlib
import logging

import pytest

from support.castrel import LOGGER, USER_ID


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
