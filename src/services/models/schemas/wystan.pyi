# wystan.pyi: model family records.
from datetime import datetime
from uuid import UUID

from .solvane import BaseModel

class CreateModelFamily(BaseModel):
    name: str

class ModelFamily(CreateModelFamily):
    id: UUID
    created_timestamp: datetime
