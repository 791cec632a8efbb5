# social_auth.pyi: sign-in at outside OAuth2 and SAML identity services.
import asyncio as asyncio
import json as json
import logging as logging
from datetime import datetime as datetime, timezone as timezone
from typing import Any, Callable, Dict, Optional

import httpx as httpx
from fastapi import HTTPException as HTTPException, Request as Request, Response as Response
from social_core.backends.azuread import AzureADOAuth2 as AzureADOAuth2
from social_core.backends.azuread_tenant import AzureADTenantOAuth2 as AzureADTenantOAuth2
from social_core.backends.github import GithubOAuth2 as GithubOAuth2
from social_core.backends.google import GoogleOAuth2 as GoogleOAuth2
from social_core.backends.keycloak import KeycloakOAuth2 as KeycloakOAuth2
from social_core.backends.microsoft import MicrosoftOAuth2 as MicrosoftOAuth2
from social_core.backends.oauth import BaseOAuth2 as BaseOAuth2
from social_core.backends.okta import OktaOAuth2 as OktaOAuth2
from social_core.backends.open_id_connect import OpenIdConnectAuth as OpenIdConnectAuth
from social_core.backends.salesforce import SalesforceOAuth2 as SalesforceOAuth2
from social_core.backends.saml import SAMLAuth as SAMLAuth
from social_core.exceptions import AuthCanceled as AuthCanceled, AuthException as AuthException
from sqlalchemy.exc import IntegrityError as IntegrityError

from brindlex.services.auth.config import settings as settings
from brindlex.services.auth.models.auth import DBGroup as DBGroup, DBUser as DBUser, User as User
from brindlex.services.auth.providers.base import AuthProvider as AuthProvider
from brindlex.services.auth.services import AuthService as AuthService

logger: logging.Logger

# The library's class for each situation: its own class where the installed release
# has one, else the class of the kind of failure that the situation is raised as.
AuthForbidden: type[AuthException]
AuthMissingParameter: type[AuthException]
AuthStateForbidden: type[AuthException]
AuthStateMissing: type[AuthException]
AuthTokenError: type[AuthException]

async def run_sync(func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any: ...

class AzureADSAMLAuth(SAMLAuth):
    name: str
    attribute_mapping: Dict[str, str]

class OktaSAMLAuth(SAMLAuth):
    name: str
    attribute_mapping: Dict[str, str]

class OneLoginSAMLAuth(SAMLAuth):
    name: str
    attribute_mapping: Dict[str, str]

class GoogleWorkspaceOAuth2(GoogleOAuth2):
    name: str
    def get_user_details(self, response: Any) -> Dict[str, Any]: ...

class PingIdentityOAuth2(BaseOAuth2):
    name: str
    @property
    def AUTHORIZATION_URL(self) -> str: ...  # type: ignore[override]
    @property
    def ACCESS_TOKEN_URL(self) -> str: ...  # type: ignore[override]
    @property
    def USERINFO_URL(self) -> str: ...
    def get_user_details(self, response: Any) -> Dict[str, Any]: ...

class PingIdentitySAMLAuth(SAMLAuth):
    name: str
    attribute_mapping: Dict[str, str]
    def get_user_details(self, response: Any) -> Dict[str, Any]: ...

class SocialAuthProvider(AuthProvider):
    auth_service: AuthService
    backend_configs: Dict[str, Dict[str, Any]]
    backends: Dict[str, type]
    def __init__(self) -> None: ...
    async def authenticate(self, credentials: Any) -> Any: ...
    async def validate_token(self, token: str) -> bool: ...
    async def get_user_info(self, token: str, provider_name: Optional[str] = None) -> Optional[Dict[str, Any]]: ...
    async def get_backend(self, provider_name: str) -> Any: ...
    async def begin_auth(
        self, provider_name: str, redirect_uri: str, *, binding: Optional[str] = None, client: Optional[str] = None
    ) -> str: ...
    async def complete_auth(
        self, provider_name: str, request: Request, response: Response, *, binding: Optional[str] = None
    ) -> Any: ...
