# quessant.pyi: the sign-in provider factory.
import logging as logging
import os as os
from typing import Dict, Optional

from brindlex.services.auth.config import settings as settings
from brindlex.services.auth.providers.auth0 import Auth0Provider as Auth0Provider
from brindlex.services.auth.providers.base import AuthProvider as AuthProvider
from brindlex.services.auth.providers.social_auth import SocialAuthProvider as SocialAuthProvider

logger: logging.Logger

class AuthProviderFactory:
    _providers: Dict[str, AuthProvider]
    _social_provider: Optional[SocialAuthProvider]
    @classmethod
    def get_provider(cls, provider_name: str) -> AuthProvider: ...
    @classmethod
    def _configure_social_provider(cls) -> SocialAuthProvider: ...
