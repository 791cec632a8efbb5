"""test_lab.py: the lab tables, declared and then used on SQLite and PostgreSQL."""
import datetime as dt
import os
import subprocess
import sys
import textwrap
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError

import brindlex.services.lab.models.lab as lab
from brindlex.services.auth.models.auth import DBUser
from brindlex.services.lab.models.base import BaseModel
from support.processes import scaled

OLD = dt.datetime(2000, 1, 2, 3, 4, 5)


def test_is_extension_module():
    assert lab.__file__.endswith(".so")


def test_module_names_in_import_order():
    names = [n for n in vars(lab) if not n.startswith("__")]
    assert names == [
        "Column", "String", "DateTime", "Integer", "ForeignKey", "func", "BaseModel", "uuid",
        "get_uuid_column_type", "DBUUID", "DBUser", "DBLab", "DBUserLabLimits",
    ]
    assert lab.BaseModel is BaseModel and lab.DBUser is DBUser


@pytest.mark.parametrize("cls, table", [(lab.DBLab, "labs"), (lab.DBUserLabLimits, "user_lab_limits")],
                         ids=["labs", "user_lab_limits"])
def test_class_shape(cls, table):
    assert cls.__bases__ == (BaseModel,)
    assert cls.__module__ == "brindlex.services.lab.models.lab"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert cls.__tablename__ == table
    assert cls.__table__ is BaseModel.metadata.tables[table]
    t = cls.__table__
    assert not t.indexes and not t.kwargs
    assert [c for c in t.constraints if not isinstance(c, (sa.PrimaryKeyConstraint, sa.ForeignKeyConstraint))] == []


def _default(col):
    if col.default is None:
        return None
    arg = col.default.arg
    return getattr(arg, "__wrapped__", arg)  # SQLAlchemy wraps callables to take a context


def _now(expr):
    return isinstance(expr, sa.sql.functions.now) and not list(expr.clauses)


# name, type, primary key, nullable, client default, server default now(), onupdate now()
LABS = [
    ("id", "uuid", True, False, uuid.uuid4, False, False),
    ("username", sa.String, False, False, None, False, False),
    ("container_id", sa.String, False, False, None, False, False),
    ("status", sa.String, False, False, None, False, False),
    ("created_at", sa.DateTime, False, True, None, True, False),
    ("updated_at", sa.DateTime, False, True, None, True, True),
]
LIMITS = [
    ("id", "uuid", True, False, uuid.uuid4, False, False),
    ("user_id", "uuid", False, False, None, False, False),
    ("cpu_limit", sa.Integer, False, False, 1, False, False),
    ("memory_limit", sa.Integer, False, False, 4096, False, False),
]


@pytest.mark.parametrize("cls, columns", [(lab.DBLab, LABS), (lab.DBUserLabLimits, LIMITS)],
                         ids=["labs", "user_lab_limits"])
def test_columns_as_declared(cls, columns):
    table = cls.__table__
    assert [c.name for c in table.columns] == [c[0] for c in columns]
    for name, type_, pk, nullable, default, server_now, onupdate_now in columns:
        col = table.c[name]
        assert getattr(cls, name).property.columns[0] is col  # attribute name == column name
        if type_ == "uuid":
            assert col.type is lab.DBUUID, name
        else:
            assert type(col.type) is type_, name
        assert col.primary_key is pk, name
        assert col.nullable is nullable, name
        assert _default(col) == default if not callable(default) else _default(col) is default, name
        if server_now:
            assert _now(col.server_default.arg), name
        else:
            assert col.server_default is None, name
        if onupdate_now:
            assert _now(col.onupdate.arg), name
        else:
            assert col.onupdate is None, name
        assert col.server_onupdate is None, name
    if cls is lab.DBLab:
        # plain defaults of the library: no length, no time zone, separate now() objects
        assert table.c.username.type.length is None
        assert table.c.created_at.type.timezone is False
        assert table.c.updated_at.server_default.arg is not table.c.updated_at.onupdate.arg


def test_foreign_keys():
    assert not lab.DBLab.__table__.foreign_keys
    (fk,) = lab.DBUserLabLimits.__table__.foreign_keys
    assert fk.parent is lab.DBUserLabLimits.__table__.c.user_id
    assert fk.column is DBUser.__table__.c.id
    assert fk.target_fullname == "users.id"
    assert (fk.ondelete, fk.onupdate) == (None, None)


def test_uuid_type_asked_once_and_shared():
    code = textwrap.dedent("""
        import brindlex.services.auth.models.auth
        import brindlex.lib.util as util
        made = []
        real = util.get_uuid_column_type
        def counted(*args, **kwargs):
            made.append(real(*args, **kwargs))
            return made[-1]
        util.get_uuid_column_type = counted
        import brindlex.services.lab.models.lab as lab
        assert len(made) == 1, made
        assert made[0] is lab.DBUUID
        cols = [lab.DBLab.id, lab.DBUserLabLimits.id, lab.DBUserLabLimits.user_id]
        assert all(c.property.columns[0].type is lab.DBUUID for c in cols)
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=scaled(120))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# ---- on a real database -----------------------------------------------------------------

DB_TYPES = {
    "sqlite": {"uuid": "CHAR(32)", "String": "VARCHAR", "DateTime": "DATETIME", "Integer": "INTEGER"},
    "postgresql": {"uuid": "UUID", "String": "VARCHAR", "DateTime": "TIMESTAMP", "Integer": "INTEGER"},
}


@pytest.mark.parametrize("table, columns", [("labs", LABS), ("user_lab_limits", LIMITS)],
                         ids=["labs", "user_lab_limits"])
def test_created_schema(engine, table, columns):
    insp = sa.inspect(engine)
    reflected = insp.get_columns(table)
    types = DB_TYPES[engine.dialect.name]
    assert [c["name"] for c in reflected] == [c[0] for c in columns]
    for got, (name, type_, _pk, nullable, _default, server_now, _onupdate) in zip(reflected, columns):
        want = types["uuid" if type_ == "uuid" else type_.__name__]
        assert got["type"].compile(dialect=engine.dialect).startswith(want), (name, got["type"])
        assert got["nullable"] is nullable, name
        if server_now:
            assert got["default"] and ("now()" in got["default"].lower()
                                       or "current_timestamp" in got["default"].lower()), name
        else:
            assert got["default"] is None, name
        if type_ is sa.DateTime and engine.dialect.name == "postgresql":
            assert got["type"].timezone is False
    assert insp.get_pk_constraint(table)["constrained_columns"] == ["id"]
    fks = [(f["constrained_columns"], f["referred_table"], f["referred_columns"])
           for f in insp.get_foreign_keys(table)]
    assert fks == ([(["user_id"], "users", ["id"])] if table == "user_lab_limits" else [])


def _lab(**kw):
    return lab.DBLab(**{"username": "ada", "container_id": "c0ffee", "status": "running", **kw})


def _reload(session, obj):
    """Store `obj` and read it back from the database, not from the session."""
    session.add(obj)
    session.commit()
    session.expire_all()
    return session.get(type(obj), obj.id)


def test_lab_ids_are_fresh_uuid4_unless_given(session):
    given = uuid.UUID("12345678-1234-5678-1234-567812345678")
    a, b, c = _lab(), _lab(), _lab(id=given)
    session.add_all([a, b, c])
    session.commit()
    session.expire_all()
    got = [r.id for r in session.scalars(sa.select(lab.DBLab))]
    assert sorted(got) == sorted([a.id, b.id, given])
    assert a.id != b.id and a.id.version == 4 and b.id.version == 4
    assert isinstance(session.get(lab.DBLab, given), lab.DBLab)


def test_lab_round_trip(session):
    row = _reload(session, _lab(status="starting"))
    assert (row.username, row.container_id, row.status) == ("ada", "c0ffee", "starting")
    assert isinstance(row.id, uuid.UUID)


def test_lab_timestamps_from_the_database(session):
    # PostgreSQL answers now() with a time zone; the column stores the same wall-clock time without it.
    db_now = session.scalar(sa.select(sa.func.now())).replace(tzinfo=None)
    row = _reload(session, _lab())
    assert isinstance(row.created_at, dt.datetime) and isinstance(row.updated_at, dt.datetime)
    assert row.created_at.tzinfo is None
    assert abs(row.created_at - db_now) < dt.timedelta(minutes=5)
    assert abs(row.updated_at - row.created_at) < dt.timedelta(seconds=5)


def test_update_refreshes_updated_at_only(session):
    row = _reload(session, _lab(created_at=OLD, updated_at=OLD))
    assert (row.created_at, row.updated_at) == (OLD, OLD)
    row.status = "stopped"
    row = _reload(session, row)
    assert row.status == "stopped"
    assert row.created_at == OLD
    assert row.updated_at > OLD + dt.timedelta(days=365)


def test_update_keeps_an_explicit_updated_at(session):
    row = _reload(session, _lab(created_at=OLD, updated_at=OLD))
    later = dt.datetime(2011, 6, 7, 8, 9, 10)
    row.status = "stopped"
    row.updated_at = later
    row = _reload(session, row)
    assert (row.status, row.created_at, row.updated_at) == ("stopped", OLD, later)


def test_same_username_twice_is_accepted(session):
    session.add_all([_lab(), _lab()])
    session.commit()
    assert session.scalar(sa.select(sa.func.count()).select_from(lab.DBLab)) == 2


@pytest.mark.parametrize("missing", ["username", "container_id", "status"])
def test_lab_needs_its_texts(session, missing):
    row = _lab()
    setattr(row, missing, None)
    session.add(row)
    with pytest.raises(IntegrityError):
        session.commit()
    session.rollback()
    assert session.scalar(sa.select(sa.func.count()).select_from(lab.DBLab)) == 0


def test_limits_defaults_and_round_trip(session, user):
    row = _reload(session, lab.DBUserLabLimits(user_id=user.id))
    assert (row.user_id, row.cpu_limit, row.memory_limit) == (user.id, 1, 4096)
    assert row.id.version == 4
    custom = _reload(session, lab.DBUserLabLimits(user_id=user.id, cpu_limit=8, memory_limit=32768))
    assert (custom.cpu_limit, custom.memory_limit) == (8, 32768)


def test_two_limits_rows_for_one_user(session, user):
    session.add_all([lab.DBUserLabLimits(user_id=user.id), lab.DBUserLabLimits(user_id=user.id)])
    session.commit()
    assert session.scalar(sa.select(sa.func.count()).select_from(lab.DBUserLabLimits)) == 2


@pytest.mark.parametrize("values", [
    pytest.param({}, id="no-user"),
    pytest.param({"user_id": uuid.UUID(int=7)}, id="unknown-user"),
    pytest.param({"cpu_limit": None}, id="null-cpu"),
    pytest.param({"memory_limit": None}, id="null-memory"),
])
def test_limits_refused(engine, session, user, values):
    # A plain insert, so an explicit NULL reaches the database instead of the client default.
    if "user_id" not in values and values:
        values = {"user_id": user.id, **values}
    table = lab.DBUserLabLimits.__table__
    with pytest.raises(IntegrityError):
        with engine.begin() as conn:
            conn.execute(sa.insert(table).values(id=uuid.uuid4(), **values))
    assert session.scalar(sa.select(sa.func.count()).select_from(table)) == 0


RAISING = "def get_uuid_column_type():\n    raise RuntimeError('no UUID type')\n"


@pytest.mark.parametrize(
    "packages, error, message, name",
    [
        pytest.param({"brindlex.services.lab.models": {}}, "ModuleNotFoundError",
                     "No module named 'brindlex.services.lab.models.base'",
                     "brindlex.services.lab.models.base", id="base-missing"),
        pytest.param({"brindlex.lib": {"util.py": '"""Without the column helper."""\n'}}, "ImportError",
                     "cannot import name 'get_uuid_column_type' from 'brindlex.lib.util' "
                     "({root}/brindlex.lib/util.py)", "brindlex.lib.util", id="get_uuid_column_type-missing"),
        pytest.param({"brindlex.lib": {"util.py": RAISING}}, "RuntimeError", "no UUID type", None,
                     id="get_uuid_column_type-raising"),
        pytest.param({"brindlex.services.auth.models": {"auth.py": '"""Without the users table."""\n'}},
                     "ImportError",
                     "cannot import name 'DBUser' from 'brindlex.services.auth.models.auth' "
                     "({root}/brindlex.services.auth.models/auth.py)",
                     "brindlex.services.auth.models.auth", id="DBUser-missing"),
    ],
)
def test_import_fails_as_a_python_module_would(import_failure, packages, error, message, name):
    got = import_failure("brindlex.services.lab.models.lab", packages)
    assert got == {"type": error, "message": message, "name": name, "chained": None, "loaded": False}
