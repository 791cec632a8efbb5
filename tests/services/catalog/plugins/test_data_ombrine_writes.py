"""The catalog plugin's construction and dataset writes, with the real DataHub client against
the loopback metadata server."""
import json
import logging
import types

import pytest
from datahub.configuration.common import OperationalError
from datahub.emitter.mce_builder import make_dataset_urn, make_user_urn
from datahub.metadata.schema_classes import DatasetPropertiesClass

DOTTED = "brindlex.services.catalog.plugins.data_ombrine"


# ---- construction ---------------------------------------------------------------------------


def test_default_construction(plugin, server, data_ombrine):
    address = f"http://127.0.0.1:{server.port}"
    assert list(vars(plugin)) == ["logger", "datahub_config", "emitter", "client"]
    assert plugin.datahub_config.server == address
    assert plugin.emitter._gms_server == address and plugin.emitter._token is None
    assert plugin.client.config is plugin.datahub_config
    assert plugin.logger is logging.getLogger(DOTTED)
    assert plugin.datahub_config.disable_ssl_verification is False
    init = data_ombrine.DataPlugin.__dict__["__init__"]  # native: a function, not a Python one
    assert type(init).__name__ == "function" and type(init) is not types.FunctionType
    assert data_ombrine.DataPlugin.__doc__ == "\n    Data plugin for interacting with DataHub service.\n    "
    assert (data_ombrine.PLATFORM_S3, data_ombrine.PLATFORM_GCS) == ("s3", "gcs")


@pytest.mark.parametrize(
    "debug, level",
    [(None, logging.WARNING), ("", logging.WARNING), ("0", logging.DEBUG), ("false", logging.DEBUG)],
    ids=["unset", "empty", "zero", "false-text"],
)
def test_debug_mode_sets_the_level_on_each_construction(settings, data_ombrine, monkeypatch, debug, level):
    if debug is not None:
        monkeypatch.setenv("BRINDLEX_DEBUG_MODE", debug)
    logging.getLogger(DOTTED).setLevel(logging.ERROR)
    assert data_ombrine.DataPlugin().logger.level == level


@pytest.mark.parametrize(
    "kwargs, in_settings, expected",
    [({}, True, False), ({"disable_ssl_verification": None}, True, True),
     ({"disable_ssl_verification": None}, "absent", False), ({"disable_ssl_verification": False}, True, False)],
    ids=["omitted", "none-takes-setting", "none-without-setting", "explicit-false"],
)
def test_ssl_switch(settings, data_ombrine, monkeypatch, kwargs, in_settings, expected):
    if in_settings == "absent":
        monkeypatch.delattr(settings, "disable_ssl_verification")
    else:
        monkeypatch.setattr(settings, "disable_ssl_verification", in_settings)
    assert data_ombrine.DataPlugin(**kwargs).datahub_config.disable_ssl_verification is expected


def test_server_switches(settings, server, data_ombrine):
    address = f"http://127.0.0.1:{server.port}"
    assert data_ombrine.DataPlugin(server="").datahub_config.server == address
    given = data_ombrine.DataPlugin(server="http://127.0.0.2:9")
    assert given.datahub_config.server == "http://127.0.0.2:9"
    assert given.emitter._gms_server == "http://127.0.0.2:9"  # writes go where reads go
    with_token = data_ombrine.DataPlugin(token="t0k")
    assert with_token.datahub_config.token == "t0k"
    assert with_token.emitter._gms_server == address and with_token.emitter._token == "t0k"


def test_runtime_store_host_and_integer_port(settings, data_ombrine, monkeypatch):
    from brindlex.util.config import RuntimeConfig

    monkeypatch.setattr(settings, "rest_port", 8080)
    assert data_ombrine.DataPlugin().emitter._gms_server == "http://127.0.0.1:8080"
    RuntimeConfig().set_config("datahub_rest_host", "meta.internal")
    p = data_ombrine.DataPlugin()
    assert p.datahub_config.server == p.emitter._gms_server == "http://meta.internal:8080"


def test_constructor_arguments_are_bound_like_python(plugin, data_ombrine):
    with pytest.raises(TypeError, match=r"__init__\(\) takes from 1 to 10 positional arguments"):
        data_ombrine.DataPlugin(*range(10))
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'port'"):
        data_ombrine.DataPlugin(port=1)


def test_failed_construction_has_set_the_attributes_of_the_steps_before(settings, data_ombrine, monkeypatch):
    """Each attribute is set at its own step: a failing step leaves those before it set."""
    import pydantic

    p = data_ombrine.DataPlugin.__new__(data_ombrine.DataPlugin)
    with pytest.raises(pydantic.ValidationError):
        p.__init__(timeout_sec="soon")  # the client configuration refuses it
    assert list(vars(p)) == ["logger"]

    def unreachable(config):
        raise ConnectionError("no graph")

    monkeypatch.setattr(data_ombrine, "DataHubGraph", unreachable)
    p = data_ombrine.DataPlugin.__new__(data_ombrine.DataPlugin)
    with pytest.raises(ConnectionError, match="no graph"):
        p.__init__()
    assert list(vars(p)) == ["logger", "datahub_config", "emitter"]


def test_missing_setting_fails_construction(settings, data_ombrine, monkeypatch):
    from brindlex.util.config import RuntimeConfig

    RuntimeConfig().set_config("datahub_rest_host", "meta.internal")
    monkeypatch.delattr(settings, "datahub_rest_host")
    with pytest.raises(AttributeError, match="datahub_rest_host"):
        data_ombrine.DataPlugin(server="http://x:1")


# ---- dataset writes -------------------------------------------------------------------------


def test_minimal_dataset_sends_three_aspects(plugin, server):
    urn = plugin.create_dataset("sales", "s3")
    assert urn == make_dataset_urn("s3", "sales", "PROD")
    assert server.ingested() == [
        ("UPSERT", "datasetProperties", urn, {"customProperties": {}, "tags": []}),
        ("UPSERT", "ownership", urn, {"owners": [{"owner": make_user_urn("brindlex"), "type": "TECHNICAL_OWNER"}],
                                      "ownerTypes": {}, "lastModified": {"time": 0, "actor": "urn:li:corpuser:unknown"}}),
        ("UPSERT", "status", urn, {"removed": False}),
    ]


def test_full_dataset_order_aspects_and_patches(plugin, server):
    extra = {"file_schema": {"id": "int64", "name": "string"}, "row_count": 42,
             "a": 1, "b": True, "f": 1.5, "c": [1, 2], "d": None, "brindlex_label": "gold"}
    urn = plugin.create_dataset("sales", "s3", "DEV", "Monthly sales", ["ann", "bob"], "DEPRECATED",
                                "us-west-2", extra)
    assert extra == {"a": 1, "b": True, "f": 1.5, "c": [1, 2], "d": None, "brindlex_label": "gold"}
    sent = server.ingested()
    assert [(c, n) for c, n, _, _ in sent] == [
        ("UPSERT", "datasetProperties"), ("UPSERT", "ownership"), ("UPSERT", "status")] + [
        ("PATCH", "datasetProperties")] * 6
    custom = {"description": "Monthly sales", "file_schema": '{"id": "int64", "name": "string"}',
              "row_count": "42", "a": "1", "b": "true", "f": "1.5", "c": "[1, 2]", "brindlex_label": "gold"}
    assert sent[0][3] == {"customProperties": custom, "description": "Monthly sales", "tags": []}
    assert [o["owner"] for o in sent[1][3]["owners"]] == [make_user_urn("ann"), make_user_urn("bob")]
    assert sent[2][3] == {"removed": True}
    patches = [p[3] for p in sent[3:]]
    assert patches == [[{"op": "add", "path": f"/customProperties/{k}", "value": v}] for k, v in
                       [("location", "us-west-2"), ("a", "1"), ("b", "true"), ("f", "1.5"), ("c", "[1, 2]"),
                        ("brindlex_label", "gold")]]
    stored = server.aspect(urn, "datasetProperties")
    assert isinstance(stored, DatasetPropertiesClass)
    assert stored.customProperties == dict(custom, location="us-west-2")


@pytest.mark.parametrize(
    "status, removed", [("CONFORMING", False), ("DEPRECATED", True), ("conforming", True), ("", True)])
def test_status_aspect(plugin, server, status, removed):
    urn = plugin.create_dataset("t", "s3", status=status)
    assert server.aspect(urn, "status").removed is removed


@pytest.mark.parametrize("owners", [[], None], ids=["empty", "none"])
def test_no_owners_no_ownership(plugin, server, owners):
    plugin.create_dataset("t", "s3", owners=owners, location="", additional_properties={"k": "v"})
    assert [(c, n) for c, n, _, _ in server.ingested()] == [
        ("UPSERT", "datasetProperties"), ("UPSERT", "status"), ("PATCH", "datasetProperties")]


def test_file_schema_forms_and_logs(plugin, server, caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    urn = plugin.create_dataset("t", "s3", additional_properties={"file_schema": '{"x": 1}', "row_count": "7"})
    assert server.aspect(urn, "datasetProperties").customProperties == {"file_schema": '{"x": 1}', "row_count": "7"}
    assert not any(m.startswith("Converted file_schema") for m in caplog.messages)
    assert "Stored row_count as string: 7" in caplog.messages
    caplog.clear()
    odd = object()
    urn = plugin.create_dataset("u", "s3", additional_properties={"file_schema": odd})
    assert server.aspect(urn, "datasetProperties").customProperties == {"file_schema": str(odd)}
    warning = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warning] == [
        "Could not JSON serialize file_schema, using str(): Object of type object is not JSON serializable"]
    caplog.clear()
    plugin.create_dataset("v", "s3", additional_properties={"file_schema": {"é": 1}})
    assert 'Converted file_schema to JSON string: {"\\u00e9": 1}' in caplog.messages
    assert any(m.startswith("create_dataset called with additional_properties: ") for m in caplog.messages)


@pytest.mark.parametrize(
    "kwargs, name",
    [({"description": None}, "description"), ({"status": None}, "status"), ({"dataset_name": type("S", (str,), {})("x")},
                                                                                "dataset_name")],
    ids=["description-none", "status-none", "name-subclass"])
def test_argument_checks_before_anything_is_sent(plugin, server, kwargs, name):
    args = {"dataset_name": "x", "platform": "s3", **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        plugin.create_dataset(**args)
    assert server.requests == []
    assert plugin.create_dataset("x", "s3", location=None)


def test_refused_write_propagates_and_keeps_what_was_sent(plugin, server):
    server.fail("UPSERT status", 422, {"message": "status refused", "status": 422})
    with pytest.raises(OperationalError, match="status refused"):
        plugin.create_dataset("t", "s3", additional_properties={"k": "v"})
    urn = make_dataset_urn("s3", "t", "PROD")
    assert [n for _, n, _, _ in server.ingested()] == ["datasetProperties", "ownership", "status"]
    assert set(server.entities[urn]) == {"datasetKey", "datasetProperties", "ownership"}


def test_server_refuses_non_text_custom_properties(plugin, server):
    """The loopback server is as strict as the schema: a number among the custom properties
    is refused, in the aspect and in a patch (the client itself refuses to serialise the aspect)."""
    import requests
    from avro.errors import AvroTypeException
    from datahub.emitter.mcp import MetadataChangeProposalWrapper
    from datahub.specific.dataset import DatasetPatchBuilder

    urn = make_dataset_urn("s3", "t", "PROD")
    with pytest.raises(AvroTypeException):
        plugin.emitter.emit_mcp(MetadataChangeProposalWrapper(
            entityUrn=urn, aspect=DatasetPropertiesClass(customProperties={"a": 1})))
    raw = {"proposal": {"entityType": "dataset", "entityUrn": urn, "changeType": "UPSERT",
                        "aspectName": "datasetProperties",
                        "aspect": {"value": json.dumps({"customProperties": {"a": 1}}),
                                   "contentType": "application/json"}}}
    answer = requests.post(f"{server.url}/aspects?action=ingestProposal", json=raw, timeout=10)
    assert answer.status_code == 422 and "failed validation" in answer.json()["message"]
    with pytest.raises(OperationalError, match="failed validation"):
        for mcp in DatasetPatchBuilder(urn).add_custom_property("a", 1).build():
            plugin.emitter.emit(mcp)
    with pytest.raises(OperationalError, match="PATCH must carry a JSON-Patch list"):
        plugin.emitter.emit_mcp(MetadataChangeProposalWrapper(
            entityUrn=urn, changeType="PATCH", aspect=DatasetPropertiesClass(customProperties={"a": "1"})))
    assert urn not in server.entities


def test_caller_server_and_token_receive_the_writes(settings, server, other_server, data_ombrine):
    p = data_ombrine.DataPlugin(server=other_server.url, token="s3cr3t-token")
    urn = p.create_dataset("t", "s3", location="eu", additional_properties={"n": 3})
    assert server.requests == []
    writes = [r for r in other_server.requests if r["path"] == "/aspects"]
    assert len(writes) == 5
    assert {r["headers"]["Authorization"] for r in writes} == {"Bearer s3cr3t-token"}
    assert other_server.aspect(urn, "datasetProperties").customProperties == {"n": "3", "location": "eu"}


def test_delete_dataset(plugin, server):
    urn = plugin.create_dataset("t", "s3")
    assert plugin.delete_dataset(urn) is None
    assert server.aspect(urn, "status").removed is True
    assert plugin.delete_dataset(urn, hard=True) is None
    assert urn not in server.entities
    assert server.requests[-1]["path"] == "/entities"


def test_dataset_urn(plugin):
    assert plugin.dataset_urn("b", "s3", "PROD") == "urn:li:dataset:(urn:li:dataPlatform:s3,b,PROD)"
    with pytest.raises(TypeError, match="Argument 'environment' has incorrect type"):
        plugin.dataset_urn("b", "s3", None)


@pytest.mark.parametrize(
    "details, expected, warning",
    [({}, {}, "No datasetProperties found in dataset details."),
     ({"datasetProperties": {"customProperties": {"k": "v"}}}, {"k": "v"}, None),
     ({"datasetProperties": {}}, {}, "No customProperties found in datasetProperties."),
     ({"datasetProperties": DatasetPropertiesClass(customProperties={"k": "v"})}, {"k": "v"}, None)],
    ids=["no-properties", "plain-mapping", "empty-properties", "aspect-object"])
def test_custom_properties(plugin, caplog, details, expected, warning):
    assert plugin.custom_properties(details) == expected
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == ([warning] if warning else [])


def test_custom_properties_result_is_checked(plugin):
    aspect = DatasetPropertiesClass()
    assert plugin.custom_properties({"datasetProperties": aspect}) is aspect.customProperties
    with pytest.raises(TypeError, match="Expected dict, got list"):
        plugin.custom_properties({"datasetProperties": {"customProperties": []}})
    with pytest.raises(TypeError):
        plugin.custom_properties(None)


# ---- load time ------------------------------------------------------------------------------

_LOAD = r"""
import json, sys
from brindlex.services.catalog.config import settings
for name, value in json.loads(sys.argv[1]).items():
    setattr(settings, name, value)
try:
    from brindlex.services.catalog.plugins import data_ombrine
except TypeError as e:
    print(json.dumps(["TypeError", str(e)])); raise SystemExit
p = data_ombrine.DataPlugin.__new__(data_ombrine.DataPlugin)
try:
    data_ombrine.DataPlugin.create_dataset(p, "x", "s3")
except TypeError as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


@pytest.mark.parametrize(
    "changes, expected",
    [({"datahub_default_env": 5}, ["TypeError", "Expected str, got int"]),
     ({"datahub_default_status": [1]}, ["TypeError", "Expected str, got list"]),
     ({"datahub_default_env": None},
      ["TypeError", "Argument 'environment' has incorrect type (expected str, got NoneType)"])],
    ids=["env-int", "status-list", "env-none-refused-at-call"])
def test_load_time_defaults(python, changes, expected):
    assert json.loads(python(_LOAD, json.dumps(changes))) == expected


def test_defaults_are_read_once_at_load(plugin, settings, monkeypatch):
    monkeypatch.setattr(settings, "datahub_default_env", "LATER")
    monkeypatch.setattr(settings, "datahub_default_owner", "someone")
    assert plugin.create_dataset("x", "s3").endswith(",PROD)")
