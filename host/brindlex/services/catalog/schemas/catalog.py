"""catalog.py: the platform's dataset record (host stand-in)."""
from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field


class Dataset(BaseModel):
    """One dataset of the catalog, as the platform shows it."""

    id: str
    name: str
    platform: str
    paths: List[str] = Field(default_factory=list)
    actor: Optional[str] = None
    customProperties: Dict[str, str] = Field(default_factory=dict)
    removed: bool = False
    tags: List[str] = Field(default_factory=list)
    file_schema: Optional[Any] = None
    row_count: Optional[int] = None
