"""model.py: the host's model record, as the model search records nest it (host stand-in)."""
from datetime import datetime
from typing import Optional
from uuid import UUID

from .solvane import BaseModel


class Model(BaseModel):
    """A model known to the platform."""

    id: Optional[UUID] = None
    name: str
    hub: Optional[str] = None
    version: Optional[str] = None
    family: Optional[str] = None
    size_bytes: Optional[int] = None
    created_timestamp: Optional[datetime] = None
