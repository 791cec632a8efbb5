"""engine.py: named database engines and their session factories (host stand-in)."""
import os
import threading

from sqlalchemy import create_engine, event
from sqlalchemy.engine import make_url
from sqlalchemy.orm import sessionmaker


class DatabaseManager:
    """One engine per database name, made on first use and shared by the process."""

    _instances = {}
    # Requests reach the managers from the loop and from worker threads alike.
    _lock = threading.RLock()

    def __init__(self, name, database_url):
        self.name = name
        self.database_url = database_url
        url = make_url(database_url)
        kwargs = {}
        if url.get_backend_name() == "sqlite":
            # The request loop and test clients may reach one engine from several threads.
            kwargs["connect_args"] = {"check_same_thread": False}
            if url.database and url.database != ":memory:":
                os.makedirs(os.path.dirname(os.path.abspath(url.database)), exist_ok=True)
        self.engine = create_engine(database_url, **kwargs)
        if url.get_backend_name() == "sqlite":
            event.listen(self.engine, "connect", _sqlite_pragmas)
        self.session_factory = sessionmaker(bind=self.engine, expire_on_commit=False)
        self.prepared = set()

    @classmethod
    def get_instance(cls, name, database_url):
        """The manager of `name`, rebuilt when the URL changed since the last call."""
        with cls._lock:
            inst = cls._instances.get(name)
            if inst is None or inst.database_url != database_url:
                if inst is not None:
                    inst.engine.dispose()
                inst = cls._instances[name] = cls(name, database_url)
            return inst

    @classmethod
    def get_session(cls, name):
        """The session factory of `name` (get_instance must have made it)."""
        try:
            return cls._instances[name].session_factory
        except KeyError:
            raise RuntimeError(f"Database '{name}' is not initialised") from None

    def ensure_tables(self, metadata):
        """Create the tables of `metadata` once per engine."""
        if id(metadata) not in self.prepared:
            with self._lock:
                if id(metadata) not in self.prepared:
                    metadata.create_all(self.engine)
                    self.prepared.add(id(metadata))


def _sqlite_pragmas(dbapi_conn, _record):
    cur = dbapi_conn.cursor()
    cur.execute("PRAGMA foreign_keys=ON")
    cur.execute("PRAGMA busy_timeout=5000")
    cur.close()
