"""conftest.py: the sign-in tests' identity service on 127.0.0.1 and settings (the request helpers
are in support/sign_in.py)."""
import pytest

from support.auth_idp import IdentityProvider


@pytest.fixture(scope="session")
def idp_server():
    server = IdentityProvider().start()
    yield server
    server.stop()


@pytest.fixture
def idp(idp_server):
    """The identity service, with a fresh sign-in state for each test."""
    idp_server.clients.clear()
    idp_server.codes.clear()
    idp_server.tokens.clear()
    idp_server.user = {}
    idp_server.extra_claims = {}
    idp_server.token_fields = {}
    idp_server.denied = False
    idp_server.reuse_codes = False
    idp_server.saml.update(sign=True, audience=None, key_pem=idp_server.key_pem, cert_pem=idp_server.cert_pem,
                           tamper=False, attributes={}, name_id="saml-user-1", solicited=True)
    return idp_server


@pytest.fixture(autouse=True)
def auth_settings(tmp_path, monkeypatch):
    """Sign-in settings of a fresh installation root: its own user database and signing key."""
    from brindlex.services.auth.config import settings

    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "root"))
    settings.reset()
    settings.secret_key = "test-signing-key-of-thirty-two-bytes"
    settings.database_url = "sqlite:///" + str(tmp_path / "auth.db")
    settings.base_url = "http://127.0.0.1:8000"
    yield settings
    settings.reset()


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, auth_settings):
    """The platform's database: the default SQLite file, or PostgreSQL when configured."""
    if request.param == "postgresql":
        from support.sign_in import fresh_postgres_database

        auth_settings.database_url = fresh_postgres_database(request.getfixturevalue("postgres_url"))
    return auth_settings.database_url
