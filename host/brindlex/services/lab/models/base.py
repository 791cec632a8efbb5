"""base.py: the declarative base of the host's database tables (host stand-in)."""
from sqlalchemy.orm import DeclarativeBase


class BaseModel(DeclarativeBase):
    pass
