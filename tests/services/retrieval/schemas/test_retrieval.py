"""test_retrieval.py: retrieval records, on pydantic's own base model."""
import json
from types import SimpleNamespace
from typing import Any, Dict, List, Optional

import pydantic
import pytest

import brindlex.services.retrieval.schemas.retrieval as retrieval

R = ...  # required

FIELDS = {
    "RetrieveDatasetsRequest": [
        ("query", str, R),
        ("platform", Optional[str], None),
        ("environment", Optional[str], None),
        ("owners", Optional[List[str]], None),
        ("container", Optional[str], None),
        ("location", Optional[str], None),
        ("pathspec", Optional[Dict[str, Any]], None),
        ("iterator", Optional[bool], False),
        ("ray_mode", Optional[str], "read_binary_files"),
        ("ray_kwargs", Optional[Dict[str, Any]], None),
    ],
    "RetrieveDatasetsResponse": [("datasets", List[Dict[str, Any]], R)],
    "RetrieveRelevantChunksRequest": [
        ("collections", List[str], R),
        ("query", str, R),
        ("catalog_urns", Optional[List[str]], None),
        ("max_results", int, 100),
    ],
    "ChunkData": [("source", str, R), ("offset", int, R), ("data", str, R)],
    "RetrieveRelevantChunksResponse": [("chunks", List[retrieval.ChunkData], R)],
}


def shape(cls):
    return [(n, f.annotation, R if f.is_required() else f.default) for n, f in cls.model_fields.items()]


def test_module():
    assert retrieval.__file__.endswith(".so")
    assert [n for n in vars(retrieval) if not n.startswith("__")] == [
        "BaseModel", "List", "Dict", "Any", "Optional", *FIELDS]
    assert retrieval.BaseModel is pydantic.BaseModel


@pytest.mark.parametrize("name", list(FIELDS))
def test_record_shape(name):
    cls = getattr(retrieval, name)
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert (cls.__module__, cls.__qualname__) == (retrieval.__name__, name)
    assert cls.__doc__ is None and "Config" not in vars(cls)
    assert "from_attributes" not in cls.model_config
    assert shape(cls) == FIELDS[name]


def test_datasets_request_defaults():
    r = retrieval.RetrieveDatasetsRequest(query="sales")
    assert r.model_dump() == {"query": "sales", "platform": None, "environment": None, "owners": None,
                              "container": None, "location": None, "pathspec": None, "iterator": False,
                              "ray_mode": "read_binary_files", "ray_kwargs": None}


@pytest.mark.parametrize("field", ["iterator", "ray_mode"])
def test_explicit_null_stays_null(field):
    assert getattr(retrieval.RetrieveDatasetsRequest(query="q", **{field: None}), field) is None


def test_free_mappings_keep_any_values():
    spec = {"include": ["*.csv"], "depth": 2, "nested": {"a": None}}
    r = retrieval.RetrieveDatasetsRequest(query="q", pathspec=spec, ray_kwargs={"parallelism": 4})
    assert r.pathspec == spec and r.ray_kwargs == {"parallelism": 4}
    resp = retrieval.RetrieveDatasetsResponse(datasets=[{"urn": "x", "rows": 3}, {}])
    assert resp.datasets == [{"urn": "x", "rows": 3}, {}]


def test_chunks_request_defaults():
    r = retrieval.RetrieveRelevantChunksRequest(collections=["docs"], query="q")
    assert (r.catalog_urns, r.max_results) == (None, 100)


def test_chunks_response_from_mappings():
    r = retrieval.RetrieveRelevantChunksResponse.model_validate(
        {"chunks": [{"source": "a.md", "offset": 0, "data": "x"}, {"source": "b.md", "offset": 7, "data": "y"}]})
    assert [type(c) for c in r.chunks] == [retrieval.ChunkData] * 2
    assert r.chunks[1].offset == 7


@pytest.mark.parametrize("cls, data, loc", [
    pytest.param("RetrieveDatasetsRequest", {}, ("query",), id="datasets-no-query"),
    pytest.param("RetrieveDatasetsRequest", {"query": "q", "owners": "alice"}, ("owners",),
                 id="owners-not-list"),
    pytest.param("RetrieveDatasetsRequest", {"query": "q", "pathspec": ["a"]}, ("pathspec",),
                 id="pathspec-not-mapping"),
    pytest.param("RetrieveDatasetsResponse", {"datasets": [1]}, ("datasets", 0), id="dataset-not-mapping"),
    pytest.param("RetrieveRelevantChunksRequest", {"query": "q"}, ("collections",), id="no-collections"),
    pytest.param("RetrieveRelevantChunksRequest", {"collections": []}, ("query",), id="no-query"),
    pytest.param("RetrieveRelevantChunksRequest", {"collections": [], "query": "q", "max_results": None},
                 ("max_results",), id="max-results-null"),
    pytest.param("RetrieveRelevantChunksResponse", {"chunks": [{"source": "s", "data": "d"}]},
                 ("chunks", 0, "offset"), id="chunk-without-offset"),
    pytest.param("ChunkData", {"source": "s", "offset": "ten", "data": "d"}, ("offset",),
                 id="offset-not-int"),
])
def test_refused(cls, data, loc):
    with pytest.raises(pydantic.ValidationError) as e:
        getattr(retrieval, cls).model_validate(data)
    assert e.value.errors()[0]["loc"] == loc


@pytest.mark.parametrize("name, attrs", [
    ("ChunkData", {"source": "s", "offset": 1, "data": "d"}),
    ("RetrieveRelevantChunksRequest", {"collections": ["c"], "query": "q"}),
])
def test_no_validation_from_attributes(name, attrs):
    cls = getattr(retrieval, name)
    with pytest.raises(pydantic.ValidationError):
        cls.model_validate(SimpleNamespace(**attrs))
    assert cls.model_validate(cls(**attrs)) == cls(**attrs)


def test_chunk_json():
    c = retrieval.ChunkData(source="a.md", offset=12, data="text")
    assert c.model_dump_json() == '{"source":"a.md","offset":12,"data":"text"}'
    assert list(json.loads(c.model_dump_json())) == ["source", "offset", "data"]
