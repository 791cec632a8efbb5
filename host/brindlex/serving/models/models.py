"""models.py: the serving tables of app templates, deployments and instances (host stand-in)."""
import logging
import uuid

from sqlalchemy import JSON, Boolean, Column, ForeignKey, Index, Integer, String, Text, text
from sqlalchemy.orm import DeclarativeBase

from brindlex.lib.util import UTCDateTime, get_uuid_column_type, utcnow

logger = logging.getLogger("brindlex.serving")


def as_uuid(value):
    """The UUID a path or body gave, in whatever form; None when it is not one."""
    if isinstance(value, uuid.UUID):
        return value
    try:
        return uuid.UUID(str(value))
    except ValueError:
        return None


class Base(DeclarativeBase):
    pass


# The platform's own templates (the catalogue's, the remote index's) are one per name;
# users' templates are named apart per owner: one per name and owner (OWNER_NAMES).
_PLATFORM_SOURCE = text("source_type = 'brindlex'")
OWNER_NAMES = "uq_app_templates_owner_name"


class DBAppTemplate(Base):
    __tablename__ = "app_templates"
    __table_args__ = (
        Index("uq_app_templates_platform_name", "name", unique=True,
              sqlite_where=_PLATFORM_SOURCE, postgresql_where=_PLATFORM_SOURCE),
        Index("ix_app_templates_name", "name"),
    )

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    name = Column(String, nullable=False)
    compose_yml = Column(Text, nullable=False)
    env_defaults = Column(JSON, nullable=False, default=dict)
    source_type = Column(String, nullable=False)
    visibility = Column(String, nullable=False)
    risk_tier = Column(Integer, nullable=False)
    version = Column(String, nullable=False)
    validate_containers = Column(Boolean, nullable=False, default=False)
    owner_id = Column(get_uuid_column_type(), nullable=True)
    preview_image = Column(String, nullable=True)
    description = Column(Text, nullable=True)
    category = Column(String, nullable=True)
    tags = Column(JSON, nullable=True)
    author = Column(String, nullable=True)
    license = Column(String, nullable=True)
    homepage = Column(String, nullable=True)
    image = Column(String, nullable=True)
    capabilities = Column(JSON, nullable=True)
    required_env_vars = Column(JSON, nullable=True)
    preferred_model_type = Column(String, nullable=True)
    fail_if_model_type_unavailable = Column(Boolean, nullable=False, default=False)
    preferred_model_name = Column(String, nullable=True)
    fail_if_model_name_unavailable = Column(Boolean, nullable=False, default=False)
    verified = Column(Boolean, nullable=False, default=False)
    created_at = Column(UTCDateTime, nullable=False, default=utcnow)
    updated_at = Column(UTCDateTime, nullable=True)


class DBAppDeployment(Base):
    __tablename__ = "app_deployments"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    name = Column(String, nullable=False)
    template_id = Column(get_uuid_column_type(), nullable=True)
    # The request's fields as JSON, so that every field the records know round-trips.
    request = Column(JSON, nullable=False)
    status = Column(String, nullable=False, default="UNINITIALIZED")
    compose_yml = Column(Text, nullable=True)
    image_status = Column(JSON, nullable=True)
    requested_at = Column(UTCDateTime, nullable=False, default=utcnow)
    deployed_at = Column(UTCDateTime, nullable=True)
    created_at = Column(UTCDateTime, nullable=False, default=utcnow)
    stopped_at = Column(UTCDateTime, nullable=True)


class DBAppInstance(Base):
    __tablename__ = "app_instances"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    deployment_id = Column(get_uuid_column_type(), ForeignKey("app_deployments.id"), nullable=False)
    deployed_at = Column(UTCDateTime, nullable=False, default=utcnow)
    container_id = Column(String, nullable=True)
    node_id = Column(get_uuid_column_type(), nullable=True)
    host_name = Column(String, nullable=True)
    listen_port = Column(Integer, nullable=True)
    status = Column(String, nullable=True, default="UNINITIALIZED")
    port_mappings = Column(JSON, nullable=False, default=list)


class DBDeploymentCreator(Base):
    """Who recorded a deployment, app or tool ("app" or "tool" in `kind`): what one user keeps is counted
    by it. Deployments recorded before it was kept have no row and count for nobody."""

    __tablename__ = "deployment_creators"

    deployment_id = Column(get_uuid_column_type(), primary_key=True)
    kind = Column(String, nullable=False)
    creator_id = Column(get_uuid_column_type(), nullable=False, index=True)


def database(database_url=None):
    """The manager of the "main" database (or of `database_url`)."""
    from brindlex.db.engine import DatabaseManager
    from brindlex.serving.config import settings

    if database_url is None:
        return DatabaseManager.get_instance("main", settings.database_url)
    return DatabaseManager.get_instance("url:" + database_url, database_url)


def main_session(metadata, database_url=None):
    """A session factory of the "main" database (or `database_url`) with the tables of `metadata`
    in place."""
    manager = database(database_url)
    manager.ensure_tables(metadata)
    return manager.session_factory


def _unique_owner_names(manager):
    """Make one owner's template names unique in the database, unless templates stored before it was
    so share a name: those are kept as they are (and readable), and the store's own check stands alone."""
    from sqlalchemy import inspect

    from brindlex.db.engine import StorageError

    try:
        with manager.engine.begin() as conn:
            if any(ix["name"] == OWNER_NAMES for ix in inspect(conn).get_indexes("app_templates")):
                return
            _make_owner_names_unique(conn)
    except StorageError:  # a root that cannot be written is read as it is; the next start tries again
        pass


def _make_owner_names_unique(conn):
    twice = conn.execute(text("SELECT owner_id, name FROM app_templates WHERE source_type <> 'brindlex' "
                              "AND owner_id IS NOT NULL GROUP BY owner_id, name HAVING COUNT(*) > 1 "
                              "LIMIT 1")).first()
    if twice is not None:
        logger.warning("Template names are not unique per owner in the database: one owner keeps two "
                       "templates named %r", twice[1])
        return
    conn.execute(text(f"CREATE UNIQUE INDEX IF NOT EXISTS {OWNER_NAMES} ON app_templates (owner_id, name) "
                          f"WHERE source_type <> 'brindlex'"))


def serving_session(database_url=None):
    """A session factory of the "main" database with the serving tables in place."""
    manager = database(database_url)
    manager.ensure_tables(Base.metadata)
    manager.ensure_once(OWNER_NAMES, _unique_owner_names)
    return manager.session_factory
