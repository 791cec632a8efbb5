"""sign_in_routes.py: the main job's routes of sign-in at outside identity services, and its access
log kept free of their callback queries (stand-in)."""
import logging

# How long a begun sign-in waits for its callback: the social sign-in provider keeps it as long.
SIGN_IN_LIFETIME = 600


def sign_in_router():
    """Sign-in at outside identity services through the factory's "social" provider.

    GET /auth/login/{provider} redirects to the identity service; GET and POST
    /auth/callback/{provider} complete the sign-in, set the access-token cookie
    and answer the user's id, user name and e-mail (both paths are the sign-in settings
    login_path and callback_path, read when the routes are made). The redirect URI is built
    from the host's own base URL (sign-in setting base_url), never from the request.
    Either route answers a provider that is unknown or unconfigured 404.

    The login also sets a short-lived, HttpOnly cookie holding a random value that the
    begun sign-in is bound to; only a callback from the browser that carries it can
    complete that sign-in. OAuth2 identity services send the browser back with a
    top-level GET, which a SameSite=Lax cookie comes along with; a SAML identity service
    POSTs its response from its own site, which only a SameSite=None cookie (Secure, as
    browsers require for it) comes along with. Its path is that provider's callback; on
    https it is a "__Host-" cookie instead (Secure, for the whole site, named per provider),
    which no other site under the same domain can set.

    The begun sign-ins are kept in the platform's database, so that any process of the
    platform can complete them; one client may have only so many waiting (429 beyond).
    """
    import secrets
    import urllib.parse

    from fastapi import APIRouter, HTTPException, Request, Response
    from fastapi.responses import RedirectResponse

    from brindlex.services.auth.config import settings as auth_settings
    from brindlex.services.auth.providers.social_auth import SAMLAuth
    from brindlex.services.auth.quessant import AuthProviderFactory

    router = APIRouter()

    def binding_cookie(social, provider):
        """The name and attributes of the binding cookie for a backend key."""
        callback = urllib.parse.urlsplit(auth_settings.callback_url(provider))
        cross_site_post = issubclass(social.backends[provider], SAMLAuth)
        samesite = "none" if cross_site_post else "lax"
        if callback.scheme == "https":
            return {"key": f"__Host-{auth_settings.sign_in_cookie_name}-{provider}", "path": "/",
                    "httponly": True, "samesite": samesite, "secure": True}
        return {"key": auth_settings.sign_in_cookie_name, "path": callback.path or "/", "httponly": True,
                "samesite": samesite, "secure": cross_site_post or bool(auth_settings.cookie_secure)}

    def configured(social, provider):
        # A backend the sign-in settings leave unconfigured would send the user
        # to the identity service with no client id: answer as for an unknown one.
        if provider not in (social.backend_configs or {}) or provider not in social.backends:
            raise HTTPException(status_code=404, detail="Unknown sign-in provider")

    async def social_login(provider: str, request: Request):
        social = AuthProviderFactory.get_provider("social")
        configured(social, provider)
        binding = secrets.token_urlsafe(32)
        try:
            url = await social.begin_auth(provider, auth_settings.callback_url(provider), binding=binding,
                                          client=sign_in_client(request))
        except ValueError:
            raise HTTPException(status_code=404, detail="Unknown sign-in provider") from None
        redirect = RedirectResponse(url, status_code=302)
        redirect.set_cookie(value=binding, max_age=SIGN_IN_LIFETIME, **binding_cookie(social, provider))
        return redirect

    async def social_callback(provider: str, request: Request, response: Response):
        social = AuthProviderFactory.get_provider("social")
        configured(social, provider)
        cookie = binding_cookie(social, provider)["key"]
        user = await social.complete_auth(provider, request, response, binding=request.cookies.get(cookie))
        # The sign-in it bound has ended.
        response.delete_cookie(**binding_cookie(social, provider))
        return {"id": str(user.id), "username": user.username, "email": user.email}

    router.get(auth_settings.login_path)(social_login)
    # GET for OAuth2 redirects and SAML responses in the query; POST for SAML's form post.
    router.get(auth_settings.callback_path)(social_callback)
    router.post(auth_settings.callback_path)(social_callback)

    return router


def sign_in_client(request):
    """Who began a sign-in, as its waiting sign-ins are counted (see brindlex.lib.clients)."""
    from brindlex.lib.clients import client_key

    return client_key(request)


class CallbackQueryHidden(logging.Filter):
    """uvicorn's access log line of a sign-in callback, without its query: the authorization
    code and the state are the sign-in's, not the log's. The line's path carries the root path
    that the server is mounted under (uvicorn --root-path) before the callback's."""

    def __init__(self, prefix):
        super().__init__()
        self.prefix = prefix

    def filter(self, record):
        args = record.args
        if isinstance(args, tuple) and len(args) >= 3 and isinstance(args[2], str):
            path, sep, _ = args[2].partition("?")
            if sep and self.prefix in path:
                record.args = (*args[:2], path, *args[3:])
        return True


def hide_callback_queries():
    """Keep callback queries out of uvicorn's access log (once per process)."""
    from brindlex.services.auth.config import settings as auth_settings

    access = logging.getLogger("uvicorn.access")
    for f in list(access.filters):
        if isinstance(f, CallbackQueryHidden):
            access.removeFilter(f)
    access.addFilter(CallbackQueryHidden(auth_settings.callback_path.split("{provider}")[0]))
