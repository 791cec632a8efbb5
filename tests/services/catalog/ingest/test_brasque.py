"""The parquet readers on local files: the _common_metadata search, the reader, the schema
mapping and the name test, on real files written with pyarrow."""
import json
import logging
import os
import pathlib
import threading
import types

import pyarrow as pa
import pytest

from brindlex.services.catalog.ingest import brasque
from support.brasque import LOGGER, OWN, OWN_MAPPING, SHARED_MAPPING, capture, lines, write_data, write_metadata

META = "_common_metadata"


# ---- the module ----------------------------------------------------------------------------

def test_module_loads_its_libraries_and_a_bare_logger():
    import boto3
    import pandas
    import pyarrow.parquet

    assert brasque.pd is pandas and brasque.boto3 is boto3 and brasque.pq is pyarrow.parquet
    assert brasque.logger is logging.getLogger(LOGGER)
    assert brasque.logger.level == logging.NOTSET and brasque.logger.handlers == []


# ---- the search ----------------------------------------------------------------------------

@pytest.fixture
def probes(monkeypatch):
    """The paths the search tests, in order; nothing on disk answers yes."""
    seen = []

    def exists(p):
        seen.append(p)
        return False

    monkeypatch.setattr(brasque, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=os.path.dirname, join=os.path.join, exists=exists, isfile=os.path.isfile)))
    return seen


@pytest.mark.parametrize(
    "file_path, levels, expected",
    [
        ("/data/ds/year=2024/part-0.parquet", 1, ["/data/ds/year=2024/_common_metadata", "/data/ds/_common_metadata"]),
        ("/data/ds/year=2024/part-0.parquet", 0, ["/data/ds/year=2024/_common_metadata"]),
        ("/data/ds/year=2024/part-0.parquet", -3, ["/data/ds/year=2024/_common_metadata"]),
        ("/data/ds/year=2024/part-0.parquet", 2, ["/data/ds/year=2024/_common_metadata", "/data/ds/_common_metadata",
                                                  "/data/_common_metadata"]),
        # the root is never searched upward, however many levels are allowed
        ("/data/ds/year=2024/part-0.parquet", 10**30, ["/data/ds/year=2024/_common_metadata",
                                                       "/data/ds/_common_metadata", "/data/_common_metadata"]),
        ("/x.parquet", 5, ["/_common_metadata"]),
        ("//x.parquet", 5, ["//_common_metadata"]),
        ("//data/x.parquet", 5, ["//data/_common_metadata"]),
        ("part-0.parquet", 5, ["_common_metadata"]),
        ("a/b/c.parquet", 5, ["a/b/_common_metadata", "a/_common_metadata"]),
        ("a//b///c.parquet", 5, ["a//b/_common_metadata", "a/_common_metadata"]),
        ("/data/ds/", 1, ["/data/ds/_common_metadata", "/data/_common_metadata"]),
    ],
    ids=["default", "zero", "negative", "two", "huge", "root-file", "double-slash-root", "double-slash-dir",
         "bare-name", "relative", "repeated-slashes", "trailing-slash"],
)
def test_search_probes_in_order(probes, caplog, file_path, levels, expected):
    capture(caplog)
    assert brasque.check_for_common_metadata(file_path, levels) is None
    assert probes == expected
    assert lines(caplog) == [("INFO", f"No _common_metadata found within {levels} parent levels for {file_path}")]


def test_found_beside_the_file(tmp_path, caplog):
    data = write_data(tmp_path / "ds" / "part-0.parquet")
    meta = write_metadata(tmp_path / "ds" / META)
    write_metadata(tmp_path / META)  # a nearer one wins
    capture(caplog)
    assert brasque.check_for_common_metadata(str(data), max_parent_levels=3) == str(meta)
    assert lines(caplog) == [("INFO", f"Found _common_metadata file at {meta}")]


@pytest.mark.parametrize("levels, found_at", [(1, None), (2, 2), (3, 2)], ids=["one", "two", "three"])
def test_found_above_the_file_within_the_levels(tmp_path, caplog, levels, found_at):
    data = write_data(tmp_path / "ds" / "year=2024" / "month=1" / "part-0.parquet")
    meta = write_metadata(tmp_path / "ds" / META)
    capture(caplog)
    found = brasque.check_for_common_metadata(str(data), levels)
    if found_at is None:
        assert found is None
        assert lines(caplog) == [("INFO", f"No _common_metadata found within {levels} parent levels for {data}")]
    else:
        assert found == str(meta)
        assert lines(caplog) == [("INFO", f"Found parent _common_metadata file at {meta} (level {found_at})")]


def test_relative_paths_stay_below_their_first_component(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_metadata(tmp_path / META)
    write_metadata(tmp_path / "ds" / META)
    assert brasque.check_for_common_metadata("ds/a/b/c.parquet", 10) == f"ds/{META}"
    assert brasque.check_for_common_metadata("part-0.parquet", 10) == META
    os.remove(tmp_path / "ds" / META)
    # the working directory holds one, but it lies above the path's first component
    assert brasque.check_for_common_metadata("ds/a/b/c.parquet", 10) is None
    os.remove(tmp_path / META)
    assert brasque.check_for_common_metadata("part-0.parquet", 10) is None


@pytest.mark.parametrize("kind", ["directory", "dangling-link", "link-to-directory", "link-to-file"])
def test_only_regular_files_count(tmp_path, kind):
    data = write_data(tmp_path / "ds" / "part-0.parquet")
    target = tmp_path / "elsewhere"
    if kind == "directory":
        (tmp_path / "ds" / META).mkdir()
    elif kind == "dangling-link":
        (tmp_path / "ds" / META).symlink_to(target)
    elif kind == "link-to-directory":
        target.mkdir()
        (tmp_path / "ds" / META).symlink_to(target)
    else:
        write_metadata(target)
        (tmp_path / "ds" / META).symlink_to(target)
    found = brasque.check_for_common_metadata(str(data), 0)
    assert found == (str(tmp_path / "ds" / META) if kind == "link-to-file" else None)


@pytest.mark.parametrize("exists, isfile, found", [(True, True, True), (True, False, False), (False, True, False)],
                         ids=["regular-file", "exists-only", "file-test-only"])
def test_a_probe_asks_whether_the_path_exists_and_then_whether_it_is_a_file(monkeypatch, exists, isfile, found):
    asked = []

    def answer(question, yes):
        def ask(p):
            asked.append((question, p))
            return yes

        return ask

    monkeypatch.setattr(brasque, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=os.path.dirname, join=os.path.join, exists=answer("exists", exists), isfile=answer("isfile", isfile))))
    assert brasque.check_for_common_metadata("/d/x.parquet", 0) == ("/d/_common_metadata" if found else None)
    assert asked == [("exists", "/d/_common_metadata")] + ([("isfile", "/d/_common_metadata")] if exists else [])


def test_name_match_is_exact(tmp_path):
    data = write_data(tmp_path / "ds" / "part-0.parquet")
    write_metadata(tmp_path / "ds" / "_Common_Metadata")
    write_metadata(tmp_path / "ds" / "_common_metadata.parquet")
    assert brasque.check_for_common_metadata(str(data)) is None


@pytest.mark.parametrize("raised, caught", [(OSError("disk gone"), True), (KeyboardInterrupt(), False)],
                         ids=["error", "interrupt"])
def test_search_failure_is_logged_not_raised(monkeypatch, caplog, raised, caught):
    def exists(p):
        raise raised

    monkeypatch.setattr(brasque, "os", types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=os.path.dirname, join=os.path.join, exists=exists, isfile=os.path.isfile)))
    capture(caplog)
    if caught:
        assert brasque.check_for_common_metadata("/d/x.parquet") is None
        assert lines(caplog) == [("ERROR", "Error checking for _common_metadata: disk gone")]
    else:
        with pytest.raises(KeyboardInterrupt):
            brasque.check_for_common_metadata("/d/x.parquet")


# ---- the reader ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "levels, found, used, mapping",
    [
        (1, None, None, SHARED_MAPPING),
        (1, "Found parent _common_metadata file at {meta} (level 1)",
         "Using parent directory _common_metadata file for schema extraction: {meta}", SHARED_MAPPING),
        (0, "No _common_metadata found within 0 parent levels for {data}",
         "No _common_metadata found, extracting schema directly from file: {data}", OWN_MAPPING),
    ],
    ids=["beside", "parent", "no-levels"],
)
def test_reader_takes_the_schema_it_finds_and_the_rows_from_the_file(tmp_path, caplog, levels, found, used, mapping):
    beside = found is None
    data = write_data(tmp_path / "data" / "ds" / ("" if beside else "year=2024") / "part-0.parquet", rows=5)
    meta = write_metadata(tmp_path / "data" / "ds" / META)
    if beside:
        write_metadata(tmp_path / "data" / META, OWN)  # a farther one loses
        found, used = "Found _common_metadata file at {meta}", "Using _common_metadata file for schema extraction: {meta}"
    capture(caplog)
    result = brasque.get_schema_and_row_count_from_file(str(data), max_parent_levels=levels)
    assert type(result) is tuple and result == (mapping, 5)
    assert json.loads(json.dumps(result[0])) == result[0] and list(result[0]) == list(mapping)
    assert lines(caplog) == [
        ("INFO", found.format(meta=meta, data=data)),
        ("INFO", used.format(meta=meta, data=data)),
        ("INFO", f"Schema is JSON serializable: {mapping}"),
    ]


def test_reader_of_an_empty_file(tmp_path):
    data = write_data(tmp_path / "empty.parquet", rows=0)
    assert brasque.get_schema_and_row_count_from_file(str(data)) == (OWN_MAPPING, 0)


@pytest.mark.parametrize("broken", ["corrupt-metadata", "empty-metadata", "missing-file", "corrupt-file",
                                    "file-is-a-directory"])
def test_reader_failures_give_an_empty_result(tmp_path, caplog, broken):
    data = tmp_path / "ds" / "part-0.parquet"
    if broken != "missing-file":
        write_data(data)
    if broken == "corrupt-metadata":
        (tmp_path / "ds" / META).write_bytes(b"PAR1 not a footer PAR1")
    elif broken == "empty-metadata":
        (tmp_path / "ds" / META).write_bytes(b"")
    elif broken == "corrupt-file":
        data.write_bytes(b"id,name\n1,a\n")
    elif broken == "file-is-a-directory":
        data.unlink()
        data.mkdir()
    capture(caplog)
    result = brasque.get_schema_and_row_count_from_file(str(data))
    assert result == ({}, 0) and type(result) is tuple and type(result[0]) is dict
    level, message = lines(caplog)[-1]
    assert level == "ERROR" and message.startswith(f"Error extracting schema from parquet file {data}: ")
    if broken.endswith("metadata"):  # no fallback to the file's own schema
        assert not any("extracting schema directly" in m for _, m in lines(caplog))


def test_reader_turns_values_to_text_when_json_refuses(tmp_path, monkeypatch, caplog):
    data = write_data(tmp_path / "part-0.parquet")
    monkeypatch.setattr(brasque, "schema_to_dict", lambda schema: {"id": {1, 2}, "name": "string"})
    capture(caplog)
    mapping, rows = brasque.get_schema_and_row_count_from_file(str(data))
    assert rows == 3 and mapping == {"id": str({1, 2}), "name": "string"}
    assert list(mapping) == ["id", "name"]
    assert lines(caplog)[-1] == (
        "WARNING", "Schema is not JSON serializable: Object of type set is not JSON serializable. Converting to strings.")


def test_reader_answers_other_json_errors_with_an_empty_result(tmp_path, monkeypatch, caplog):
    data = write_data(tmp_path / "part-0.parquet")
    looped = {}
    looped["self"] = looped
    monkeypatch.setattr(brasque, "schema_to_dict", lambda schema: looped)
    capture(caplog)
    assert brasque.get_schema_and_row_count_from_file(str(data)) == ({}, 0)
    assert lines(caplog)[-1] == (
        "ERROR", f"Error extracting schema from parquet file {data}: Circular reference detected")


def test_reader_calls_the_search_and_mapping_by_their_module_names(tmp_path, monkeypatch):
    data = write_data(tmp_path / "part-0.parquet")
    monkeypatch.setattr(brasque, "check_for_common_metadata", lambda path, levels: None)
    monkeypatch.setattr(brasque, "schema_to_dict", lambda schema: {"seen": schema.names})
    assert brasque.get_schema_and_row_count_from_file(str(data)) == ({"seen": ["id", "name"]}, 3)


def test_readers_run_side_by_side(tmp_path):
    files = [write_data(tmp_path / f"ds{i}" / "part-0.parquet", rows=i) for i in range(8)]
    for i in range(0, 8, 2):
        write_metadata(tmp_path / f"ds{i}" / META)
    results = [None] * 8

    def read(i):
        for _ in range(20):
            results[i] = brasque.get_schema_and_row_count_from_file(str(files[i]))

    threads = [threading.Thread(target=read, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(SHARED_MAPPING if i % 2 == 0 else OWN_MAPPING, i) for i in range(8)]


# ---- the schema mapping ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "field_type, expected",
    [
        (pa.int64(), "int64"),
        (pa.list_(pa.string()), {"type": "list", "value_type": "string"}),
        (pa.list_(pa.struct([("a", pa.int8())])), {"type": "list", "value_type": "struct<a: int8>"}),
        (pa.list_(pa.list_(pa.int32())), {"type": "list", "value_type": "list<item: int32>"}),
        (pa.struct([("street", pa.string()), ("geo", pa.struct([("lat", pa.float64())])),
                    ("tags", pa.list_(pa.string()))]),
         {"type": "struct", "fields": {"street": "string", "geo": "struct<lat: double>", "tags": "list<item: string>"}}),
        (pa.struct([]), {"type": "struct", "fields": {}}),
        (pa.struct([("a", pa.int8()), ("b", pa.string()), ("a", pa.float32())]),
         {"type": "struct", "fields": {"a": "float", "b": "string"}}),
        (pa.large_list(pa.string()), str(pa.large_list(pa.string()))),
        (pa.list_(pa.int8(), 3), str(pa.list_(pa.int8(), 3))),
        (pa.map_(pa.string(), pa.int64()), str(pa.map_(pa.string(), pa.int64()))),
        (pa.timestamp("ms", tz="UTC"), "timestamp[ms, tz=UTC]"),
        (pa.dictionary(pa.int32(), pa.string()), str(pa.dictionary(pa.int32(), pa.string()))),
        (pa.decimal128(10, 2), "decimal128(10, 2)"),
    ],
    ids=["int", "list", "list-of-struct", "list-of-list", "struct", "empty-struct", "struct-repeated-child",
         "large-list", "fixed-size-list", "map", "timestamp", "dictionary", "decimal"],
)
def test_mapping_of_each_type(field_type, expected):
    mapping = brasque.schema_to_dict(pa.schema([pa.field("c", field_type)]))
    assert mapping == {"c": expected}
    if isinstance(expected, dict):
        assert list(mapping["c"]) == list(expected)
        if expected["type"] == "struct":
            assert list(mapping["c"]["fields"]) == list(expected["fields"])


def test_mapping_keeps_schema_order_and_the_first_position_of_a_repeated_name():
    schema = pa.schema([("z", pa.int8()), ("a", pa.string()), ("z", pa.float64()), ("m", pa.bool_())])
    mapping = brasque.schema_to_dict(schema)
    assert list(mapping.items()) == [("z", "double"), ("a", "string"), ("m", "bool")]


def test_mapping_of_an_empty_schema():
    assert brasque.schema_to_dict(pa.schema([])) == {}


def test_mapping_is_made_of_fresh_plain_values():
    one = brasque.schema_to_dict(pa.schema([("s", pa.struct([("a", pa.int8())]))]))
    two = brasque.schema_to_dict(pa.schema([("s", pa.struct([("a", pa.int8())]))]))
    assert one == two and one["s"] is not two["s"]
    assert type(one) is dict and type(one["s"]["fields"]["a"]) is str


def test_mapping_falls_back_to_text_when_json_refuses(caplog):
    Field = types.SimpleNamespace
    schema = [Field(name=("a", 1), type=pa.int8()), Field(name="b", type=pa.list_(pa.int8()))]
    capture(caplog)
    mapping = brasque.schema_to_dict(schema)
    assert mapping == {("a", 1): "int8", "b": str({"type": "list", "value_type": "int8"})}
    assert lines(caplog) == [("WARNING", "Schema conversion to JSON failed, converting to string representation")]


@pytest.mark.parametrize("schema, error", [(5, TypeError), ([types.SimpleNamespace(name="a")], AttributeError)],
                         ids=["not-iterable", "field-without-type"])
def test_mapping_passes_other_failures_on(schema, error):
    with pytest.raises(error):
        brasque.schema_to_dict(schema)


def test_mapping_result_is_checked(monkeypatch):
    monkeypatch.setattr(brasque, "json", types.SimpleNamespace(dumps=json.dumps, loads=lambda text: [text]))
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        brasque.schema_to_dict(pa.schema([("a", pa.int8())]))


# ---- the name test ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "path, expected",
    [("a.parquet", True), ("A/B.PARQUET", True), ("x.pq", True), ("x.PQ", True), ("/d/.parquet", True),
     ("x.parquet.gz", False), ("x.parq", False), ("parquet", False), ("x.pqt", False), ("", False),
     ("İ.PARQUET", True), ("x.parquet/", False)],
)
def test_is_parquet_file(path, expected):
    assert brasque.is_parquet_file(path) is expected
    assert brasque.is_parquet_file(file_path=path) is expected


# ---- declared types --------------------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: brasque.check_for_common_metadata("x.parquet", True), "Argument 'max_parent_levels' has incorrect type (expected int, got bool)"),
        (lambda: brasque.check_for_common_metadata("x.parquet", 1.0), "Argument 'max_parent_levels' has incorrect type (expected int, got float)"),
        (lambda: brasque.check_for_common_metadata(pathlib.Path("x.parquet")), "Argument 'file_path' has incorrect type (expected str, got PosixPath)"),
        (lambda: brasque.get_schema_and_row_count_from_file(Text("x.parquet")), "Argument 'file_path' has incorrect type (expected str, got Text)"),
        (lambda: brasque.get_schema_and_row_count_from_file(b"x.parquet"), "Argument 'file_path' has incorrect type (expected str, got bytes)"),
        (lambda: brasque.get_schema_and_row_count_from_file("x.parquet", None), "Argument 'max_parent_levels' has incorrect type (expected int, got NoneType)"),
        (lambda: brasque.is_parquet_file(None), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
    ],
    ids=["bool-levels", "float-levels", "path-object", "str-subclass", "bytes", "none-levels", "none-path"],
)
def test_wrong_types_are_refused_before_anything_runs(caplog, call, message):
    capture(caplog)
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message and lines(caplog) == []
