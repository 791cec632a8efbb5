"""The dataset mapper: to_dict's normalisation and DatasetMapper.to_dataset, on details read
from the loopback metadata server and on hand-made mappings."""
import collections
import logging

import pytest

from brindlex.services.catalog.plugins.mappers import fennick
from brindlex.services.catalog.schemas.catalog import Dataset

DOTTED = "brindlex.services.catalog.plugins.mappers.fennick"


def details(**custom):
    return {
        "urn": "ignored",
        "browsePathsV2": {"path": [{"id": "top"}, {"id": "inner"}]},
        "datasetKey": {"platform": "urn:li:dataPlatform:s3", "name": "sales", "origin": "PROD"},
        "ownership": {"owners": [], "lastModified": {"time": 0, "actor": "urn:li:corpuser:svc_ingest"}},
        "datasetProperties": {"customProperties": custom, "tags": ["t"]},
        "status": {"removed": False},
        "other": object(),
    }


def test_details_read_from_the_server(plugin, server):
    urn = plugin.create_dataset("sales", "s3", additional_properties={
        "file_schema": {"id": "int64"}, "row_count": 42, "brindlex_label": "gold"})
    (entity,) = plugin.get_dataset_details(urn)
    ds = fennick.DatasetMapper.to_dataset(entity)
    assert isinstance(ds, Dataset)
    assert ds.model_dump() == {
        "id": "sales", "name": "sales", "platform": "s3", "paths": ["Default"], "actor": "unknown",
        "customProperties": {"file_schema": '{"id": "int64"}', "row_count": "42", "brindlex_label": "gold"},
        "removed": False, "tags": [], "file_schema": {"id": "int64"}, "row_count": 42}
    assert fennick.DatasetMapper().to_dataset(datahub_dataset=entity) == ds


def test_fields_from_a_plain_mapping(caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    ds = fennick.DatasetMapper.to_dataset(details())
    assert (ds.paths, ds.platform, ds.name, ds.id, ds.actor, ds.tags) == (
        ["top", "inner"], "s3", "sales", "sales", "svc_ingest", ["t"])
    assert (ds.file_schema, ds.row_count) == (None, None)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert caplog.messages[-1] == "Created dataset model with file_schema: None, row_count: None"


@pytest.mark.parametrize(
    "custom, file_schema, row_count, warning",
    [({"file_schema": '{"a": 1}', "row_count": "42"}, {"a": 1}, 42, None),
     ({"row_count": " 42 "}, None, 42, None),
     ({"file_schema": "null"}, None, None, None),
     ({"file_schema": "not json"}, "not json", None, ", using raw value"),
     ({"row_count": "4.2"}, None, None, ", using None"),
     ({"row_count": ""}, None, None, ", using None"),
     ({"row_count": "many"}, None, None, ", using None")],
    ids=["both", "blanks", "json-null", "bad-json", "decimal", "empty", "letters"])
def test_custom_property_conversions(caplog, custom, file_schema, row_count, warning):
    ds = fennick.DatasetMapper.to_dataset(details(**custom))
    assert (ds.file_schema, ds.row_count) == (file_schema, row_count)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == (1 if warning else 0)
    if warning:
        assert warnings[0].endswith(warning)


def test_missing_parts_raise_the_lookup_error():
    d = details()
    del d["ownership"]
    with pytest.raises(KeyError, match="ownership"):
        fennick.DatasetMapper.to_dataset(d)
    d = details()
    d["datasetKey"]["platform"] = 5
    with pytest.raises(AttributeError, match="split"):
        fennick.DatasetMapper.to_dataset(d)


@pytest.mark.parametrize("arg", [collections.OrderedDict(details()), None, [("a", 1)]],
                         ids=["mapping-subclass", "none", "list"])
def test_argument_must_be_a_plain_mapping(arg, caplog):
    with pytest.raises(TypeError, match="Argument 'datahub_dataset' has incorrect type"):
        fennick.DatasetMapper.to_dataset(arg)
    assert caplog.records == []


class Bag:
    """Has items() but is not a mapping, like the client's aspect objects."""

    def __init__(self, **kw):
        self.kw = kw

    def items(self):
        return self.kw.items()


class Slotted:
    __slots__ = ("x",)


@pytest.mark.parametrize(
    "obj, expected",
    [(collections.OrderedDict(b=[1, {"c": (1, [2])}]), {"b": [1, {"c": (1, [2])}]}),
     (Bag(a=Bag(b=1), c=[Bag()]), {"a": {"b": 1}, "c": [{}]}),
     ("text", "text"), (None, None), (3, 3), (True, True), (b"x", b"x"), ((1, {"a": Bag()}), (1, {"a": Bag()}))],
    ids=["mapping-subclass", "items-objects", "text", "none", "int", "bool", "bytes", "tuple-untouched"])
def test_to_dict(obj, expected):
    got = fennick.to_dict(obj)
    if isinstance(expected, tuple):
        assert got is obj
    else:
        assert got == expected
        if isinstance(expected, dict):
            assert type(got) is dict


def test_to_dict_keeps_keys_and_refuses_oddities():
    key = (1, 2)
    assert list(fennick.to_dict({key: 1})) == [key]
    with pytest.raises(AttributeError, match="items"):
        fennick.to_dict(Slotted())
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        fennick.to_dict(Bag.__new__(type("One", (Bag,), {"items": lambda self: [(1,)]})))
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        fennick.to_dict(Bag.__new__(type("Ints", (Bag,), {"items": lambda self: [1]})))


@pytest.mark.parametrize("kind", ["dict", "list", "items-object"])
def test_self_containing_input_raises_recursion_error(kind):
    if kind == "dict":
        obj = {}
        obj["me"] = obj
    elif kind == "list":
        obj = []
        obj.append(obj)
    else:
        obj = Bag()
        obj.kw["me"] = obj
    with pytest.raises(RecursionError):
        fennick.to_dict(obj)
    with pytest.raises(RecursionError):
        fennick.DatasetMapper.to_dataset({"x": obj})
