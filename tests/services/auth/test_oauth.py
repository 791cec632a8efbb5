"""The OAuth callback chain, the Auth0 provider and the placeholder services."""
import asyncio
from types import SimpleNamespace

import pytest
from starlette.responses import Response

from brindlex.services.auth import oauth, saml
from brindlex.services.auth.providers.auth0 import Auth0Provider
from brindlex.services.auth.services import AuthService


class Recorder:
    def __init__(self, user=None, cookie_error=None):
        self.calls, self.user, self.cookie_error = [], user, cookie_error

    async def create_or_update_oauth_user(self, info):
        self.calls.append(("create", info))
        return self.user

    async def create_access_token(self, **kw):
        self.calls.append(("token", kw))
        return "tok"

    def set_access_token_cookie(self, response, token):
        self.calls.append(("cookie", response, token))
        if self.cookie_error:
            raise self.cookie_error


class Provider(oauth.OAuthService):
    async def exchange_code_for_token(self, code):
        return "provider-token:" + code

    async def validate_oauth_token(self, token):
        return {"username": "u", "token": token}


def test_chain_uses_the_subclass_steps():
    p = Provider()
    user = SimpleNamespace(username="stored")
    p.auth_service = Recorder(user)
    response = Response()
    assert asyncio.run(p.handle_oauth_callback("c1", response)) is user
    (_, info), (_, kw), (_, resp, tok) = p.auth_service.calls
    assert info == {"username": "u", "token": "provider-token:c1"}
    assert kw == {"data": {"sub": "stored"}} and resp is response and tok == "tok"


def test_plain_service_fails_on_the_token_type_before_the_host():
    p = oauth.OAuthService()
    assert isinstance(p.auth_service, AuthService)
    p.auth_service = Recorder()
    with pytest.raises(TypeError, match="token"):
        asyncio.run(p.handle_oauth_callback("c", Response()))
    assert p.auth_service.calls == []


@pytest.mark.parametrize("code", [None, b"c", type("S", (str,), {})("c")], ids=["none", "bytes", "str-subclass"])
def test_code_must_be_text(code):
    p = Provider()
    p.auth_service = Recorder()
    with pytest.raises(TypeError, match="code"):
        p.handle_oauth_callback(code, Response())


def test_failures_pass_through_in_order():
    p = Provider()
    p.auth_service = Recorder(user=object())
    with pytest.raises(AttributeError):
        asyncio.run(p.handle_oauth_callback("c", Response()))
    assert [c[0] for c in p.auth_service.calls] == ["create"]
    p.auth_service = Recorder(SimpleNamespace(username="x"), cookie_error=RuntimeError("cookie"))
    with pytest.raises(RuntimeError, match="cookie"):
        asyncio.run(p.handle_oauth_callback("c", Response()))


def test_auth0_provider():
    a = Auth0Provider(domain=None, client_id="", client_secret="s")
    assert isinstance(a, oauth.OAuthService) and (a.domain, a.client_id, a.client_secret) == (None, "", "s")
    assert isinstance(a.auth_service, AuthService)
    with pytest.raises(TypeError):
        Auth0Provider("d", "i")
    a.auth_service = Recorder()
    response = Response()
    assert asyncio.run(a.handle_oauth_callback("code", response)) is None
    assert "set-cookie" not in response.headers and a.auth_service.calls == []
    assert asyncio.run(a.get_user_info("t")) is None
    with pytest.raises(TypeError, match="token"):
        a.get_user_info(None)
    for name in ("authenticate", "begin_auth", "complete_auth", "validate_token"):
        assert not hasattr(a, name)


@pytest.mark.parametrize("service", [saml.SAMLService(), oauth.SAMLService()], ids=["saml", "oauth"])
def test_saml_placeholders(service):
    for value in (None, "text", {"a": 1}):
        assert service.validate_assertion(value) is None and service.login(value) is None
    assert service.validate_assertion(assertion="x") is None
    with pytest.raises(TypeError):
        service.validate_assertion()
    assert oauth.TokenService().validate_token("anything") is None
    with pytest.raises(TypeError):
        oauth.TokenService().validate_token()
