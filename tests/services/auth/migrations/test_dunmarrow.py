"""The users-table migration against the test session's PostgreSQL on 127.0.0.1."""
import uuid

import pytest
import sqlalchemy as sa
from alembic.migration import MigrationContext
from alembic.operations import Operations

from brindlex.services.auth.migrations import dunmarrow

pytestmark = pytest.mark.postgres

FIVE = [("first_name", "character varying"), ("last_name", "character varying"),
        ("department", "character varying"), ("job_title", "character varying"), ("custom_attributes", "json")]


@pytest.fixture
def engine(postgres_url):
    eng = sa.create_engine(postgres_url)
    schema = "m" + uuid.uuid4().hex[:12]
    with eng.begin() as c:
        c.execute(sa.text(f"CREATE SCHEMA {schema}"))
        c.execute(sa.text(f"SET search_path TO {schema}"))
        c.execute(sa.text("CREATE TABLE users (id serial PRIMARY KEY, username varchar NOT NULL)"))
        c.execute(sa.text("INSERT INTO users (username) VALUES ('ada')"))
    eng.schema = schema
    yield eng
    with eng.begin() as c:
        c.execute(sa.text(f"DROP SCHEMA {schema} CASCADE"))
    eng.dispose()


def migrate(engine, step):
    with engine.begin() as conn:
        conn.execute(sa.text(f"SET search_path TO {engine.schema}"))
        ctx = MigrationContext.configure(conn)
        with Operations.context(ctx):
            getattr(dunmarrow, step)()


def columns(engine):
    with engine.connect() as c:
        return [tuple(r) for r in c.execute(sa.text(
            "SELECT column_name, data_type, is_nullable FROM information_schema.columns "
            "WHERE table_schema = :s AND table_name = 'users' ORDER BY ordinal_position"), {"s": engine.schema})]


def test_upgrade_adds_five_nullable_columns_in_order_then_downgrade(engine):
    before = columns(engine)
    migrate(engine, "upgrade")
    after = columns(engine)
    assert after[:len(before)] == before
    assert after[len(before):] == [(n, t, "YES") for n, t in FIVE]
    with engine.begin() as c:
        c.execute(sa.text(f"SET search_path TO {engine.schema}"))
        row = c.execute(sa.text("SELECT first_name, custom_attributes FROM users")).one()
        assert tuple(row) == (None, None)
        c.execute(sa.text("UPDATE users SET custom_attributes = CAST(:j AS json)"), {"j": '{"a": 1}'})
    with pytest.raises(sa.exc.ProgrammingError):
        migrate(engine, "upgrade")
    assert columns(engine) == after
    migrate(engine, "downgrade")
    assert columns(engine) == before
