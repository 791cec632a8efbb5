"""The runtime configuration stand-in: one store shared by every instance."""
from brindlex.util.config import RuntimeConfig


def test_store_is_shared_and_reads_defaults(tmp_path, monkeypatch):
    monkeypatch.setenv("BRINDLEX_RUNTIME_CONFIG_DB", str(tmp_path / "rc.db"))
    first, second = RuntimeConfig(), RuntimeConfig()
    assert first.get_config("image_pulled_x", "false") == "false"
    first.set_config("image_pulled_x", "true")
    first.set_config("datahub_rest_host", "catalog.internal")
    first.set_config("datahub_rest_host", "127.0.0.1")
    assert second.get_config("image_pulled_x", "false") == "true"
    assert second.settings.get("datahub_rest_host", "fallback") == "127.0.0.1"
    assert second.settings.get("missing", "fallback") == "fallback"
    assert dict(second.settings) == {"datahub_rest_host": "127.0.0.1", "image_pulled_x": "true"}


def test_store_makes_its_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("BRINDLEX_RUNTIME_CONFIG_DB", str(tmp_path / "fresh" / "root" / "rc.db"))
    RuntimeConfig().set_config("k", "v")
    assert RuntimeConfig().get_config("k") == "v"
def test_store_in_a_fresh_installation_root(tmp_path, monkeypatch):
    monkeypatch.delenv("BRINDLEX_RUNTIME_CONFIG_DB", raising=False)
    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "new-root"))
    RuntimeConfig().set_config("image_pulled_a_1", "true")
    assert RuntimeConfig().get_config("image_pulled_a_1", "false") == "true"
    assert (tmp_path / "new-root" / "data" / "runtime_config.db").exists()
