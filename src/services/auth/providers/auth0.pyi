# auth0.pyi: the Auth0 provider.
from typing import Any

from fastapi import Response as Response

from brindlex.services.auth.oauth import OAuthService as OAuthService

class Auth0Provider(OAuthService):
    domain: Any
    client_id: Any
    client_secret: Any
    def __init__(self, domain: Any, client_id: Any, client_secret: Any) -> None: ...
    async def exchange_code_for_token(self, code: str) -> None: ...
    async def validate_oauth_token(self, token: str) -> None: ...
    async def get_user_info(self, token: str) -> None: ...
    async def handle_oauth_callback(self, code: str, response: Response) -> None: ...  # type: ignore[override]
