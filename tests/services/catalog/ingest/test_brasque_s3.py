"""The parquet readers on S3 objects: a real boto3 client against the moto server of the test
session, parquet objects written with pyarrow."""
import io
import os
import re
import socket
import types

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from brindlex.services.catalog.ingest import brasque
from support.brasque import OWN, OWN_MAPPING, SHARED, SHARED_MAPPING, capture, lines, make_client

META = "_common_metadata"


def data_bytes(rows=3):
    out = io.BytesIO()
    pq.write_table(pa.table({"id": list(range(rows)), "name": ["x"] * rows}, schema=OWN), out)
    return out.getvalue()


def metadata_bytes(schema=SHARED):
    out = io.BytesIO()
    pq.write_metadata(schema, out)
    return out.getvalue()


@pytest.fixture
def put(s3, bucket):
    def put(key, body):
        s3.put_object(Bucket=bucket, Key=key, Body=body)

    return put


@pytest.fixture
def probed(s3):
    """The keys head_object was asked for, in order."""
    seen = []
    s3.meta.events.register("provide-client-params.s3.HeadObject", lambda params, **_: seen.append(params["Key"]))
    return seen


@pytest.fixture
def tmp_root(tmp_path, monkeypatch):
    """The system temporary directory, for this test alone."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(root))
    return root


# ---- the search ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "key, levels, expected",
    [
        ("ds/year=2024/part-0.parquet", 1, ["ds/year=2024/_common_metadata", "ds/_common_metadata"]),
        ("ds/year=2024/part-0.parquet", 2, ["ds/year=2024/_common_metadata", "ds/_common_metadata"]),
        ("ds/year=2024/part-0.parquet", 0, ["ds/year=2024/_common_metadata"]),
        ("ds/year=2024/part-0.parquet", -1, ["ds/year=2024/_common_metadata"]),
        ("part-0.parquet", 5, ["_common_metadata"]),
        ("/ds/part-0.parquet", 5, ["/ds/_common_metadata"]),
        ("//ds/part-0.parquet", 10**20, ["//ds/_common_metadata"]),
        ("a\\b/c.parquet", 1, ["a/b/_common_metadata"]),
        ("x\\y\\z/w/c.parquet", 1, ["x/y/z/w/_common_metadata", "x/y/z/_common_metadata"]),
    ],
    ids=["default", "bucket-root-never-searched-upward", "zero", "negative", "bare-key", "leading-slash",
         "double-slash", "backslash", "backslashes-above"],
)
def test_search_probes_keys_in_order(s3, bucket, probed, caplog, key, levels, expected):
    capture(caplog)
    assert brasque.check_for_s3_common_metadata(s3, bucket, key, levels) is None
    assert probed == expected
    assert lines(caplog) == [("INFO", f"No _common_metadata file found at s3://{bucket}/{k}") for k in expected] + [
        ("INFO", f"No _common_metadata found within {levels} parent levels for s3://{bucket}/{key}")]


@pytest.mark.parametrize(
    "key, at, level",
    [
        ("ds/year=2024/part-0.parquet", "ds/year=2024/_common_metadata", 0),
        ("ds/year=2024/part-0.parquet", "ds/_common_metadata", 1),
        ("part-0.parquet", "_common_metadata", 0),
        ("a\\b/c.parquet", "a/b/_common_metadata", 0),
    ],
    ids=["beside", "parent", "bucket-root", "backslash"],
)
def test_search_finds_the_metadata_object(s3, bucket, put, probed, caplog, key, at, level):
    put(at, metadata_bytes())
    put(META if at != META else "ds/" + META, metadata_bytes())  # farther or elsewhere: never reached
    capture(caplog)
    assert brasque.check_for_s3_common_metadata(s3, bucket=bucket, key=key) == at
    assert probed[-1] == at and len(probed) == level + 1
    if level:
        assert lines(caplog)[-1] == ("INFO", f"Found parent _common_metadata file at s3://{bucket}/{at} (level 1)")
    else:
        assert lines(caplog) == [("INFO", f"Found _common_metadata file at s3://{bucket}/{at}")]


def test_search_error_is_logged_and_answered_with_none(s3, bucket, monkeypatch, caplog):
    def dirname(p):
        raise ValueError("no directory here")

    monkeypatch.setattr(brasque, "os", types.SimpleNamespace(path=types.SimpleNamespace(dirname=dirname)))
    capture(caplog)
    assert brasque.check_for_s3_common_metadata(s3, bucket, "ds/x.parquet") is None
    assert lines(caplog) == [("ERROR", "Error checking for S3 _common_metadata: no directory here")]


# ---- the reader ----------------------------------------------------------------------------

TMP_COPY = re.compile(r"(?P<dir>.+)/tmp[^/]+\.parquet$")


def test_reader_with_metadata_beside(s3, bucket, put, tmp_root, caplog):
    put("ds/part-0.parquet", data_bytes(rows=7))
    put("ds/" + META, metadata_bytes())
    capture(caplog)
    assert brasque.get_schema_and_row_count_from_s3(s3, bucket, "ds/part-0.parquet") == (SHARED_MAPPING, 7)
    assert lines(caplog) == [
        ("INFO", f"Found _common_metadata file at s3://{bucket}/ds/{META}"),
        ("INFO", f"Using _common_metadata file for schema extraction from S3: s3://{bucket}/ds/{META}"),
    ]
    assert list(tmp_root.iterdir()) == []


@pytest.mark.parametrize("key, at", [("ds/year=2024/part-0.parquet", "ds/" + META), ("a\\b/c.parquet", "a/b/" + META)],
                         ids=["parent", "backslash"])
def test_reader_with_metadata_elsewhere(s3, bucket, put, tmp_root, caplog, key, at):
    put(key, data_bytes(rows=2))
    put(at, metadata_bytes())
    capture(caplog)
    assert brasque.get_schema_and_row_count_from_s3(s3, bucket, key, max_parent_levels=1) == (SHARED_MAPPING, 2)
    assert lines(caplog)[-1] == (
        "INFO", f"Using parent directory _common_metadata file for schema extraction from S3: s3://{bucket}/{at}")
    assert list(tmp_root.iterdir()) == []


def test_reader_without_metadata_reads_the_object_itself(s3, bucket, put, tmp_root, caplog):
    put("ds/part-0.parquet", data_bytes(rows=4))
    capture(caplog)
    assert brasque.get_schema_and_row_count_from_s3(s3, bucket, "ds/part-0.parquet") == (OWN_MAPPING, 4)
    logged = lines(caplog)
    copy = TMP_COPY.match(logged[3][1].rsplit(" ", 1)[1])
    assert copy and os.path.dirname(copy["dir"]) == str(tmp_root)  # a directory of the call's own
    assert logged == [
        ("INFO", f"No _common_metadata file found at s3://{bucket}/ds/{META}"),
        ("INFO", f"No _common_metadata found within 1 parent levels for s3://{bucket}/ds/part-0.parquet"),
        ("INFO", f"No _common_metadata found, extracting schema directly from S3 file: s3://{bucket}/ds/part-0.parquet"),
        ("INFO", f"No _common_metadata found within 0 parent levels for {copy[0]}"),
        ("INFO", f"No _common_metadata found, extracting schema directly from file: {copy[0]}"),
        ("INFO", f"Schema is JSON serializable: {OWN_MAPPING}"),
    ]
    assert list(tmp_root.iterdir()) == []


def test_a_metadata_file_planted_in_the_temporary_folder_is_ignored(s3, bucket, put, tmp_root):
    put("part-0.parquet", data_bytes(rows=3))
    planted = pa.schema([("planted", pa.string())])
    pq.write_metadata(planted, tmp_root / META)
    assert brasque.get_schema_and_row_count_from_s3(s3, bucket, "part-0.parquet") == (OWN_MAPPING, 3)
    assert [p.name for p in tmp_root.iterdir()] == [META]


@pytest.mark.parametrize("with_metadata, suffixes", [(False, [".parquet"]), (True, [".parquet", META])],
                         ids=["object-only", "with-metadata"])
def test_copies_are_kept_temporary_files_closed_at_once(s3, bucket, put, tmp_root, monkeypatch, with_metadata,
                                                         suffixes):
    import tempfile

    made = []
    named = tempfile.NamedTemporaryFile

    def spy(*args, **kwargs):
        made.append((args, kwargs, named(*args, **kwargs)))
        return made[-1][2]

    monkeypatch.setattr(tempfile, "NamedTemporaryFile", spy)
    put("ds/part-0.parquet", data_bytes())
    if with_metadata:
        put("ds/" + META, metadata_bytes())
    assert brasque.get_schema_and_row_count_from_s3(s3, bucket, "ds/part-0.parquet")[1] == 3
    assert [kwargs["suffix"] for _, kwargs, _ in made] == suffixes
    for args, kwargs, file in made:
        assert args == () and kwargs["delete"] is False and file.closed
        assert os.path.dirname(kwargs["dir"]) == str(tmp_root) and not os.path.exists(kwargs["dir"])
    assert list(tmp_root.iterdir()) == []


def test_credentials_are_type_checked_and_otherwise_unused(s3, bucket, put, tmp_root):
    put("ds/part-0.parquet", data_bytes(rows=1))
    assert brasque.get_schema_and_row_count_from_s3(
        s3, bucket, "ds/part-0.parquet", "AKIA-unused", "unused", "http://192.0.2.1:1", "nowhere-1", 0) == (OWN_MAPPING, 1)


def _after_head_delete(s3, bucket, doomed):
    """The object `doomed` goes away right after head_object has seen it."""
    s3.meta.events.register(
        "after-call.s3.HeadObject", lambda **_: s3.delete_object(Bucket=bucket, Key=doomed))


@pytest.mark.parametrize("fault", ["missing-object", "not-parquet", "metadata-not-parquet", "metadata-gone",
                                   "metadata-empty"])
def test_reader_failures_give_an_empty_result_and_leave_nothing(s3, bucket, put, tmp_root, caplog, fault):
    key = "ds/part-0.parquet"
    if fault != "missing-object":
        put(key, b"id,name\n1,a\n" if fault == "not-parquet" else data_bytes())
    if fault.startswith("metadata"):
        put("ds/" + META, {"metadata-not-parquet": b"PAR1 nonsense PAR1", "metadata-empty": b""}.get(fault, metadata_bytes()))
    if fault == "metadata-gone":
        _after_head_delete(s3, bucket, "ds/" + META)
    capture(caplog)
    result = brasque.get_schema_and_row_count_from_s3(s3, bucket, key)
    assert result == ({}, 0) and type(result) is tuple
    level, message = lines(caplog)[-1]
    if fault == "not-parquet":  # the local reader answers for the copy it was given
        assert level == "ERROR" and TMP_COPY.match(message.split(": ")[0].rsplit(" ", 1)[1])
        assert message.startswith("Error extracting schema from parquet file ")
    else:
        assert level == "ERROR" and message.startswith(f"Error extracting schema from S3 parquet file {bucket}/{key}: ")
    if fault.startswith("metadata"):  # no fallback to the object's own schema
        assert not any("extracting schema directly" in m for _, m in lines(caplog))
    assert list(tmp_root.iterdir()) == []


def test_a_failed_removal_fails_the_read_and_the_directory_still_goes(s3, bucket, put, tmp_root, monkeypatch, caplog):
    put("ds/part-0.parquet", data_bytes())

    def remove(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(brasque, "os", types.SimpleNamespace(path=os.path, close=os.close, remove=remove))
    capture(caplog)
    assert brasque.get_schema_and_row_count_from_s3(s3, bucket, "ds/part-0.parquet") == ({}, 0)
    level, message = lines(caplog)[-1]
    assert level == "ERROR" and "Permission denied" in message
    assert list(tmp_root.iterdir()) == []


@pytest.mark.parametrize("with_metadata", [False, True], ids=["object-only", "with-metadata"])
def test_an_interrupt_passes_through_after_the_clean_up(s3, bucket, put, tmp_root, monkeypatch, with_metadata):
    put("ds/part-0.parquet", data_bytes())
    if with_metadata:
        put("ds/" + META, metadata_bytes())

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(brasque, "schema_to_dict", interrupt)
    monkeypatch.setattr(brasque, "get_schema_and_row_count_from_file", interrupt)
    with pytest.raises(KeyboardInterrupt):
        brasque.get_schema_and_row_count_from_s3(s3, bucket, "ds/part-0.parquet")
    assert list(tmp_root.iterdir()) == []


def test_unreachable_endpoint(tmp_root, caplog):
    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = make_client(f"http://127.0.0.1:{port}", retries={"total_max_attempts": 1}, connect_timeout=1)
    key = "ds/year=2024/part-0.parquet"
    capture(caplog)
    assert brasque.get_schema_and_row_count_from_s3(client, "bkt", key) == ({}, 0)
    logged = lines(caplog)
    assert logged[:3] == [
        ("INFO", f"No _common_metadata file found at s3://bkt/ds/year=2024/{META}"),
        ("INFO", f"No _common_metadata file found at s3://bkt/ds/{META}"),
        ("INFO", f"No _common_metadata found within 1 parent levels for s3://bkt/{key}"),
    ]
    assert len(logged) == 4 and logged[3][0] == "ERROR"
    assert logged[3][1].startswith(f"Error extracting schema from S3 parquet file bkt/{key}: Could not connect")
    assert list(tmp_root.iterdir()) == []


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("b", 5), {}, "Argument 'key' has incorrect type (expected str, got int)"),
        ((Text("b"), "k"), {}, "Argument 'bucket' has incorrect type (expected str, got Text)"),
        (("b", "k", 1), {}, "Argument 'access_key_id' has incorrect type (expected str, got int)"),
        (("b", "k"), {"region": b"eu"}, "Argument 'region' has incorrect type (expected str, got bytes)"),
        (("b", "k"), {"endpoint_url": 8080}, "Argument 'endpoint_url' has incorrect type (expected str, got int)"),
        (("b", "k"), {"max_parent_levels": True}, "Argument 'max_parent_levels' has incorrect type (expected int, got bool)"),
    ],
    ids=["key", "bucket-subclass", "access-key", "region", "endpoint", "levels"],
)
def test_wrong_types_are_refused_before_anything_is_made(s3, probed, tmp_root, caplog, args, kwargs, message):
    capture(caplog)
    with pytest.raises(TypeError) as err:
        brasque.get_schema_and_row_count_from_s3(s3, *args, **kwargs)
    assert str(err.value) == message
    assert probed == [] and lines(caplog) == [] and list(tmp_root.iterdir()) == []
    with pytest.raises(TypeError, match="max_parent_levels"):
        brasque.check_for_s3_common_metadata(s3, "b", "k", 1.5)


# A daemon thread is in the download when the interpreter finalizes: the clean-up
# of the copies must let its forced unwind pass without touching Python.
DAEMON_AT_EXIT = """
from brindlex.services.catalog.ingest import brasque
class Client:
    def head_object(self, **_):
        if sys.argv[1] == "without":
            raise KeyError("no metadata object")
    def download_file(self, bucket, key, target):
        time.sleep(0.5)
def run():
    brasque.get_schema_and_row_count_from_s3(Client(), "bucket", "a/b.parquet", max_parent_levels=0)
"""


@pytest.mark.parametrize("metadata", ["with", "without"])
def test_a_daemon_thread_in_a_download_at_exit(daemon_at_exit, metadata):
    assert daemon_at_exit(DAEMON_AT_EXIT, metadata) == "exiting\n"
