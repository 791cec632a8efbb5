"""util.py: installation root, clock and database column helpers (host stand-in)."""
import os
from datetime import datetime, timezone

from sqlalchemy import DateTime, TypeDecorator, Uuid


def get_uuid_column_type():
    """A UUID column type: native UUID on PostgreSQL, CHAR(32) on SQLite."""
    return Uuid(as_uuid=True)


def utcnow():
    """The current time, timezone-aware in UTC."""
    return datetime.now(timezone.utc)


class UTCDateTime(TypeDecorator):
    """A timestamp column that hands out timezone-aware UTC datetimes.

    The database keeps naive UTC, as rows written before timestamps carried
    their zone already do, so old and new rows load and sort alike; a naive
    value given to it counts as UTC.
    """

    impl = DateTime
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if isinstance(value, datetime) and value.tzinfo is not None:
            value = value.astimezone(timezone.utc).replace(tzinfo=None)
        return value

    def process_result_value(self, value, dialect):
        if isinstance(value, datetime):
            value = value.replace(tzinfo=timezone.utc) if value.tzinfo is None else value.astimezone(timezone.utc)
        return value


def get_brindlex_root() -> str:
    """The platform's installation root: $BRINDLEX_ROOT, else ~/.brindlex."""
    root = os.environ.get("BRINDLEX_ROOT")
    if root:
        return root
    return os.path.join(os.path.expanduser("~"), ".brindlex")
