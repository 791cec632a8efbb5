# news.pyi: records of the news feed API.
from datetime import datetime
from typing import Any, Dict, List, Optional

from .solvane import BaseModel

class NewsMetadata(BaseModel):
    version: str
    lastUpdated: datetime
    totalItems: int

class NewsItem(BaseModel):
    id: str
    title: str
    date: str
    category: str
    content: str
    featured: bool = False
    author: str
    tags: List[str] = []

class NewsResponse(BaseModel):
    metadata: NewsMetadata
    categories: List[str]
    items: List[NewsItem]

class NewsContent(BaseModel):
    content: Optional[str] = None
    error: Optional[str] = None
    timestamp: Optional[datetime] = None

    class Config:
        json_schema_extra: Dict[str, Any]
