"""config.py: the runtime configuration store, kept in SQLite (host stand-in).

Every instance reads and writes the same store: the file
<installation root>/data/runtime_config.db, or $BRINDLEX_RUNTIME_CONFIG_DB.
Values are text.
"""
import os
import sqlite3
import threading
from collections.abc import Mapping

from brindlex.lib.util import get_brindlex_root

_lock = threading.Lock()
_prepared = set()


def _path():
    return os.environ.get("BRINDLEX_RUNTIME_CONFIG_DB") or os.path.join(
        get_brindlex_root(), "data", "runtime_config.db")


def _connect():
    path = _path()
    if path not in _prepared and path != ":memory:":
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    conn = sqlite3.connect(path, timeout=5.0)
    with _lock:
        if path not in _prepared:
            conn.execute("CREATE TABLE IF NOT EXISTS runtime_config "
                         "(key TEXT PRIMARY KEY, value TEXT NOT NULL)")
            conn.commit()
            _prepared.add(path)
    return conn


class _Settings(Mapping):
    """A read-only view of the stored keys, read when asked."""

    def __getitem__(self, key):
        conn = _connect()
        try:
            row = conn.execute("SELECT value FROM runtime_config WHERE key = ?", (key,)).fetchone()
        finally:
            conn.close()
        if row is None:
            raise KeyError(key)
        return row[0]

    def _keys(self):
        conn = _connect()
        try:
            return [k for (k,) in conn.execute("SELECT key FROM runtime_config ORDER BY key")]
        finally:
            conn.close()

    def __iter__(self):
        return iter(self._keys())

    def __len__(self):
        return len(self._keys())

    def __repr__(self):
        return f"<runtime settings {dict(self)!r}>"


class RuntimeConfig:
    """Runtime settings that the platform changes while it runs."""

    def __init__(self):
        self.settings = _Settings()

    def get_config(self, key, default=None):
        """The stored text of `key`, or `default` when nothing is stored."""
        return self.settings.get(key, default)

    def set_config(self, key, value):
        """Store `value` (as text) under `key`."""
        conn = _connect()
        try:
            with conn:
                conn.execute("INSERT INTO runtime_config (key, value) VALUES (?, ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             (str(key), str(value)))
        finally:
            conn.close()
