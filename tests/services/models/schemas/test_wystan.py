"""test_wystan.py: model family records, the create request and the stored family."""
import json
import uuid
from datetime import datetime
from types import SimpleNamespace
from uuid import UUID

import pydantic
import pytest

import brindlex.services.models.schemas.wystan as wystan
from brindlex.services.models.schemas.solvane import BaseModel

CREATED = datetime(2024, 5, 6, 7, 8, 9)
FID = uuid.UUID("6c1f6f4e-7f0e-4f55-9a55-2f3b6a1d2c3e")


@pytest.mark.parametrize("name, base, fields, own, doc", [
    ("CreateModelFamily", BaseModel, [("name", str)], ["name"],
     "Object for Creating Model Families, instantiable\n    e.g.: Llama, GPT2, BERT, etc."),
    ("ModelFamily", wystan.CreateModelFamily, [("name", str), ("id", UUID), ("created_timestamp", datetime)],
     ["id", "created_timestamp"], "A model family, after creation (meaning it includes an RESTful id)"),
])
def test_record_shape(name, base, fields, own, doc):
    cls = getattr(wystan, name)
    assert cls.__bases__ == (base,)
    assert (cls.__module__, cls.__qualname__) == (wystan.__name__, name)
    assert [(n, f.annotation) for n, f in cls.model_fields.items()] == fields
    # The stored family declares only what it adds; `name` comes from its base.
    assert list(vars(cls)["__annotations__"].items()) == [f for f in fields if f[0] in own]
    assert all(f.is_required() and f.description is None for f in cls.model_fields.values())
    assert cls.__doc__ == doc
    config = vars(cls)["Config"]
    assert {k: v for k, v in vars(config).items() if not k.startswith("__")} == {"from_attributes": True}
    assert cls.model_json_schema()["description"] == "\n".join(line.strip() for line in doc.split("\n"))


def test_module():
    assert wystan.__file__.endswith(".so")
    assert [n for n in vars(wystan) if not n.startswith("__")] == [
        "BaseModel", "datetime", "UUID", "CreateModelFamily", "ModelFamily"]


def test_create_needs_name():
    assert wystan.CreateModelFamily(name="Llama").name == "Llama"
    with pytest.raises(pydantic.ValidationError) as e:
        wystan.CreateModelFamily()
    assert e.value.errors()[0]["loc"] == ("name",)


@pytest.mark.parametrize("data, loc", [
    pytest.param({"id": FID, "created_timestamp": CREATED}, "name", id="no-name"),
    pytest.param({"name": "GPT2", "created_timestamp": CREATED}, "id", id="no-id"),
    pytest.param({"name": "GPT2", "id": FID}, "created_timestamp", id="no-timestamp"),
    pytest.param({"name": "GPT2", "id": "family-1", "created_timestamp": CREATED}, "id", id="id-not-uuid"),
    pytest.param({"name": "GPT2", "id": FID, "created_timestamp": "last week"}, "created_timestamp",
                 id="timestamp-not-datetime"),
])
def test_stored_family_refused(data, loc):
    with pytest.raises(pydantic.ValidationError) as e:
        wystan.ModelFamily.model_validate(data)
    assert [err["loc"][0] for err in e.value.errors()] == [loc]


def test_stored_family_from_row():
    row = SimpleNamespace(name="BERT", id=FID, created_timestamp=CREATED, extra=1)
    f = wystan.ModelFamily.model_validate(row)
    assert type(f) is wystan.ModelFamily
    assert isinstance(f, wystan.CreateModelFamily)
    assert (f.name, f.id, f.created_timestamp) == ("BERT", FID, CREATED)


def test_json():
    f = wystan.ModelFamily(name="BERT", id=FID, created_timestamp=CREATED)
    assert json.loads(f.model_dump_json()) == {
        "name": "BERT", "id": str(FID), "created_timestamp": "2024-05-06T07:08:09"}
    assert list(json.loads(f.model_dump_json())) == ["name", "id", "created_timestamp"]
    assert wystan.CreateModelFamily(name="x").model_dump_json() == '{"name":"x"}'
