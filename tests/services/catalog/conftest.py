"""conftest.py: the loopback metadata server and catalog plugins pointed at it."""
import pytest

from support.metadata_server import MetadataServer


@pytest.fixture(scope="session")
def metadata_server_session():
    server = MetadataServer().start()
    yield server
    server.stop()


@pytest.fixture
def server(metadata_server_session):
    """The session's metadata server, emptied for this test."""
    metadata_server_session.reset()
    yield metadata_server_session
    metadata_server_session.reset()


@pytest.fixture
def other_server():
    """A second metadata server, for a caller's own address."""
    s = MetadataServer().start()
    yield s
    s.stop()


@pytest.fixture
def settings(server, monkeypatch, tmp_path):
    """The catalog settings aimed at the loopback server; an empty runtime store of its own."""
    from brindlex.services.catalog.config import settings

    monkeypatch.setattr(settings, "datahub_rest_host", "127.0.0.1")
    monkeypatch.setattr(settings, "rest_port", server.port)
    monkeypatch.setenv("BRINDLEX_RUNTIME_CONFIG_DB", str(tmp_path / "runtime_config.db"))
    monkeypatch.delenv("BRINDLEX_DEBUG_MODE", raising=False)
    return settings


@pytest.fixture
def data_ombrine():
    from brindlex.services.catalog.plugins import data_ombrine

    return data_ombrine


@pytest.fixture
def plugin(settings, data_ombrine):
    """A plugin with every default, talking to the loopback server."""
    return data_ombrine.DataPlugin()


@pytest.fixture(autouse=True, scope="module")
def collect_connection_pools():
    """The clients' connection pools close through finalisers when collected: collect them
    here, not in whatever later test happens to trigger the collector (one that runs at the
    recursion limit would see the finaliser fail)."""
    yield
    import gc

    gc.collect()
