"""engine.py: named database engines and their session factories (host stand-in).

A database that cannot be read or written (a read-only root, a full disk, a file
that is not a database) raises StorageError: a short text of the platform's own,
never the statement or its parameters, with one log line naming the cause. A
unique constraint that holds (IntegrityError) stays what it is: the stores answer
it as the name taken that it is.
"""
import logging
import os
import threading

from sqlalchemy import create_engine, event, inspect
from sqlalchemy import exc as sa_exc
from sqlalchemy.engine import make_url
from sqlalchemy.orm import sessionmaker
from sqlalchemy.util import asbool

logger = logging.getLogger("brindlex.db")


class StorageError(Exception):
    """The platform's storage failed; nothing the request asked to store was stored."""

    TEXT = "The platform's storage is unavailable; nothing was changed. Try again later"

    def __init__(self):
        super().__init__(self.TEXT)


def _cause(error):
    """The driver's reason for `error`, without the statement or its parameters: its first line, cut short."""
    orig = getattr(error, "orig", None) or error
    text = (str(orig).splitlines() or [""])[0]
    return f"{type(orig).__name__}: {text[:200]}"


def _storage_failed(context):
    """The engines' error hook: every failure but a unique constraint that holds is a StorageError."""
    error = context.sqlalchemy_exception
    if isinstance(error, sa_exc.IntegrityError):
        return None
    logger.warning("Storage failed: %s", _cause(error))
    raise StorageError() from None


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
            if url.database and url.database != ":memory:" and not _uri_filename(url):
                try:
                    os.makedirs(os.path.dirname(os.path.abspath(url.database)), exist_ok=True)
                except OSError as e:
                    logger.warning("Storage failed: %s", _cause(e))
                    raise StorageError() from None
        self.engine = create_engine(database_url, **kwargs)
        if url.get_backend_name() == "sqlite":
            event.listen(self.engine, "connect", _sqlite_pragmas)
        event.listen(self.engine, "handle_error", _storage_failed)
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

    def has_tables(self, metadata):
        """Whether the tables of `metadata` are there, without making them (a read needs no write)."""
        if id(metadata) in self.prepared:
            return True
        present = set(inspect(self.engine).get_table_names())
        return all(table.name in present for table in metadata.sorted_tables)

    def ensure_once(self, key, prepare):
        """prepare(self) once per engine under `key` (an index made where the data allows it, ...)."""
        if key not in self.prepared:
            with self._lock:
                if key not in self.prepared:
                    prepare(self)
                    self.prepared.add(key)


def load_driver(url):
    """Import the driver (DBAPI module) that the SQLAlchemy URL `url` names, connecting to nothing: the
    dialect alone would let a URL whose driver is not installed pass, and fail every use of its
    database later. ArgumentError or NoSuchModuleError for a URL that names no database SQLAlchemy
    knows, ImportError for a driver that is not installed."""
    dialect = make_url(url).get_dialect()
    return (getattr(dialect, "import_dbapi", None) or dialect.dbapi)()


def _uri_filename(url):
    """Whether SQLite takes the database as a URI filename ("file:...?uri=true"), read by the
    driver's own rule: such a name is no folder path to make."""
    try:
        return asbool(url.query.get("uri", False))
    except ValueError:
        return False  # the driver names the value when it connects, as before


def _sqlite_pragmas(dbapi_conn, _record):
    cur = dbapi_conn.cursor()
    cur.execute("PRAGMA foreign_keys=ON")
    cur.execute("PRAGMA busy_timeout=5000")
    cur.close()
