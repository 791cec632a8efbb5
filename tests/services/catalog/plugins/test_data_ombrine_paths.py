"""Secrets over GraphQL and storage-path association, with the real DataHub client and
`requests` against the loopback metadata server."""
import json
import logging

import pytest
import requests
from datahub.emitter.mce_builder import make_dataset_urn
from datahub.emitter.mcp_builder import BucketKey, FolderKey

from brindlex.services.catalog.exceptions import SecretExistsError

DOTTED = "brindlex.services.catalog.plugins.data_ombrine"


# ---- secrets ------------------------------------------------------------------------------------


def secret_posts(server):
    return [r for r in server.requests if r["path"] == "/api/graphql"]


def test_secret_round_trip(plugin, server):
    assert plugin.secret_exists("db") is False
    assert plugin.get_secret_value("db") is None
    assert plugin.create_secret("db", "pw1") == "urn:li:dataHubSecret:db"
    assert plugin.secret_exists("db") is True
    assert plugin.get_secret_value("db") == "pw1"
    server.requests.clear()
    assert plugin.create_secret("db", "pw1") is None  # the same value: one query, no mutation
    assert [("GetSecretValues" in r["body"]["query"]) for r in secret_posts(server)] == [True]
    with pytest.raises(SecretExistsError, match="^Secret db already exists!$"):
        plugin.create_secret("db", "pw2")
    assert not server.graphql("CreateSecret")
    server.requests.clear()
    assert plugin.create_secret("db", "pw2", clobber=True) == "urn:li:dataHubSecret:db"
    assert [("CreateSecret" in r["body"]["query"]) for r in secret_posts(server)] == [True]
    assert server.secrets == {"db": "pw2"}


def test_secret_documents_and_headers(plugin, server):
    plugin.secret_exists("db")
    plugin.create_secret("db", "v", "t0k", clobber=True)
    plugin.get_secret_value("db", "")
    query, mutation, again = secret_posts(server)
    assert query["body"] == {
        "query": "\n        query GetSecretValues($input: GetSecretValuesInput!) {\n        getSecretValues(input: $input) {\n"
                 "            ... on SecretValue {\n            name\n            value\n            }\n        }\n        }\n        ",
        "variables": {"input": {"secrets": ["db"]}}}
    assert mutation["body"] == {
        "query": "\n        mutation CreateSecret($input: CreateSecretInput!) {\n            createSecret(input: $input)\n        }\n        ",
        "variables": {"input": {"name": "db", "value": "v"}}}
    assert [r["headers"]["Authorization"] for r in (query, mutation, again)] == ["", "Bearer t0k", ""]
    assert {r["headers"]["Content-Type"] for r in (query, mutation, again)} == {"application/json"}
    assert all(r["path"] == "/api/graphql" for r in (query, mutation, again))


def test_secrets_use_the_settings_host_not_the_store(plugin, server, settings):
    from brindlex.util.config import RuntimeConfig

    RuntimeConfig().set_config("datahub_rest_host", "unreachable.invalid")
    p = type(plugin)(server="http://127.0.0.2:1", token="t")
    assert p.create_secret("k", "v") and server.secrets == {"k": "v"}


def test_refusing_server(plugin, server, caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    server.fail("GetSecretValues", 500, "boom", times=3)
    assert plugin.secret_exists("db") is False
    assert caplog.messages[-1] == "Query failed to run by returning code of 500. boom"
    with pytest.raises(Exception, match=r"^Query failed to run by returning code of 500\. boom$"):
        plugin.get_secret_value("db")
    with pytest.raises(Exception, match=r"^Query failed to run by returning code of 500\. boom$"):
        plugin.create_secret("db", "v")
    server.fail("CreateSecret", 500, "boom")
    with pytest.raises(Exception, match=r"^Failed to create secret db\.$"):
        plugin.create_secret("db", "v", clobber=True)
    server.fail("CreateSecret", 200, {"data": {"createSecret": None}})
    with pytest.raises(Exception, match=r"^Failed to create secret db\.$"):
        plugin.create_secret("db", "v", clobber=True)
    server.fail("GetSecretValues", 204, "")
    assert plugin.secret_exists("db") is False


def test_first_matching_name_decides(plugin, server):
    server.fail("GetSecretValues", 200, {"data": {"getSecretValues": [
        {"name": "other", "value": "x"}, {"name": "db", "value": "first"}, {"name": "db", "value": "second"}]}})
    assert plugin.get_secret_value("db") == "first"
    server.fail("GetSecretValues", 200, {"data": {"getSecretValues": [{"name": "db"}]}})
    assert plugin.get_secret_value("db") is None


def test_secret_timeout_is_bounded(plugin, server, settings, monkeypatch):
    monkeypatch.setattr(settings, "datahub_request_timeout", 0.2)
    # Far beyond the timeout, so that a loaded machine cannot run the client only after the
    # answer came; the server's reset lets the held answers go.
    server.delay = 60.0
    with pytest.raises(requests.exceptions.Timeout):
        plugin.secret_exists("db")
    with pytest.raises(requests.exceptions.Timeout):
        plugin.get_secret_value("db")


def test_no_secret_or_token_in_any_log_line(plugin, server, caplog):
    caplog.set_level(logging.DEBUG)
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    plugin.create_secret("db", "hunter2-value", "tok-123456", clobber=True)
    plugin.create_secret("db", "hunter2-value", "tok-123456")
    server.fail("GetSecretValues", 500, "boom")
    plugin.secret_exists("db", "tok-123456")
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "hunter2-value" not in text and "tok-123456" not in text
    assert "json response from create secret was {'data': {'createSecret': 'urn:li:dataHubSecret:db'}}" in text


@pytest.mark.parametrize("call", ["secret_exists", "get_secret_value", "create_secret"])
def test_secret_arguments_checked_before_sending(plugin, server, call):
    args = (None, "v") if call == "create_secret" else (None,)
    with pytest.raises(TypeError, match="Argument 'secret_name' has incorrect type"):
        getattr(plugin, call)(*args)
    if call == "create_secret":
        with pytest.raises(TypeError, match="Argument 'secret_value' has incorrect type"):
            plugin.create_secret("db", 5)
    assert server.requests == []


# ---- keys -----------------------------------------------------------------------------------------


def test_text_keys_and_bucket_names(plugin, data_ombrine):
    DP = data_ombrine.DataPlugin
    assert DP.gen_container_key("bucket", "s3", "us-west-2", "s3://bucket/a/f.csv") == \
        "s3:us-west-2:s3://bucket/a/f.csv:PROD:bucket"
    assert DP.gen_bucket_key("bucket", "s3", "us-west-2") == "s3:us-west-2:bucket:PROD"
    assert plugin.gen_bucket_key("b", "gcs", "eu", env="DEV") == "gcs:eu:b:DEV"
    assert DP.get_bucket_name("s3://bkt/x") == "bkt" and DP.get_bucket_name("gs://g/x") == "g"
    with pytest.raises(ValueError, match="^Unable to get get bucket name form path: /local/x$"):
        DP.get_bucket_name("/local/x")
    with pytest.raises(TypeError, match="Argument 'env' has incorrect type"):
        DP.gen_bucket_key("b", "s3", "l", None)
    key = plugin.gen_folder_key("s3", "bucket/a")
    assert key == FolderKey(platform="s3", env="PROD", folder_abs_path="bucket/a")


GCS_HELPER_MOVED = """
import json
import datahub.ingestion.source.gcs.gcs_utils as gcs_utils
try:
    del gcs_utils.get_gcs_bucket_name  # as in newer client releases
except AttributeError:
    pass
from brindlex.services.catalog.plugins import data_ombrine
print(json.dumps([data_ombrine.DataPlugin.get_bucket_name("gs://g/x/y"),
                  data_ombrine.get_gcs_bucket_name.__qualname__]))
"""


def test_gcs_bucket_name_from_the_object_store_when_gcs_utils_lacks_it(python):
    # Newer client releases moved the helper onto the GCS object store; the plugin still loads.
    pytest.importorskip("datahub.ingestion.source.data_lake_common.object_store",
                        reason="this client release has no GCS object store")
    assert json.loads(python(GCS_HELPER_MOVED)) == ["g", "GCSObjectStore.get_bucket_name"]


def test_create_containers_uses_a_bucket_key(plugin, server):
    units = plugin.create_containers("s3:eu:s3://b/x:PROD:b", "b", "s3", "eu", "PROD", make_dataset_urn("s3", "d"))
    bucket = BucketKey(platform="s3", env="PROD", bucket_name="b").as_urn()
    emitted = list(units)
    assert emitted and {wu.metadata.entityUrn for wu in emitted} == {bucket}
    for wu in emitted:
        plugin.emitter.emit(wu.metadata)
    assert server.aspect(bucket, "containerProperties").name == "b"
    assert server.aspect(bucket, "subTypes") is None or server.aspect(bucket, "subTypes").typeNames == []


# ---- add_path_to_dataset --------------------------------------------------------------------------


def run(plugin, gen):
    """Send every unit as the caller would; the units' entity URNs and aspect names, in order."""
    out = []
    for wu in gen:
        plugin.emitter.emit(wu.metadata)
        out.append((wu.metadata.entityUrn, wu.metadata.aspectName))
    return out


def containers_in_order(units):
    seen = []
    for urn, _ in units:
        if urn.startswith("urn:li:container:") and urn not in seen:
            seen.append(urn)
    return seen


@pytest.mark.parametrize(
    "path, platform, chain",
    [("s3://bucket/a/b/data.parquet", "s3", ["bucket/a", "bucket/a/b"]),
     ("s3://bucket/logs/gs/data.parquet", "s3", ["bucket/logs", "bucket/logs/gs"]),
     ("s3a://bucket/data.parquet", "s3", ["bucket/"]),
     ("gs://gbucket/x/y.parquet", "gcs", ["gbucket/x"])],
    ids=["s3", "s3-path-with-gs", "s3a-top-level", "gcs"])
def test_bucket_paths_end_to_end(plugin, server, path, platform, chain):
    dataset = plugin.create_dataset("d", platform)
    server.requests.clear()
    gen = plugin.add_path_to_dataset(path, dataset, secrets={"key_id": "AK", "secret": "SK"},
                                     file_schema={"id": "int64"}, row_count=1200, recursive=True)
    assert server.requests == []  # lazy: nothing before the first draw
    units = run(plugin, gen)
    bucket_name = path.split("://")[1].split("/")[0]
    bucket = BucketKey(platform=platform, env="PROD", bucket_name=bucket_name)
    folders = [FolderKey(platform=platform, env="PROD", folder_abs_path=p) for p in chain]
    assert containers_in_order(units) == [bucket.as_urn()] + [f.as_urn() for f in folders]
    assert units[-1] == (dataset, "container")
    assert server.aspect(dataset, "container").container == folders[-1].as_urn()
    parents = [server.aspect(f.as_urn(), "container").container for f in folders]
    assert parents == [bucket.as_urn()] + [f.as_urn() for f in folders[:-1]]
    assert server.secrets == {"key_id": "AK", "secret": "SK"}
    custom = server.aspect(dataset, "datasetProperties").customProperties
    assert custom == {"file_schema": '{"id": "int64"}', "row_count": "1200"}
    patches = [r for r in server.requests if r["path"] == "/aspects" and r["body"]["proposal"]["changeType"] == "PATCH"]
    assert len(patches) == 2 and server.requests[0] in patches  # sent first, as patches


def test_equal_folders_in_two_buckets_stay_apart(plugin, server):
    d = plugin.create_dataset("d", "s3")
    one = containers_in_order(run(plugin, plugin.add_path_to_dataset("s3://one/a/f.csv", d)))
    two = containers_in_order(run(plugin, plugin.add_path_to_dataset("s3://two/a/f.csv", d)))
    assert one[1] != two[1]


def test_local_path_folder_chain(plugin, server, caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    dataset = plugin.create_dataset("d", "file")
    caplog.clear()
    units = run(plugin, plugin.add_path_to_dataset("/data/x/f.parquet", dataset, secrets={"s": "v"}))
    folders = [FolderKey(platform="file", env="PROD", folder_abs_path=p) for p in ["", "/data", "/data/x"]]
    assert containers_in_order(units) == [f.as_urn() for f in folders]
    assert server.aspect(dataset, "container").container == folders[-1].as_urn()
    assert server.secrets == {}  # no bucket, no secrets
    assert caplog.messages[0] == f"Creating containers for {dataset}"
    assert not any("row_count" in m or "schema" in m for m in caplog.messages)


def test_file_without_folder_is_not_associated(plugin, server, caplog):
    dataset = make_dataset_urn("file", "d")
    assert list(plugin.add_path_to_dataset("data.parquet", dataset, platform="file")) == []
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        f"Failed to associate Dataset ({dataset}) with container"]


@pytest.mark.parametrize(
    "path, platform, message",
    [("abfs://container/x", None, "Unable to determine platform from path: abfs://container/x"),
     ("s3://b/x", "S3", "Invalid platform: S3"),
     ("s3://b/x", "hive", "Invalid platform: hive"),
     ("/local/x.csv", "s3", "Unable to get get bucket name form path: /local/x.csv")],
    ids=["unknown-scheme", "upper-case", "hive", "s3-on-local-path"])
def test_refused_paths(plugin, server, path, platform, message):
    dataset = make_dataset_urn("s3", "d")
    gen = plugin.add_path_to_dataset(path, dataset, platform=platform, row_count=5)
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        next(gen)
    assert server.aspect(dataset, "datasetProperties").customProperties == {"row_count": "5"}  # sent before


def test_existing_secret_is_kept_and_the_rest_created(plugin, server, caplog):
    plugin.create_secret("a", "old")
    dataset = plugin.create_dataset("d", "s3")
    run(plugin, plugin.add_path_to_dataset("s3://b/f.csv", dataset, secrets={"a": "new", "b": "2"}))
    assert server.secrets == {"a": "old", "b": "2"}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Passed secret that already exists: a; not clobbering"]


def test_file_schema_forms(plugin, server, caplog):
    caplog.set_level(logging.INFO, logger=DOTTED)
    dataset = plugin.create_dataset("d", "file")
    run(plugin, plugin.add_path_to_dataset("/x/f", dataset, file_schema='{"a": 1}'))
    assert server.aspect(dataset, "datasetProperties").customProperties["file_schema"] == '{"a": 1}'
    assert "Serialized file_schema to JSON string in add_path_to_dataset" not in caplog.messages
    odd = object()
    run(plugin, plugin.add_path_to_dataset("/x/f", dataset, file_schema=odd))
    assert server.aspect(dataset, "datasetProperties").customProperties["file_schema"] == str(odd)
    assert any(m.startswith("Could not JSON serialize file_schema in add_path_to_dataset: ") for m in caplog.messages)


def test_path_argument_checks(plugin, server):
    for kwargs, name in [({"env": None}, "env"), ({"location": None}, "location"), ({"path": b"x"}, "path")]:
        args = {"path": "s3://b/x", "dataset_urn": "u", **kwargs}
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            plugin.add_path_to_dataset(**args)
    assert server.requests == []
