# velmora.pyi: app deployment, instance and app template routes.
import logging as logging
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional
from uuid import UUID as UUID

from fastapi import APIRouter as APIRouter, Depends as Depends
from fastapi.exceptions import HTTPException as HTTPException

from brindlex.serving.orchel.apps.apps import AppService as AppService
from brindlex.serving.orchel.apps.templates import (
    ActiveDeploymentError as ActiveDeploymentError,
    TemplateService as TemplateService,
)
from brindlex.serving.orchel.remote_template_service import (
    get_remote_template_service as get_remote_template_service,
)
from brindlex.serving.schemas.serving import (
    AppDeployment as AppDeployment,
    AppInstance as AppInstance,
    CreateAppDeployment as CreateAppDeployment,
)
from brindlex.serving.schemas.templates import (
    AppTemplate as AppTemplate,
    CreateAppTemplate as CreateAppTemplate,
)
from brindlex.services.auth.api import get_current_user_dependency as get_current_user_dependency
from brindlex.services.auth.schemas.auth import User as User

app_router: APIRouter
app_service: AppService
logger: logging.Logger
template_router: APIRouter
template_service: TemplateService

async def deploy_app(create_app_request: CreateAppDeployment) -> AppDeployment: ...
async def list_deployments() -> List[AppDeployment]: ...
async def get_deployment(deployment_id: UUID) -> AppDeployment: ...
async def stop_deployment(deployment_id: UUID) -> bool: ...
async def list_instances(deployment_id: Optional[UUID] = None) -> List[AppInstance]: ...
async def get_instance(instance_id: UUID) -> AppInstance: ...
async def get_deployment_status(deployment_id: UUID) -> str: ...
async def create_app_template(req: CreateAppTemplate, current_user: User = ...): ...
async def list_app_templates(): ...
async def get_app_template(template_id: UUID): ...
async def update_template(template_id: UUID): ...
async def delete_app_template(template_id: UUID): ...
async def list_brindlex_app_orchel(): ...
