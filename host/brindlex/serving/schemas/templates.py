"""templates.py: app template records and their enumerations (host stand-in)."""
from datetime import datetime
from enum import Enum, IntEnum
from typing import Any, Dict, List, Optional
from uuid import UUID

from pydantic import BaseModel, ConfigDict, Field


class TemplateSource(str, Enum):
    """Where a template came from."""

    BRINDLEX = "brindlex"
    USER = "user"
    COMMUNITY = "community"
    # The catalogue import spells the platform's own source in lower case.
    brindlex = "brindlex"


class TemplateVisibility(str, Enum):
    """Who may see a template."""

    public = "public"
    private = "private"


class RiskTier(IntEnum):
    """How much supervision a deployed template needs."""

    trusted = 0
    guided = 1
    restricted = 2


class CreateAppTemplate(BaseModel):
    """A request to store an app template."""

    model_config = ConfigDict(from_attributes=True)

    name: str = Field(..., description="Unique template name")
    compose_yml: str = Field(..., description="docker-compose document of the app")
    env_defaults: Dict[str, Any] = Field(default_factory=dict,
                                         description="Default environment variables")
    source_type: TemplateSource = Field(TemplateSource.USER, description="Template origin")
    visibility: TemplateVisibility = Field(TemplateVisibility.private, description="Visibility")
    risk_tier: RiskTier = Field(RiskTier.guided, description="Risk tier")
    version: str = Field("1.0.0", description="Template version")
    validate_containers: bool = Field(False, description="Check container images on create")
    owner_id: Optional[UUID] = Field(None, description="Owner of the template")
    preview_image: Optional[str] = Field(None, description="Preview image URL")
    description: Optional[str] = None
    category: Optional[str] = None
    tags: Optional[List[str]] = None
    author: Optional[str] = None
    license: Optional[str] = None
    homepage: Optional[str] = None
    image: Optional[str] = None
    capabilities: Optional[List[str]] = None
    required_env_vars: Optional[List[str]] = None
    preferred_model_type: Optional[str] = "any"
    fail_if_model_type_unavailable: bool = False
    preferred_model_name: Optional[str] = None
    fail_if_model_name_unavailable: bool = False
    verified: bool = False


class AppTemplate(CreateAppTemplate):
    """A stored app template."""

    id: UUID
    created_at: datetime
    updated_at: Optional[datetime] = None

    def dict(self, **kwargs):  # noqa: A003 - the tool API reads templates through dict()
        """The template as a new mapping from field name to value."""
        return self.model_dump(**kwargs)
