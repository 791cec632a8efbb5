"""model.py: the host's model and model-configuration records (host stand-in)."""
from datetime import datetime
from typing import Any, Dict, Optional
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


class ModelConfig(BaseModel):
    """A named configuration of one model (`m_id`): the settings it is run with."""

    id: Optional[UUID] = None
    m_id: UUID
    name: Optional[str] = None
    config: Dict[str, Any] = {}
    created_timestamp: Optional[datetime] = None
