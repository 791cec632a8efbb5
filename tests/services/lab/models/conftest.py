"""conftest.py: one fresh database per test, on SQLite and on PostgreSQL."""
import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session

import brindlex.services.lab.models.lab as lab


def _tables():
    return [lab.DBUser.__table__, lab.DBLab.__table__, lab.DBUserLabLimits.__table__]


@pytest.fixture(params=["sqlite", pytest.param("postgresql", marks=pytest.mark.postgres)])
def engine(request, tmp_path):
    if request.param == "sqlite":
        eng = sa.create_engine(f"sqlite:///{tmp_path / 'lab.db'}")

        # SQLite checks foreign keys only when asked to, per connection.
        @sa.event.listens_for(eng, "connect")
        def _fk_on(dbapi_conn, _record):
            dbapi_conn.execute("PRAGMA foreign_keys=ON")
    else:
        eng = sa.create_engine(request.getfixturevalue("postgres_url"))
    lab.BaseModel.metadata.create_all(eng, tables=_tables())
    yield eng
    lab.BaseModel.metadata.drop_all(eng, tables=_tables())
    eng.dispose()


@pytest.fixture
def session(engine):
    with Session(engine) as s:
        yield s


@pytest.fixture
def user(session):
    u = lab.DBUser(username="ada")
    session.add(u)
    session.commit()
    return u
