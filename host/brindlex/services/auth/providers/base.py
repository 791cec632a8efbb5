"""base.py: the host's sign-in provider interface (stand-in)."""


class AuthProvider:
    """What the host asks of a sign-in provider."""

    async def authenticate(self, credentials):
        raise NotImplementedError

    async def validate_token(self, token):
        raise NotImplementedError

    async def get_user_info(self, token, provider_name=None):
        raise NotImplementedError
