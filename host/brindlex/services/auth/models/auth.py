"""auth.py: the host's users table (host stand-in)."""
import uuid

from sqlalchemy import Boolean, Column, String
from sqlalchemy.sql import func

from brindlex.lib.util import UTCDateTime, get_uuid_column_type
from brindlex.services.lab.models.base import BaseModel


class DBUser(BaseModel):
    __tablename__ = "users"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    username = Column(String, unique=True, nullable=False)
    email = Column(String, nullable=True)
    hashed_password = Column(String, nullable=True)
    is_active = Column(Boolean, nullable=False, default=True)
    created_at = Column(UTCDateTime, server_default=func.now())
