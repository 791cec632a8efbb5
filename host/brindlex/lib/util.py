"""util.py: installation root and database column helpers (host stand-in)."""
import os

from sqlalchemy import Uuid


def get_uuid_column_type():
    """A UUID column type: native UUID on PostgreSQL, CHAR(32) on SQLite."""
    return Uuid(as_uuid=True)


def get_brindlex_root() -> str:
    """The platform's installation root: $BRINDLEX_ROOT, else ~/.brindlex."""
    root = os.environ.get("BRINDLEX_ROOT")
    if root:
        return root
    return os.path.join(os.path.expanduser("~"), ".brindlex")
