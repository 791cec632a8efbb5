# lab.pyi: the "labs" and "user_lab_limits" tables.
from typing import Any

from sqlalchemy.orm import Mapped

from .base import BaseModel

DBUUID: Any

class DBLab(BaseModel):
    __tablename__: str
    id: Mapped[Any]
    username: Mapped[str]
    container_id: Mapped[str]
    status: Mapped[str]
    created_at: Mapped[Any]
    updated_at: Mapped[Any]

class DBUserLabLimits(BaseModel):
    __tablename__: str
    id: Mapped[Any]
    user_id: Mapped[Any]
    cpu_limit: Mapped[int]
    memory_limit: Mapped[int]
