"""test_pemberly.py: model search records."""
import json
import uuid
from types import SimpleNamespace
from typing import List, Optional
from uuid import UUID

import pydantic
import pytest

import brindlex.services.models.schemas.pemberly as pemberly
from brindlex.services.models.schemas.model import Model
from brindlex.services.models.schemas.solvane import BaseModel

R = ...  # required

FIELDS = {
    "ModelSearchRequest": [
        ("query", str, R),
        ("hubs_to_search", Optional[List[str]], None),
        ("exact", Optional[bool], False),
        ("limit", Optional[int], 100),
    ],
    "ModelSearchResult": [
        ("id", Optional[UUID], None),
        ("model", Model, R),
    ],
    "ModelSearchResponse": [
        ("results", List[pemberly.ModelSearchResult], R),
        ("total_results", int, R),
    ],
    "HubModelFileSearch": [
        ("hub", str, R),
        ("model", str, R),
        ("version", Optional[str], None),
    ],
}


def shape(cls):
    return [(n, f.annotation, R if f.is_required() else f.default) for n, f in cls.model_fields.items()]


def test_module():
    assert pemberly.__file__.endswith(".so")
    assert [n for n in vars(pemberly) if not n.startswith("__")] == [
        "BaseModel", "List", "Optional", "UUID", "Model", *FIELDS]
    assert (pemberly.BaseModel, pemberly.Model) == (BaseModel, Model)


@pytest.mark.parametrize("name", list(FIELDS))
def test_record_shape(name):
    cls = getattr(pemberly, name)
    assert cls.__bases__ == (BaseModel,)
    assert (cls.__module__, cls.__qualname__) == (pemberly.__name__, name)
    assert cls.__doc__ is None
    assert shape(cls) == FIELDS[name]
    config = vars(cls)["Config"]
    assert config.__bases__ == (object,) and config.__doc__ is None
    assert {k: v for k, v in vars(config).items() if not k.startswith("__")} == {"from_attributes": True}
    assert cls.model_config.get("from_attributes") is True
    schema = cls.model_json_schema()
    assert "description" not in schema.get("$defs", {}).get(name, schema)


def test_request_defaults():
    r = pemberly.ModelSearchRequest(query="llama")
    assert (r.hubs_to_search, r.exact, r.limit) == (None, False, 100)


@pytest.mark.parametrize("limit", [0, -5, None, 10**6], ids=["zero", "negative", "null", "large"])
def test_limit_has_no_bounds(limit):
    assert pemberly.ModelSearchRequest(query="q", limit=limit).limit == limit


MODEL = {"name": "llama-3", "hub": "huggingface", "id": str(uuid.UUID(int=9))}


def test_response_from_mappings():
    r = pemberly.ModelSearchResponse.model_validate(
        {"results": [{"model": MODEL}, {"id": str(uuid.UUID(int=1)), "model": {"name": "bert"}}],
         "total_results": 2})
    assert [type(x) for x in r.results] == [pemberly.ModelSearchResult] * 2
    assert [type(x.model) for x in r.results] == [Model] * 2
    assert r.results[0].id is None and r.results[1].id == uuid.UUID(int=1)
    assert r.results[0].model.id == uuid.UUID(int=9)


@pytest.mark.parametrize("data, loc", [
    pytest.param({"results": [{"model": MODEL}, {"id": None}], "total_results": 2}, ("results", 1, "model"),
                 id="result-without-model"),
    pytest.param({"results": [{"model": {"hub": "x"}}], "total_results": 1}, ("results", 0, "model", "name"),
                 id="model-invalid"),
    pytest.param({"results": []}, ("total_results",), id="no-total"),
])
def test_response_refused(data, loc):
    with pytest.raises(pydantic.ValidationError) as e:
        pemberly.ModelSearchResponse.model_validate(data)
    assert e.value.errors()[0]["loc"] == loc


@pytest.mark.parametrize("model", [
    pytest.param(Model(**MODEL), id="record"),
    pytest.param(MODEL, id="mapping"),
    pytest.param(SimpleNamespace(**{**MODEL, "id": uuid.UUID(int=9)}), id="attributes"),
])
def test_result_model_forms(model):
    r = pemberly.ModelSearchResult(model=model)
    assert type(r.model) is Model
    assert (r.model.name, r.model.hub, r.model.id) == ("llama-3", "huggingface", uuid.UUID(int=9))


def test_result_from_attributes():
    row = SimpleNamespace(id=uuid.UUID(int=3), model=SimpleNamespace(name="bert", hub=None))
    r = pemberly.ModelSearchResult.model_validate(row)
    assert r.id == uuid.UUID(int=3) and r.model.name == "bert"


def test_result_json_nests_model():
    model = Model(**MODEL)
    r = pemberly.ModelSearchResult(model=model)
    data = json.loads(r.model_dump_json())
    assert list(data) == ["id", "model"]
    assert data["model"] == json.loads(model.model_dump_json())


def test_file_search_model_is_text():
    f = pemberly.HubModelFileSearch(hub="hf", model="llama")
    assert (f.model, f.version) == ("llama", None)
    with pytest.raises(pydantic.ValidationError):
        pemberly.HubModelFileSearch(hub="hf", model=MODEL)


SOLVANE = "from brindlex.serving.schemas.solvane import BaseModel\n"


@pytest.mark.parametrize(
    "files, error, message",
    [
        pytest.param({"solvane.py": SOLVANE}, "ModuleNotFoundError",
                     "No module named 'brindlex.services.models.schemas.model'", id="model-missing"),
        pytest.param({"solvane.py": SOLVANE, "model.py": '"""A sibling module without the model record."""\n'},
                     "ImportError",
                     "cannot import name 'Model' from 'brindlex.services.models.schemas.model' "
                     "({root}/brindlex.services.models.schemas/model.py)", id="Model-missing"),
    ],
)
def test_import_fails_as_a_python_module_would(import_failure, files, error, message):
    got = import_failure("brindlex.services.models.schemas.pemberly", {"brindlex.services.models.schemas": files})
    assert got == {"type": error, "message": message, "name": "brindlex.services.models.schemas.model",
                   "chained": None, "loaded": False}
