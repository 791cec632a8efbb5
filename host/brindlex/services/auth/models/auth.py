"""auth.py: the host's users and groups tables (host stand-in)."""
import uuid

from sqlalchemy import JSON, Boolean, Column, ForeignKey, String, Table, UniqueConstraint
from sqlalchemy.orm import relationship
from sqlalchemy.sql import func

from brindlex.lib.util import UTCDateTime, get_uuid_column_type
from brindlex.services.auth.passwords import verify_password
from brindlex.services.auth.schemas.auth import User  # noqa: F401 - the host offers it here too
from brindlex.services.lab.models.base import BaseModel

# The kinds of key a user of an outside identity service is stored under: the key this release
# keys that provider's users by (the token's sub where the identity service gives one), or the
# key an older release of the sign-in library stored (a user name or an e-mail address), which
# the user's first sign-in moves to the current one.
KEY_CURRENT = "current"
KEY_LEGACY = "legacy"

user_groups = Table(
    "user_groups", BaseModel.metadata,
    Column("user_id", get_uuid_column_type(), ForeignKey("users.id", ondelete="CASCADE"), primary_key=True),
    Column("group_id", get_uuid_column_type(), ForeignKey("groups.id", ondelete="CASCADE"), primary_key=True),
)


class DBUser(BaseModel):
    __tablename__ = "users"
    __table_args__ = (UniqueConstraint("provider", "external_id", name="uq_users_provider_external_id"),)

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    username = Column(String, unique=True, nullable=False)
    email = Column(String, nullable=True)
    hashed_password = Column(String, nullable=True)
    is_active = Column(Boolean, nullable=False, default=True)
    created_at = Column(UTCDateTime, server_default=func.now())
    # Filled by sign-ins at outside identity services.
    is_superuser = Column(Boolean, nullable=False, default=False)
    provider = Column(String, nullable=True)
    external_id = Column(String, nullable=True)
    # Which kind of key external_id is (KEY_CURRENT, KEY_LEGACY; None for a local account, and for
    # a row stored by code that does not record it: the services then read it as they classify
    # existing rows, see brindlex.services.auth.services).
    external_id_kind = Column(String, nullable=True)
    full_name = Column(String, nullable=True)
    first_name = Column(String, nullable=True)
    last_name = Column(String, nullable=True)
    department = Column(String, nullable=True)
    job_title = Column(String, nullable=True)
    custom_attributes = Column(JSON, nullable=True)

    groups = relationship("DBGroup", secondary=user_groups)

    def verify_password(self, password):
        """True when `password` matches the stored hash (Argon2, constant time).

        A user without a local credential (signed in only at an outside
        identity service) never matches.
        """
        return verify_password(self.hashed_password, password)


class DBGroup(BaseModel):
    __tablename__ = "groups"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    name = Column(String, unique=True, nullable=False)
