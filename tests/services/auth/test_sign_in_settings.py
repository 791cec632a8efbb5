"""The sign-in settings as the main job starts: a setting that cannot be used stops the start
with a message that names it; without a configured key every process of an installation signs
with the one key kept under its root."""
import os
import stat
import subprocess
import sys

import pytest

from brindlex.services.auth import config


@pytest.mark.parametrize("variable, value, message", [
    ("BRINDLEX_AUTH_PENDING_SIGN_IN_LIMIT", "0", "pending_sign_in_limit (BRINDLEX_AUTH_PENDING_SIGN_IN_LIMIT): "
                                                 "must be a whole number of at least 1, not 0"),
    ("BRINDLEX_AUTH_PENDING_SIGN_IN_LIMIT", "1e4", "must be a whole number, not '1e4'"),
    ("BRINDLEX_AUTH_PENDING_SIGN_IN_CLIENT_LIMIT", "-3", "pending_sign_in_client_limit"),
    ("BRINDLEX_AUTH_ACCESS_TOKEN_MINUTES", "nan", "must be a positive number of minutes, not nan"),
    ("BRINDLEX_AUTH_BASE_URL", "platform.example", "must be the http or https address the platform is reached at"),
    ("BRINDLEX_AUTH_SECRET_KEY", "", "secret_key (BRINDLEX_AUTH_SECRET_KEY): must be a non-empty text"),
    ("BRINDLEX_AUTH_GOOGLE_WORKSPACE_SCOPE", "[openid", "google_workspace_scope"),
    ("BRINDLEX_AUTH_DATABASE_URL", "nosuchdb://x", "database_url (BRINDLEX_AUTH_DATABASE_URL): must be an SQLAlchemy "
                                                   "URL of a database whose driver is installed"),
    ("BRINDLEX_AUTH_DATABASE_URL", "mysql://db/auth", "No module named"),
    ("BRINDLEX_AUTH_CALLBACK_PATH", "sso/{provider}", "callback_path (BRINDLEX_AUTH_CALLBACK_PATH): must be a path"),
    ("BRINDLEX_AUTH_CALLBACK_PATH", "/sso/{provider}/{tenant}", "holds {provider} once"),
    ("BRINDLEX_AUTH_LOGIN_PATH", "/sso/login", "login_path (BRINDLEX_AUTH_LOGIN_PATH): must be a path"),
    ("BRINDLEX_AUTH_KEYCLOAK_PUBLIC_KEY", "MIIBIjAN", "keycloak_public_key (BRINDLEX_AUTH_KEYCLOAK_PUBLIC_KEY): must "
                                                      "be the base64 body of the realm's public key"),
    ("BRINDLEX_AUTH_COOKIE_SECURE", "enabled", "cookie_secure (BRINDLEX_AUTH_COOKIE_SECURE): must be one of 1/0, "
                                               "true/false, yes/no, on/off, not 'enabled'"),
    # Settings that started, and then failed every sign-in once the identity service had spent its code.
    ("BRINDLEX_AUTH_ACCESS_TOKEN_MINUTES", "1e13", "access_token_minutes (BRINDLEX_AUTH_ACCESS_TOKEN_MINUTES): must be "
                                                   "at most 525600000 minutes (a thousand years)"),
    ("BRINDLEX_AUTH_COOKIE_NAME", "", "cookie_name (BRINDLEX_AUTH_COOKIE_NAME): must be a cookie name"),
    ("BRINDLEX_AUTH_COOKIE_NAME", "access token", "must be a cookie name: letters, digits"),
    ("BRINDLEX_AUTH_COOKIE_NAME", "path", "not the name of a cookie attribute"),
    ("BRINDLEX_AUTH_SIGN_IN_COOKIE_NAME", "sign;in", "sign_in_cookie_name (BRINDLEX_AUTH_SIGN_IN_COOKIE_NAME): must "
                                                     "be a cookie name"),
    ("BRINDLEX_AUTH_COOKIE_SECURE", "", "cookie_secure (BRINDLEX_AUTH_COOKIE_SECURE): must be one of 1/0, "
                                        "true/false, yes/no, on/off, not ''"),
    ("BRINDLEX_AUTH_COOKIE_SECURE", " ", "not ' '"),
], ids=["limit-zero", "limit-not-whole", "client-limit-negative", "minutes-nan", "base-url", "empty-key",
        "json", "database-unknown", "database-driver-missing", "callback-relative", "callback-two-fields",
        "login-no-provider", "public-key", "boolean", "minutes-overflow", "cookie-empty", "cookie-spaced",
        "cookie-attribute", "sign-in-cookie-semicolon", "boolean-empty", "boolean-blank"])
def test_unusable_setting_is_named(auth_settings, monkeypatch, variable, value, message):
    auth_settings.reset()
    monkeypatch.setenv(variable, value)
    with pytest.raises(config.SettingError, match="^Sign-in setting ") as info:
        auth_settings.check()
    assert message in str(info.value)


@pytest.mark.parametrize("minutes", ["0.5", "720", "525600000"])
def test_token_lifetimes_that_a_token_carries(auth_settings, monkeypatch, minutes):
    """Up to the longest allowed, a token is made and its cookie set."""
    import asyncio

    from starlette.responses import Response

    from brindlex.services.auth.services import AuthService, decode_token

    monkeypatch.setenv("BRINDLEX_AUTH_ACCESS_TOKEN_MINUTES", minutes)
    del auth_settings.access_token_minutes
    auth_settings.check()
    token = asyncio.run(AuthService().create_access_token(data={"sub": "ada"}))
    response = Response()
    AuthService().set_access_token_cookie(response, token)
    assert decode_token(token)["sub"] == "ada" and "access_token=" in response.headers["set-cookie"]


# Where the SAML metadata folder is, under the installation root: refused when it cannot be made.
@pytest.mark.parametrize("setting, refused", [
    ("saml/metadata", False),  # made by the sign-in when first set up
    ("plain/saml", True),  # a file in its way
    ("plain", False),  # something there already: the sign-in leaves it as it is
    ("/ABS/saml", False),
    ("/ABS/plain/x/saml", True),
])
def test_saml_metadata_folder_that_cannot_be_made(auth_settings, monkeypatch, tmp_path, setting, refused):
    root = tmp_path / "root"
    for folder in (root, tmp_path / "abs"):
        folder.mkdir(exist_ok=True)
        (folder / "plain").write_text("")
    monkeypatch.setenv("BRINDLEX_ROOT", str(root))
    monkeypatch.setenv("BRINDLEX_AUTH_SAML_IDP_METADATA_DIR", setting.replace("/ABS", str(tmp_path / "abs")))
    del auth_settings.saml_idp_metadata_dir
    if refused:
        with pytest.raises(config.SettingError, match=r"^Sign-in setting saml_idp_metadata_dir "
                                                      r"\(BRINDLEX_AUTH_SAML_IDP_METADATA_DIR\): the folder .* "
                                                      r"cannot be made \(.*/plain is not a writable folder\)"):
            auth_settings.check()
    else:
        auth_settings.check()
    assert not (root / "saml").exists()  # the check makes nothing


def test_settings_file_that_cannot_be_read(auth_settings, monkeypatch, tmp_path):
    path = tmp_path / "auth.json"
    path.write_text("[1, 2]")
    monkeypatch.setenv("BRINDLEX_AUTH_SETTINGS_FILE", str(path))
    with pytest.raises(config.SettingError, match="must hold one JSON object"):
        auth_settings.check()
    path.write_text('{"pending_sign_in_limit": true}')
    with pytest.raises(config.SettingError, match="pending_sign_in_limit .*at least 1, not True"):
        auth_settings.check()


def test_installation_key_that_cannot_be_made_stops_the_start(auth_settings, monkeypatch, tmp_path):
    auth_settings.reset()
    monkeypatch.delenv("BRINDLEX_SECRET_KEY", raising=False)
    (tmp_path / "plain-file").write_text("")
    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "plain-file" / "root"))
    with pytest.raises(config.SettingError, match="cannot be made .*set BRINDLEX_SECRET_KEY"):
        auth_settings.check()


MAKE_KEY = """
import sys, time
from brindlex.services.auth.config import installation_key
start = float(sys.argv[1])
time.sleep(max(0.0, start - time.time()))
print(installation_key(sys.argv[2]))
"""


def test_processes_of_one_installation_share_one_key(tmp_path):
    """Four processes that need the key at the same moment all get the one that the first made,
    kept readable by its owner only; a configured key is not written anywhere."""
    import time

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    start = str(time.time() + 1.5)
    procs = [subprocess.Popen([sys.executable, "-c", MAKE_KEY, start, str(tmp_path)], env=env,
                              stdout=subprocess.PIPE, text=True) for _ in range(4)]
    keys = {p.communicate(timeout=60)[0].strip() for p in procs}
    assert len(keys) == 1 and len(keys.pop()) >= 43
    path = tmp_path / "data" / "secret_key"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path / "data")) == ["secret_key"]


def test_configured_key_wins_and_writes_nothing(auth_settings, monkeypatch, tmp_path):
    auth_settings.reset()
    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path))
    monkeypatch.setenv("BRINDLEX_SECRET_KEY", "configured-key")
    auth_settings.check()
    assert auth_settings.secret_key == "configured-key"
    assert not (tmp_path / "data").exists()
    monkeypatch.delenv("BRINDLEX_SECRET_KEY")
    assert auth_settings.secret_key == (tmp_path / "data" / "secret_key").read_text().strip()


@pytest.mark.parametrize("value, secure", [("on", True), ("Yes", True), ("TRUE", True), ("1", True),
                                           ("off", False), ("no", False), ("false", False), ("0", False)])
def test_boolean_settings_take_the_usual_spellings(monkeypatch, auth_settings, value, secure):
    auth_settings.reset()
    monkeypatch.setenv("BRINDLEX_AUTH_COOKIE_SECURE", value)
    assert auth_settings.cookie_secure is secure
