"""The module's own parts: adapters, backend table, run_sync, the begin and complete
failure tables, and the token and user look-ups."""
import logging
import threading
import uuid
from types import SimpleNamespace

import pytest
import social_core.exceptions as sx
from fastapi import HTTPException
from starlette.requests import Request
from starlette.responses import Response

from brindlex.services.auth.providers import social_auth as sa
from brindlex.services.auth.services import AuthService
from support.sign_in import REASON_CODES, make_request, run

LIB = {"google": "GoogleOAuth2", "github": "GithubOAuth2", "microsoft-graph": "MicrosoftOAuth2",
       "azure-oauth2": "AzureADOAuth2", "azure-tenant": "AzureADTenantOAuth2", "okta-oauth2": "OktaOAuth2",
       "salesforce": "SalesforceOAuth2", "keycloak": "KeycloakOAuth2", "google-workspace": "GoogleWorkspaceOAuth2",
       "ping-identity": "PingIdentityOAuth2", "azure-saml": "AzureADSAMLAuth", "okta-saml": "OktaSAMLAuth",
       "onelogin-saml": "OneLoginSAMLAuth", "ping-saml": "PingIdentitySAMLAuth"}


def test_backend_table_keys_order_and_bridged_classes():
    p = sa.SocialAuthProvider()
    assert list(p.backends) == list(LIB)
    for key, name in LIB.items():
        named = getattr(sa, name)
        assert issubclass(p.backends[key], named) and p.backends[key].name == named.name
    for key in ("azure-saml", "okta-saml", "onelogin-saml", "google-workspace", "ping-identity", "ping-saml"):
        assert getattr(sa, LIB[key]).name == key
    assert p.backend_configs == {} and isinstance(p.auth_service, AuthService)
    assert isinstance(p, sa.AuthProvider)
    # Each provider's table is its own: a key added to one is no other's.
    p.backends["extra"] = object
    assert list(sa.SocialAuthProvider().backends) == list(LIB)


def test_adapter_classes_keep_their_members():
    assert sa.OktaSAMLAuth.attribute_mapping["groups"] == "urn:oid:1.3.6.1.4.1.5923.1.5.1.1"
    assert list(sa.AzureADSAMLAuth.attribute_mapping) == ["email", "first_name", "last_name", "username", "groups"]
    assert sa.OneLoginSAMLAuth.attribute_mapping["username"] == "User.email"
    assert sa.GoogleWorkspaceOAuth2.__bases__ == (sa.GoogleOAuth2,)
    assert sa.PingIdentityOAuth2.__doc__ == "Ping Identity OAuth2 authentication backend"


def test_google_workspace_details():
    b = sa.GoogleWorkspaceOAuth2.__new__(sa.GoogleWorkspaceOAuth2)
    d = b.get_user_details({"email": "a@x.test"})
    assert (d["domain"], d["groups"], d["department"], d["job_title"]) == ("", [], "", "")
    assert b.get_user_details({"email": "a@x.test", "groups": None, "hd": "x.test"})["groups"] is None
    assert b.get_user_details({"email": "a@x.test"})["groups"] is not d["groups"]


def test_ping_details():
    o = sa.PingIdentityOAuth2.__new__(sa.PingIdentityOAuth2)
    assert o.get_user_details({"sub": "u1", "email": "e1"}) == {
        "username": "u1", "email": "e1", "full_name": None, "first_name": None, "last_name": None,
        "groups": [], "department": "", "job_title": ""}
    s = sa.PingIdentitySAMLAuth.__new__(sa.PingIdentitySAMLAuth)
    d = s.get_user_details({"given_name": "G", "sub": "S"})
    assert d["first_name"] is None and d["username"] is None


@pytest.mark.parametrize("settings, base", [
    ({"SOCIAL_AUTH_PING_OAUTH2_BASE_URL": "https://ping.test"}, "https://ping.test"),
    ({"SOCIAL_AUTH_PING_OAUTH2_BASE_URL": "https://ping.test/"}, "https://ping.test/"),
    ({}, ""), ([("SOCIAL_AUTH_PING_OAUTH2_BASE_URL", "x")], ""), (None, ""),
    ({"SOCIAL_AUTH_PING_OAUTH2_BASE_URL": None}, ""),
], ids=["base", "trailing-slash", "no-key", "list", "no-settings", "none"])
def test_ping_endpoints(settings, base):
    o = sa.PingIdentityOAuth2.__new__(sa.PingIdentityOAuth2)
    if settings is not None:
        o.settings = settings
    assert (o.AUTHORIZATION_URL, o.ACCESS_TOKEN_URL, o.USERINFO_URL) == (
        base + "/as/authorization.oauth2", base + "/as/token.oauth2", base + "/idp/userinfo.openid")


def test_ping_endpoints_follow_settings_changes():
    o = sa.PingIdentityOAuth2.__new__(sa.PingIdentityOAuth2)
    o.settings = {"SOCIAL_AUTH_PING_OAUTH2_BASE_URL": "https://a.test"}
    assert o.USERINFO_URL == "https://a.test/idp/userinfo.openid"
    o.settings["SOCIAL_AUTH_PING_OAUTH2_BASE_URL"] = "https://b.test"
    assert o.USERINFO_URL == "https://b.test/idp/userinfo.openid"


def test_flows_ask_the_provider_object_for_the_backend():
    b = FakeOAuth(url="https://idp/x", details={"id": "i", "username": "u"})

    class Provider(sa.SocialAuthProvider):
        async def get_backend(self, provider_name):
            return b

    p = Provider()
    p.auth_service = RecordingService()
    assert run(p.begin_auth("anything", "https://r")) == "https://idp/x"
    assert run(p.complete_auth("anything", make_request(), Response())).username == "u"


def test_get_backend_configures_new_objects(caplog):
    caplog.set_level(logging.DEBUG, logger=sa.__name__)
    p = sa.SocialAuthProvider()
    b = run(p.get_backend("google"))
    assert isinstance(b, sa.GoogleOAuth2) and not hasattr(b, "settings") and not caplog.records
    p.backend_configs = {"google": {"A": 1, "B": 2}, "github": {}, "nope": {"x": 1}}
    b1, b2 = run(p.get_backend("google")), run(p.get_backend("google"))
    assert b1 is not b2 and list(b1.settings.items()) == [("A", 1), ("B", 2)]
    b1.settings["C"] = 3
    assert p.backend_configs["google"] == {"A": 1, "B": 2}
    assert [r.getMessage() for r in caplog.records] == ["Configuring backend for google"] * 2
    assert not hasattr(run(p.get_backend("github")), "settings")
    for bad in ("Google", "nope"):
        with pytest.raises(ValueError, match=f"^Provider {bad} not supported$"):
            run(p.get_backend(bad))
    with pytest.raises(TypeError, match="provider_name"):
        p.get_backend(None)


def test_run_sync_runs_in_a_worker_thread():
    seen = {}

    def f(a, x=None):
        seen["thread"] = threading.current_thread()
        return (a, x)

    assert run(sa.run_sync(f, 1, x=2)) == (1, 2)
    assert seen["thread"] is not threading.main_thread()
    err = ValueError("boom")

    def g():
        raise err

    with pytest.raises(ValueError) as info:
        run(sa.run_sync(func=g))
    assert info.value is err


class FakeOAuth:
    def __init__(self, url=None, details=None, error=None):
        self.url, self.details, self.error, self.calls = url, details, error, []

    def auth_url(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.url

    def auth_complete(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.details


class FakeSAML(FakeOAuth, sa.SAMLAuth):
    def __init__(self, **kw):
        FakeOAuth.__init__(self, **kw)


def with_backend(backend):
    p = sa.SocialAuthProvider()
    p.backends["fake"] = lambda: backend
    return p


def test_begin_passes_redirect_uri_to_oauth2_only():
    b = FakeOAuth(url="https://idp/x")
    assert run(with_backend(b).begin_auth("fake", "https://r")) == "https://idp/x"
    assert b.calls == [((), {"redirect_uri": "https://r"})]
    s = FakeSAML(url="https://idp/s")
    run(with_backend(s).begin_auth("fake", "https://r"))
    assert s.calls == [((), {})]


@pytest.mark.parametrize("error, url, status, detail", [
    (sx.AuthCanceled(None), None, 401, "Authentication failed: Authentication process canceled"),
    (RuntimeError("bad"), None, 500, "Authentication initialization failed: bad"),
    (None, 42, 500, "Authentication initialization failed: Expected str, got int"),
], ids=["library", "other", "not-text"])
def test_begin_failures(error, url, status, detail):
    with pytest.raises(HTTPException) as info:
        run(with_backend(FakeOAuth(url=url, error=error)).begin_auth("fake", "r"))
    assert (info.value.status_code, info.value.detail) == (status, detail)
    assert run(with_backend(FakeOAuth(url=None)).begin_auth("fake", "r")) is None
    with pytest.raises(ValueError, match="Provider zzz not supported"):
        run(sa.SocialAuthProvider().begin_auth("zzz", "r"))


class Unclassable(FakeOAuth):
    """A backend object whose SAML test itself fails."""

    @property
    def __class__(self):
        raise RuntimeError("no class")


def test_failed_saml_test_is_a_failure_of_the_step():
    b = Unclassable(url="https://idp/x", details={"id": "x"})
    with pytest.raises(HTTPException) as info:
        run(with_backend(b).begin_auth("fake", "https://r"))
    assert (info.value.status_code, info.value.detail) == (500, "Authentication initialization failed: no class")
    with pytest.raises(HTTPException) as info:
        run(with_backend(b).complete_auth("fake", make_request(), Response()))
    assert info.value.status_code == 500 and b.calls == []


# How each library release raises a situation: before release 7 a class per situation,
# since then a class per kind of failure with a reason code.
SITUATIONS = {
    "token": (lambda: sx.AuthTokenError(None, "x"), lambda: sx.AuthCredentialError(None, "x")),
    "forbidden": (lambda: sx.AuthForbidden(None),
                  lambda: sx.AuthPolicyError(None, code="authentication_disallowed")),
    "missing": (lambda: sx.AuthMissingParameter(None, "code"),
                lambda: sx.AuthInputError(None, parameter="code", code="missing_parameter")),
    "state-missing": (lambda: sx.AuthStateMissing(None),
                      lambda: sx.AuthSessionError(None, "state", code="session_context_missing")),
    "state-forbidden": (lambda: sx.AuthStateForbidden(None),
                        lambda: sx.AuthSessionError(None, code="state_mismatch")),
    "canceled": (lambda: sx.AuthCanceled(None), lambda: sx.AuthCanceled(None)),
    "other-auth": (lambda: sx.AuthFailed(None, "nope"),
                   lambda: sx.AuthResponseError(None, "nope", code="malformed_response")),
}


def raised_as(situation):
    return SITUATIONS[situation][REASON_CODES]()


@pytest.mark.parametrize("situation, status, level, detail", [
    ("token", 401, "ERROR", "Authentication failed: Invalid token or token error."),
    ("forbidden", 403, "ERROR", "Authentication failed: Access denied by provider."),
    ("missing", 400, "ERROR", "Authentication failed: Missing required parameter - Missing needed parameter code."),
    ("state-missing", 401, "ERROR", "Authentication failed: Invalid or missing state parameter (potential CSRF)."),
    ("state-forbidden", 401, "ERROR", "Authentication failed: Invalid or missing state parameter (potential CSRF)."),
    ("canceled", 400, "WARNING", "Authentication canceled."),
    # The library's text that begins "Authentication failed: " already is not prefixed twice.
    ("other-auth", 401, "ERROR",
     "Authentication failed: The authentication provider returned an invalid response." if REASON_CODES else
     "Authentication failed: nope"),
    (ValueError("bad value"), 400, "ERROR", "bad value"),
    (RuntimeError("kaput"), 500, "ERROR", "Authentication failed due to an internal server error."),
], ids=["token", "forbidden", "missing", "state-missing", "state-forbidden", "canceled", "other-auth",
        "value", "other"])
def test_complete_failure_table(situation, status, level, detail, caplog):
    error = raised_as(situation) if isinstance(situation, str) else situation
    said = "Missing needed parameter code" if situation == "missing" else str(error)
    with pytest.raises(HTTPException) as info:
        run(with_backend(FakeOAuth(error=error)).complete_auth("fake", make_request({"code": "c"}), Response()))
    assert (info.value.status_code, info.value.detail) == (status, detail)
    (record,) = [r for r in caplog.records if r.name == sa.__name__ and r.levelno >= logging.WARNING]
    assert record.levelname == level and record.getMessage().endswith(said) and "fake" in record.getMessage()


class SAMLBackend(sa.SAMLAuth):
    """Only what the failure table asks of the backend an error names."""

    def __init__(self):
        pass


@pytest.mark.skipif(not REASON_CODES, reason="the library raises a class per situation before release 7")
@pytest.mark.parametrize("cls, kw, of_saml, row", [
    ("AuthResponseError", {"code": "invalid_signature"}, False, "token"),
    ("AuthResponseError", {"code": "invalid_claim", "claim": "tid"}, False, "token"),
    ("AuthResponseError", {"code": "nonce_mismatch"}, False, "token"),
    ("AuthResponseError", {"code": "response_expired"}, False, "token"),
    ("AuthCredentialError", {"code": "token_revoked"}, False, "token"),
    ("AuthPolicyError", {"code": "membership_required"}, False, "forbidden"),
    ("AuthResponseError", {"code": "missing_claim", "claim": "sub"}, False, "missing:sub"),
    ("AuthConfigurationError", {"code": "missing_setting", "parameter": "KEY"}, False, "missing:KEY"),
    ("AuthInputError", {"code": "invalid_parameter", "parameter": "idp"}, False, "general"),
    ("AuthSessionError", {"code": "user_mismatch"}, False, "general"),
    ("AuthSessionError", {"code": "state_mismatch"}, True, "general"),
    ("AuthSessionError", {"code": "session_context_missing"}, True, "general"),
    ("AuthResponseError", {"code": "invalid_signature"}, True, "general"),
    ("AuthConfigurationError", {"code": "invalid_setting"}, False, "general"),
    ("AuthUnknownError", {}, False, "general"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_complete_failure_rows_by_reason(cls, kw, of_saml, row):
    """Each reason lands in the row its situation had when it had a class of its own; the SAML
    request-ID checks were general failures, not state errors."""
    error = getattr(sx, cls)(SAMLBackend() if of_saml else None, **kw)
    with pytest.raises(HTTPException) as info:
        run(with_backend(FakeOAuth(error=error)).complete_auth("fake", make_request(), Response()))
    kind, _, name = row.partition(":")
    expected = {
        "token": (401, "Authentication failed: Invalid token or token error."),
        "forbidden": (403, "Authentication failed: Access denied by provider."),
        "missing": (400, f"Authentication failed: Missing required parameter - Missing needed parameter {name}."),
        "general": (401, "Authentication failed: " + str(error)),
    }[kind]
    assert (info.value.status_code, info.value.detail) == expected


def test_complete_unknown_key_and_missing_saml_response():
    with pytest.raises(HTTPException) as info:
        run(sa.SocialAuthProvider().complete_auth("zzz", make_request(), Response()))
    assert (info.value.status_code, info.value.detail) == (400, "Provider zzz not supported")
    s = FakeSAML(details={"id": "x"})
    for q in ({}, {"SAMLResponse": ""}):
        with pytest.raises(HTTPException) as info:
            run(with_backend(s).complete_auth("fake", make_request(q), Response()))
        assert (info.value.status_code, info.value.detail) == (400, "Missing SAML Response")
    assert s.calls == []


@pytest.mark.parametrize("details", [None, {}])
def test_complete_without_user_data(details):
    b = FakeOAuth(details=details)
    with pytest.raises(HTTPException) as info:
        run(with_backend(b).complete_auth("fake", make_request(), Response()))
    assert (info.value.status_code, info.value.detail) == (401, "Authentication failed: No user data received from fake")
    assert b.calls == [(({},), {})]


class RecordingService:
    def __init__(self):
        self.calls = []

    async def create_or_update_oauth_user(self, info):
        self.calls.append(("create", info))
        return SimpleNamespace(username=info["username"])

    async def create_access_token(self, **kw):
        self.calls.append(("token", kw))
        return "tok"

    def set_access_token_cookie(self, response, token):
        self.calls.append(("cookie", response, token))


@pytest.mark.parametrize("details, expected", [
    ({"sub": "S", "email": "E"}, {"external_id": "S", "username": "E", "email": "E", "full_name": None,
                                  "first_name": None, "last_name": None, "groups": [], "department": None,
                                  "job_title": None, "custom_attributes": {}}),
    ({"id": "", "sub": "S", "username": ""}, {"external_id": "S", "username": None}),
    ({"id": "I", "groups": None, "name": "", "full_name": "F", "given_name": "G"},
     {"external_id": "I", "groups": None, "full_name": "F", "first_name": "G"}),
], ids=["sub-and-email", "empty-fallbacks", "present-none"])
def test_user_info_record(details, expected):
    svc = RecordingService()
    b = FakeOAuth(details=details)
    p = with_backend(b)
    p.auth_service = svc
    response = Response()
    user = run(p.complete_auth("fake", make_request(), response))
    (_, info), (_, kw), (_, resp, tok) = svc.calls
    assert list(info) == ["provider", "external_id", "email", "username", "full_name", "first_name", "last_name",
                          "groups", "department", "job_title", "custom_attributes"]
    assert info["provider"] == "fake" and {k: info[k] for k in expected} == expected
    assert kw == {"data": {"sub": user.username}} and resp is response and tok == "tok"


@pytest.mark.parametrize("request_", [
    SimpleNamespace(query_params={"code": "c", "state": "s"}),
    Request({"type": "http", "query_string": b"code=c&state=s"}),
    make_request({"code": "c", "state": "s"}),
], ids=["plain-object", "scope-without-method-and-headers", "starlette-get"])
def test_complete_reads_query_params_of_any_request(request_):
    """Only query_params is asked of the request; a form body is read only from a real form POST."""
    svc = RecordingService()
    b = FakeOAuth(details={"id": "I", "username": "u", 7: "non-text key"})
    p = with_backend(b)
    p.auth_service = svc
    user = run(p.complete_auth("fake", request_, Response()))
    assert user.username == "u" and b.calls == [(({"code": "c", "state": "s"},), {})]
    assert [c[0] for c in svc.calls] == ["create", "token", "cookie"]


def test_callback_parameters_are_a_new_mapping():
    query = {"SAMLResponse": "r", "RelayState": "x"}
    s = FakeSAML(details={"id": "x", "username": "u"})
    p = with_backend(s)
    p.auth_service = RecordingService()
    run(p.complete_auth("fake", SimpleNamespace(query_params=query), Response()))
    ((params,), _), = s.calls
    assert params == query and params is not query


def test_saml_backend_leaves_the_given_parameters_alone(auth_settings):
    backend = run(sa.SocialAuthProvider().get_backend("okta-saml"))
    params = {"SAMLResponse": "bm90IHhtbA=="}
    with pytest.raises(Exception):  # noqa: B017 - whatever the library raises for a broken response
        backend.auth_complete(params)
    assert params == {"SAMLResponse": "bm90IHhtbA=="}


# ---- authenticate, validate_token, get_user_info -------------------------------------

def test_authenticate_rules():
    p = sa.SocialAuthProvider()
    run(AuthService().create_local_user("grace", "s3cret"))
    for bad in (None, {}, [("username", "grace")]):
        with pytest.raises(ValueError, match="^Invalid credentials format$"):
            run(p.authenticate(bad))
    for creds in ({"username": "grace", "password": "s3cret"}, {"provider": "local", "username": "grace", "password": ""}):
        with pytest.raises(ValueError, match="^Missing required credentials$"):
            run(p.authenticate(creds))
    ok = run(p.authenticate({"provider": "local", "username": "grace", "password": "s3cret"}))
    assert ok.username == "grace"
    assert run(p.authenticate({"provider": "local", "username": "grace", "password": "wrong"})) is None
    assert run(p.authenticate({"provider": "local", "username": "nobody", "password": "x"})) is None


def test_authenticate_oauth_only_user_and_failures(caplog, idp):
    p = sa.SocialAuthProvider()
    run(AuthService().create_or_update_oauth_user({"provider": "keycloak", "external_id": "k1", "username": "oo"}))
    assert run(p.authenticate({"provider": "x", "username": "oo", "password": "anything"})) is None

    class Broken:
        async def get_user_by_username(self, name):
            raise RuntimeError("db down")

    p.auth_service = Broken()
    assert run(p.authenticate({"provider": "x", "username": "oo", "password": "pw"})) is None
    assert [r.getMessage() for r in caplog.records] == ["Authentication failed: db down"]
    assert "pw" not in caplog.text


class Falsy:
    id = uuid.UUID("12345678-1234-5678-1234-567812345678")
    username, email, full_name, is_active, is_superuser = "u", "e", "f", True, False

    def __bool__(self):
        return False


class Svc:
    def __init__(self, user=None, error=None):
        self.user, self.error, self.calls = user, error, 0

    async def get_user_by_token(self, token):
        self.calls += 1
        if self.error:
            raise self.error
        return self.user


def provider_with(svc):
    p = sa.SocialAuthProvider()
    p.auth_service = svc
    return p


def test_validate_token_and_user_info(caplog):
    svc = Svc()
    p = provider_with(svc)
    assert run(p.validate_token("")) is False and run(p.get_user_info("")) is None and svc.calls == 0
    for call in (p.validate_token, p.get_user_info):
        with pytest.raises(TypeError, match="token"):
            call(None)
    with pytest.raises(TypeError, match="provider_name"):
        p.get_user_info("t", 3)
    assert run(p.validate_token("t")) is False
    falsy = provider_with(Svc(user=Falsy()))
    assert run(falsy.validate_token("t")) is True and run(falsy.get_user_info("t")) is None

    class Real(Falsy):
        def __bool__(self):
            return True

    real = provider_with(Svc(user=Real()))
    info = run(real.get_user_info("t"))
    assert info == {"id": "12345678-1234-5678-1234-567812345678", "username": "u", "email": "e", "full_name": "f",
                    "is_active": True, "is_superuser": False}
    assert run(real.get_user_info("t", "google")) == info
    broken = provider_with(Svc(error=RuntimeError("gone")))
    assert run(broken.validate_token("t")) is False and run(broken.get_user_info("t")) is None
    assert [r.getMessage() for r in caplog.records] == ["Token validation failed: gone",
                                                        "Failed to get user info from token: gone"]


def test_user_info_of_a_record_without_is_superuser(caplog):
    rec = SimpleNamespace(id="text-id", username="u", email=None, full_name=None, is_active=True)
    assert run(provider_with(Svc(user=rec)).get_user_info("t")) is None
    assert caplog.records[0].getMessage().startswith("Failed to get user info from token: ")


def test_real_token_round_trip():
    p = sa.SocialAuthProvider()
    user = run(AuthService().create_local_user("tess", "pw", email="t@x.test"))
    token = run(AuthService().create_access_token(data={"sub": "tess"}))
    assert run(p.validate_token(token)) is True
    assert run(p.get_user_info(token))["id"] == str(user.id)
    assert run(p.validate_token(token + "x")) is False
