# lab.pyi: the "labs" and "user_lab_limits" tables.
from typing import Any

from sqlalchemy import Column

from .base import BaseModel

DBUUID: Any

class DBLab(BaseModel):
    __tablename__: str
    id: Column[Any]
    username: Column[str]
    container_id: Column[str]
    status: Column[str]
    created_at: Column[Any]
    updated_at: Column[Any]

class DBUserLabLimits(BaseModel):
    __tablename__: str
    id: Column[Any]
    user_id: Column[Any]
    cpu_limit: Column[int]
    memory_limit: Column[int]
