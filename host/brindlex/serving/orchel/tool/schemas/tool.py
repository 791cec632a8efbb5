"""tool.py: tool server deployment, discovery and health records (host stand-in)."""
from datetime import datetime
from typing import Any, Dict, List, Optional
from uuid import UUID

from pydantic import BaseModel, ConfigDict, Field

# What a deployment record shows instead of an environment variable's value:
# the values are API keys and passwords, which no answer and no store keeps.
REDACTED = "***"


class CreateToolDeployment(BaseModel):
    """A request to deploy a tool server, from an image or from a template."""

    model_config = ConfigDict(from_attributes=True)

    name: str = Field(..., description="Name of the deployment")
    template_name: Optional[str] = Field(None, description="Tool template to deploy (its image, port and "
                                                           "capabilities are used where the request has none)")
    image: Optional[str] = Field(None, description="Container image of the tool server")
    port: Optional[int] = Field(None, ge=1, le=65535,
                                description="Port the tool server listens on inside its container")
    env_vars: Dict[str, Any] = Field(default_factory=dict, description="Environment variables of the server")
    capabilities: Optional[List[str]] = Field(None, description="What the tool server offers")


class ToolDeployment(CreateToolDeployment):
    """A tool server deployment; `env_vars` shows each variable's name with its value hidden."""

    id: UUID
    status: str = "UNINITIALIZED"
    url: Optional[str] = Field(None, description="Public HTTPS address of the tool server")
    internal_url: Optional[str] = Field(None, description="Address of the server on this host")
    created_at: datetime


class ToolServerInfo(BaseModel):
    """One deployed tool server as discovery shows it."""

    deployment_id: UUID
    name: str
    url: Optional[str] = None
    template_name: Optional[str] = None
    status: str
    capabilities: List[str] = Field(default_factory=list)


class ToolDiscovery(BaseModel):
    """Every deployed tool server with its capabilities."""

    servers: List[ToolServerInfo] = Field(default_factory=list)
    total: int = 0


class ToolHealthCheck(BaseModel):
    """The outcome of probing one tool server."""

    deployment_id: UUID
    healthy: bool
    status: str = Field(..., description='"healthy", "unhealthy", "unreachable" or "not_found"')
    status_code: Optional[int] = None
    response_time_ms: Optional[float] = None
    error: Optional[str] = None
    checked_at: datetime


class DeployFromTemplateRequest(BaseModel):
    """The body of a deployment from a prebuilt tool template."""

    name: str = Field(..., description="Name of the deployment")
    env_vars: Optional[Dict[str, str]] = Field(None, description="Environment variables, such as API keys")
