# retrieval.pyi: records of the retrieval API.
from typing import Any, Dict, List, Optional

from pydantic import BaseModel

class RetrieveDatasetsRequest(BaseModel):
    query: str
    platform: Optional[str] = None
    environment: Optional[str] = None
    owners: Optional[List[str]] = None
    container: Optional[str] = None
    location: Optional[str] = None
    pathspec: Optional[Dict[str, Any]] = None
    iterator: Optional[bool] = False
    ray_mode: Optional[str] = "read_binary_files"
    ray_kwargs: Optional[Dict[str, Any]] = None

class RetrieveDatasetsResponse(BaseModel):
    datasets: List[Dict[str, Any]]

class RetrieveRelevantChunksRequest(BaseModel):
    collections: List[str]
    query: str
    catalog_urns: Optional[List[str]] = None
    max_results: int = 100

class ChunkData(BaseModel):
    source: str
    offset: int
    data: str

class RetrieveRelevantChunksResponse(BaseModel):
    chunks: List[ChunkData]
