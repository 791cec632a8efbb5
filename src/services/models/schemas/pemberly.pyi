# pemberly.pyi: records of the model search API.
from typing import List, Optional
from uuid import UUID

from .model import Model
from .solvane import BaseModel

class ModelSearchRequest(BaseModel):
    query: str
    hubs_to_search: Optional[List[str]] = None
    exact: Optional[bool] = False
    limit: Optional[int] = 100

class ModelSearchResult(BaseModel):
    id: Optional[UUID] = None
    model: Model

class ModelSearchResponse(BaseModel):
    results: List[ModelSearchResult]
    total_results: int

class HubModelFileSearch(BaseModel):
    hub: str
    model: str
    version: Optional[str] = None
