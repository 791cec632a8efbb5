"""The model service stand-in: models and their configurations in the main database."""
import uuid

import pytest

from brindlex.services.models.services import ModelService


def test_models_and_configurations_are_shared(tmp_path, monkeypatch):
    monkeypatch.setenv("BRINDLEX_DATABASE_URL", f"sqlite:///{tmp_path / 'main.db'}")
    first, second = ModelService(), ModelService()
    model = first.create_model("BAAI/llm-embedder", hub="hf", size_bytes=10**10)
    config = first.create_model_config(model.id, name="small", config={"max_length": 256})
    assert second.get_model(model.id) == model and second.get_model(str(model.id)) == model
    assert second.get_model_config(config.id) == config and config.m_id == model.id
    assert str(config).startswith(f"id=UUID('{config.id}') m_id=UUID('{model.id}')")
    for missing in (uuid.uuid4(), "not an id", None):
        assert second.get_model(missing) is None and second.get_model_config(missing) is None
    with pytest.raises(ValueError, match="not found"):
        first.create_model_config(uuid.uuid4())
    with pytest.raises(ValueError, match="non-empty"):
        first.create_model(" ")
