"""brasque.py: parquet files for the reader tests, written with pyarrow, and the
reader's log lines."""
import logging

import pyarrow as pa
import pyarrow.parquet as pq

LOGGER = "brindlex.services.catalog.ingest.brasque"

# A data file's own columns, and the wider schema its dataset's _common_metadata declares,
# so that a test can tell which of the two described the file.
OWN = pa.schema([("id", pa.int64()), ("name", pa.string())])
OWN_MAPPING = {"id": "int64", "name": "string"}
SHARED = pa.schema([
    ("id", pa.int64()),
    ("name", pa.string()),
    ("tags", pa.list_(pa.string())),
    ("address", pa.struct([("street", pa.string()), ("geo", pa.struct([("lat", pa.float64())]))])),
])
SHARED_MAPPING = {
    "id": "int64",
    "name": "string",
    "tags": {"type": "list", "value_type": "string"},
    "address": {"type": "struct", "fields": {"street": "string", "geo": "struct<lat: double>"}},
}


def write_data(path, rows=3):
    """A parquet data file with the OWN columns and `rows` rows (in two row groups when it can)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    table = pa.table({"id": list(range(rows)), "name": [f"n{i}" for i in range(rows)]}, schema=OWN)
    pq.write_table(table, path, row_group_size=max(1, rows // 2 or 1))
    return path


def write_metadata(path, schema=SHARED):
    """A _common_metadata file (footer only) declaring `schema`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    pq.write_metadata(schema, path)
    return path


def lines(caplog):
    """(level name, message) of every record the module logged."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def capture(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def make_client(endpoint, **config):
    import boto3
    from botocore.config import Config

    return boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="testing",
                        aws_secret_access_key="testing", config=Config(**config))
