# downloads.pyi: records of the model download API.
from datetime import datetime
from typing import List, Optional
from uuid import UUID

from .solvane import BaseModel

class ModelDownloadRequest(BaseModel):
    model: str
    version: Optional[str] = None
    hub: Optional[str] = None
    files_to_download: Optional[List[str]] = None
    deploy_after_download: Optional[bool] = True
    novice_selected_context: Optional[int] = None

class ModelFileDownloadRequest(BaseModel):
    model: str
    file_name: str
    version: Optional[str] = None
    hub: Optional[str] = None

class ModelDownloadStatus(BaseModel):
    id: UUID
    m_id: UUID
    name: str
    download: bool
    is_downloading: bool
    storage_location: Optional[str] = None
    download_node: Optional[str] = None
    download_percentage: Optional[int] = None
    download_elapsed: Optional[str] = None
    download_remaining: Optional[str] = None
    download_throughput: Optional[str] = None
    dl_requested_at: Optional[datetime] = None
    download_pid: Optional[int] = None
    download_process_start_time: Optional[float] = None
    download_cancelled_at: Optional[datetime] = None

class ModelDownloadCancelResponse(BaseModel):
    result: bool
    message: str
    file_id: UUID
    cancelled_at: Optional[datetime] = None

class BulkDownloadCancelResponse(BaseModel):
    result: bool
    message: str
    total_downloads: int
    cancelled_count: int
    failed_count: int
    cancelled_files: List[UUID] = []
    failed_files: List[UUID] = []
    cancelled_at: Optional[datetime] = None
