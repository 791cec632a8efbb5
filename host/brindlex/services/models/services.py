"""services.py: the model service, kept in the platform's main database (host stand-in).

Models and model configurations are rows of the tables "models" and "model_configs";
every service object reads and writes the same database.
"""
import uuid

from sqlalchemy import JSON, BigInteger, Column, ForeignKey, String
from sqlalchemy.orm import DeclarativeBase

from brindlex.lib.util import UTCDateTime, get_uuid_column_type, utcnow
from brindlex.services.models.schemas.model import Model, ModelConfig
from brindlex.serving.models.models import as_uuid, main_session


class Base(DeclarativeBase):
    pass


class DBModel(Base):
    __tablename__ = "models"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    name = Column(String, nullable=False)
    hub = Column(String, nullable=True)
    version = Column(String, nullable=True)
    family = Column(String, nullable=True)
    size_bytes = Column(BigInteger, nullable=True)
    created_timestamp = Column(UTCDateTime, nullable=False, default=utcnow)


class DBModelConfig(Base):
    __tablename__ = "model_configs"

    id = Column(get_uuid_column_type(), primary_key=True, default=uuid.uuid4)
    m_id = Column(get_uuid_column_type(), ForeignKey("models.id"), nullable=False)
    name = Column(String, nullable=True)
    config = Column(JSON, nullable=False, default=dict)
    created_timestamp = Column(UTCDateTime, nullable=False, default=utcnow)


class ModelService:
    """Models known to the platform and their configurations."""

    def __init__(self, database_url=None):
        self._database_url = database_url

    def _session(self):
        return main_session(Base.metadata, self._database_url)()

    def _get(self, table, record, key):
        key = as_uuid(key)
        if key is None:
            return None
        with self._session() as s:
            row = s.get(table, key)
            return record.model_validate(row) if row is not None else None

    def _add(self, row, record):
        with self._session() as s:
            s.add(row)
            s.commit()
            return record.model_validate(row)

    def create_model(self, name, **fields):
        """Record a model named `name` (hub, version, family, size_bytes may follow)."""
        if not isinstance(name, str) or not name.strip():
            raise ValueError("Model name must be a non-empty text")
        return self._add(DBModel(name=name, **fields), Model)

    def get_model(self, model_id):
        """The model with the identifier `model_id`, or None."""
        return self._get(DBModel, Model, model_id)

    def create_model_config(self, m_id, name=None, config=None):
        """Record a configuration of the model `m_id`, which must exist."""
        if self.get_model(m_id) is None:
            raise ValueError(f"Model {m_id} not found")
        return self._add(DBModelConfig(m_id=as_uuid(m_id), name=name, config=dict(config or {})), ModelConfig)

    def get_model_config(self, config_id):
        """The model configuration with the identifier `config_id`, or None."""
        return self._get(DBModelConfig, ModelConfig, config_id)
