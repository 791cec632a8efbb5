"""test_downloads.py: model download records."""
import json
import uuid
from datetime import datetime
from types import SimpleNamespace
from typing import List, Optional
from uuid import UUID

import pydantic
import pytest

import brindlex.services.models.schemas.downloads as downloads
from brindlex.services.models.schemas.solvane import BaseModel

R = ...  # required

FIELDS = {
    "ModelDownloadRequest": [
        ("model", str, R),
        ("version", Optional[str], None),
        ("hub", Optional[str], None),
        ("files_to_download", Optional[List[str]], None),
        ("deploy_after_download", Optional[bool], True),
        ("novice_selected_context", Optional[int], None),
    ],
    "ModelFileDownloadRequest": [
        ("model", str, R),
        ("file_name", str, R),
        ("version", Optional[str], None),
        ("hub", Optional[str], None),
    ],
    "ModelDownloadStatus": [
        ("id", UUID, R),
        ("m_id", UUID, R),
        ("name", str, R),
        ("download", bool, R),
        ("is_downloading", bool, R),
        ("storage_location", Optional[str], None),
        ("download_node", Optional[str], None),
        ("download_percentage", Optional[int], None),
        ("download_elapsed", Optional[str], None),
        ("download_remaining", Optional[str], None),
        ("download_throughput", Optional[str], None),
        ("dl_requested_at", Optional[datetime], None),
        ("download_pid", Optional[int], None),
        ("download_process_start_time", Optional[float], None),
        ("download_cancelled_at", Optional[datetime], None),
    ],
    "ModelDownloadCancelResponse": [
        ("result", bool, R),
        ("message", str, R),
        ("file_id", UUID, R),
        ("cancelled_at", Optional[datetime], None),
    ],
    "BulkDownloadCancelResponse": [
        ("result", bool, R),
        ("message", str, R),
        ("total_downloads", int, R),
        ("cancelled_count", int, R),
        ("failed_count", int, R),
        ("cancelled_files", List[UUID], []),
        ("failed_files", List[UUID], []),
        ("cancelled_at", Optional[datetime], None),
    ],
}

DOCS = {
    "ModelDownloadRequest": "\n    Request object for downloading a model.\n    ",
    "ModelFileDownloadRequest": "\n    Request object for downloading a specific file from a model.\n    ",
    "ModelDownloadStatus": "\n    Status object for a model download.\n    ",
    "ModelDownloadCancelResponse": "Response object for download cancellation.",
    "BulkDownloadCancelResponse": "Response object for bulk download cancellation.",
}


def shape(cls):
    return [(n, f.annotation, R if f.is_required() else f.default) for n, f in cls.model_fields.items()]


def test_module():
    assert downloads.__file__.endswith(".so")
    assert [n for n in vars(downloads) if not n.startswith("__")] == [
        "BaseModel", "Optional", "List", "datetime", "UUID", *FIELDS]
    assert downloads.BaseModel is BaseModel


@pytest.mark.parametrize("name", list(FIELDS))
def test_record_shape(name):
    cls = getattr(downloads, name)
    assert cls.__bases__ == (BaseModel,)
    assert (cls.__module__, cls.__qualname__) == (downloads.__name__, name)
    assert cls.__doc__ == DOCS[name]
    assert "Config" not in vars(cls)
    assert cls.model_config.get("from_attributes") is True
    assert shape(cls) == FIELDS[name]
    schema = cls.model_json_schema()
    assert schema["description"] == DOCS[name].strip()
    assert not any("description" in p for p in schema["properties"].values())


def test_download_request_defaults():
    r = downloads.ModelDownloadRequest(model="llama")
    assert r.model_dump() == {"model": "llama", "version": None, "hub": None, "files_to_download": None,
                              "deploy_after_download": True, "novice_selected_context": None}
    assert downloads.ModelDownloadRequest(model="m", deploy_after_download=None).deploy_after_download is None


def test_bulk_lists_are_per_record():
    kw = dict(result=True, message="m", total_downloads=0, cancelled_count=0, failed_count=0)
    a, b = downloads.BulkDownloadCancelResponse(**kw), downloads.BulkDownloadCancelResponse(**kw)
    a.cancelled_files.append(uuid.uuid4())
    a.failed_files.append(uuid.uuid4())
    assert (b.cancelled_files, b.failed_files) == ([], [])
    assert downloads.BulkDownloadCancelResponse(**kw).cancelled_files == []


def test_status_from_attributes():
    ids = uuid.uuid4(), uuid.uuid4()
    row = SimpleNamespace(id=ids[0], m_id=ids[1], name="llama", download=True, is_downloading=False,
                          download_percentage=40, dl_requested_at=datetime(2025, 1, 2, 3, 4, 5),
                          download_process_start_time=1.5, unrelated="x")
    s = downloads.ModelDownloadStatus.model_validate(row)
    assert type(s) is downloads.ModelDownloadStatus
    assert (s.id, s.m_id, s.name, s.download, s.is_downloading) == (*ids, "llama", True, False)
    assert (s.download_percentage, s.download_process_start_time) == (40, 1.5)
    assert s.dl_requested_at == datetime(2025, 1, 2, 3, 4, 5)
    assert (s.storage_location, s.download_node, s.download_pid, s.download_cancelled_at) == (None,) * 4
    assert not hasattr(s, "unrelated")


STATUS = dict(id=str(uuid.UUID(int=1)), m_id=str(uuid.UUID(int=2)), name="n", download=True,
              is_downloading=False)


@pytest.mark.parametrize("cls, data, loc", [
    pytest.param("ModelDownloadRequest", {}, "model", id="request-no-model"),
    pytest.param("ModelDownloadRequest", {"model": "m", "files_to_download": "a.bin"}, "files_to_download",
                 id="request-files-not-list"),
    pytest.param("ModelDownloadRequest", {"model": "m", "novice_selected_context": "lots"},
                 "novice_selected_context", id="request-context-not-int"),
    pytest.param("ModelFileDownloadRequest", {"model": "m"}, "file_name", id="file-no-name"),
    pytest.param("ModelDownloadStatus", {**STATUS, "id": "nope"}, "id", id="status-bad-uuid"),
    pytest.param("ModelDownloadStatus", {k: v for k, v in STATUS.items() if k != "is_downloading"},
                 "is_downloading", id="status-missing-flag"),
    pytest.param("ModelDownloadStatus", {**STATUS, "download_percentage": 12.5}, "download_percentage",
                 id="status-fractional-percentage"),
    pytest.param("ModelDownloadStatus", {**STATUS, "dl_requested_at": "yesterday"}, "dl_requested_at",
                 id="status-bad-datetime"),
    pytest.param("ModelDownloadCancelResponse", {"result": True, "message": "m"}, "file_id",
                 id="cancel-no-file-id"),
    pytest.param("BulkDownloadCancelResponse",
                 {"result": True, "message": "m", "total_downloads": 1, "cancelled_count": 1,
                  "failed_count": 0, "cancelled_files": ["not-a-uuid"]}, "cancelled_files",
                 id="bulk-bad-uuid-in-list"),
])
def test_refused(cls, data, loc):
    with pytest.raises(pydantic.ValidationError) as e:
        getattr(downloads, cls).model_validate(data)
    assert e.value.errors()[0]["loc"][0] == loc


def test_cancel_response_json():
    fid = uuid.UUID("0b5f3a9e-62d4-4c41-9a1f-1d2c3b4a5e6f")
    r = downloads.ModelDownloadCancelResponse(result=True, message="cancelled", file_id=fid)
    assert r.model_dump_json() == (
        '{"result":true,"message":"cancelled","file_id":"0b5f3a9e-62d4-4c41-9a1f-1d2c3b4a5e6f",'
        '"cancelled_at":null}')


def test_status_json_round_trip():
    s = downloads.ModelDownloadStatus.model_validate(
        {**STATUS, "dl_requested_at": "2025-03-04T05:06:07", "download_process_start_time": 3})
    data = json.loads(s.model_dump_json())
    assert list(data) == [f[0] for f in FIELDS["ModelDownloadStatus"]]
    assert data["dl_requested_at"] == "2025-03-04T05:06:07"
    assert data["download_process_start_time"] == 3.0
    assert downloads.ModelDownloadStatus.model_validate_json(s.model_dump_json()) == s


@pytest.mark.parametrize(
    "files, error, message",
    [
        pytest.param({}, "ModuleNotFoundError", "No module named 'brindlex.services.models.schemas.solvane'",
                     id="solvane-missing"),
        pytest.param({"solvane.py": '"""A sibling module without the base model."""\n'}, "ImportError",
                     "cannot import name 'BaseModel' from 'brindlex.services.models.schemas.solvane' "
                     "({root}/brindlex.services.models.schemas/solvane.py)", id="solvane-without-BaseModel"),
    ],
)
def test_import_fails_as_a_python_module_would(import_failure, files, error, message):
    got = import_failure("brindlex.services.models.schemas.downloads", {"brindlex.services.models.schemas": files})
    assert got == {"type": error, "message": message, "name": "brindlex.services.models.schemas.solvane",
                   "chained": None, "loaded": False}
