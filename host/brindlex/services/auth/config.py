"""config.py: the host's sign-in settings (stand-in).

Every setting is read when used: an attribute assigned on the object wins, then
the environment variable BRINDLEX_AUTH_<NAME> (upper case), then the JSON file
named by BRINDLEX_AUTH_SETTINGS_FILE, then the default below. List and mapping
settings take JSON text in the environment, boolean ones 1/0, true/false, yes/no or
on/off (any other spelling is refused). check() reads them all once, so that a setting
that cannot be used (a database without its driver, a route path without {provider},
an unreadable keycloak key, ...) stops the application at start, not at a request.

The token-signing key secret_key has no built-in value: without one configured
(BRINDLEX_AUTH_SECRET_KEY, BRINDLEX_SECRET_KEY or the settings file), every
process of one installation uses the key kept under its installation root,
made by the first that needs it and readable by its owner only.
"""
import json
import os
import secrets
import threading
import urllib.parse

from brindlex.lib.util import get_brindlex_root

_TEXT = (
    "google_client_id", "google_client_secret",
    "github_client_id", "github_client_secret",
    "microsoft_graph_client_id", "microsoft_graph_client_secret", "microsoft_graph_tenant",
    "azure_oauth2_client_id", "azure_oauth2_client_secret", "azure_oauth2_tenant_id",
    "azure_tenant_client_id", "azure_tenant_client_secret", "azure_tenant_tenant_name",
    "okta_oauth2_client_id", "okta_oauth2_client_secret", "okta_oauth2_base_url",
    "salesforce_client_id", "salesforce_client_secret", "salesforce_organization_id",
    "keycloak_client_id", "keycloak_client_secret", "keycloak_public_key",
    "keycloak_authorization_url", "keycloak_access_token_url", "keycloak_userinfo_url",
    "google_workspace_client_id", "google_workspace_client_secret", "google_workspace_domain",
    "ping_identity_client_id", "ping_identity_client_secret", "ping_identity_issuer_url",
    "ping_identity_saml_entity_id", "ping_identity_saml_metadata_url", "ping_identity_saml_x509_cert",
    "azure_saml_entity_id", "azure_saml_metadata_url", "azure_saml_x509_cert",
    "okta_saml_entity_id", "okta_saml_metadata_url", "okta_saml_x509_cert",
    "onelogin_saml_entity_id", "onelogin_saml_metadata_url", "onelogin_saml_x509_cert",
    "auth0_domain", "auth0_client_id", "auth0_client_secret",
    # The key that signs access tokens: deliberately without a default.
    "secret_key",
)

_DEFAULTS = {
    "google_workspace_scope": ["openid", "email", "profile"],
    "saml_idp_metadata_dir": "saml/metadata",
    "saml_organization": {},
    "saml_contact_person": [],
    # The host's own address: redirect URIs and the SAML assertion consumer URL
    # are built from it, never from a request.
    "base_url": "http://127.0.0.1:8000",
    "callback_path": "/auth/callback/{provider}",
    "login_path": "/auth/login/{provider}",
    "access_token_minutes": 60 * 12,
    "cookie_name": "access_token",
    "cookie_secure": False,
    # The short-lived cookie that ties a begun sign-in to the browser that began it.
    "sign_in_cookie_name": "sign_in_binding",
    # How many begun, unfinished sign-ins the platform keeps at most (the oldest make room),
    # and how many of them one client may have waiting at once.
    "pending_sign_in_limit": 10000,
    "pending_sign_in_client_limit": 50,
    "database_url": None,
}

_JSON = {"google_workspace_scope", "saml_organization", "saml_contact_person"}
_WHOLE = {"pending_sign_in_limit", "pending_sign_in_client_limit"}
_BOOLEAN = {"cookie_secure"}
# The spellings a boolean setting takes in the environment; any other is refused, the empty
# text too (a variable set to nothing says neither).
_TRUE, _FALSE = ("1", "true", "yes", "on"), ("0", "false", "no", "off")
_COOKIES = {"cookie_name", "sign_in_cookie_name"}
# The longest an access token may last: a thousand years, whose expiry a token and its cookie
# still carry (a date past the year 9999 cannot be written, and every sign-in would fail).
MAX_TOKEN_MINUTES = 1000 * 365 * 24 * 60


class SettingError(ValueError, TypeError):
    """A sign-in setting that cannot be used. A TypeError as well: that is what servers take from
    an application factory as a failure to start (uvicorn then stops instead of starting its
    worker processes again and again)."""


def _whole(raw):
    try:
        return int(raw)
    except ValueError:
        raise SettingError(f"must be a whole number, not {raw!r}") from None


def _boolean(raw):
    word = raw.strip().lower()
    if word in _TRUE:
        return True
    if word in _FALSE:
        return False
    raise SettingError(f"must be one of 1/0, true/false, yes/no, on/off, not {raw!r}")


class AuthSettings:
    def __init__(self):
        object.__setattr__(self, "_pinned", {})

    def __setattr__(self, name, value):
        self._pinned[name] = value

    def __delattr__(self, name):
        self._pinned.pop(name, None)

    def reset(self):
        """Forget every assigned value (tests)."""
        self._pinned.clear()

    def __getattr__(self, name):
        if name.startswith("_") or (name not in _DEFAULTS and name not in _TEXT):
            raise AttributeError(name)
        value = self._configured(name)
        if value is None and name == "secret_key":
            return installation_key()
        return value

    def _configured(self, name):
        if name in self._pinned:
            return self._pinned[name]
        raw = os.environ.get("BRINDLEX_AUTH_" + name.upper())
        if raw is not None:
            if name in _JSON:
                return json.loads(raw)
            if name == "access_token_minutes":
                return float(raw)
            if name in _WHOLE:
                return _whole(raw)
            if name in _BOOLEAN:
                return _boolean(raw)
            return raw
        path = os.environ.get("BRINDLEX_AUTH_SETTINGS_FILE")
        if path:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            if name in data:
                return data[name]
        if name == "database_url":
            return "sqlite:///" + os.path.join(get_brindlex_root(), "data", "auth.db")
        if name == "secret_key":
            return os.environ.get("BRINDLEX_SECRET_KEY") or None
        return _DEFAULTS.get(name)

    def callback_url(self, provider):
        """The host's callback address for a backend key."""
        return self.base_url.rstrip("/") + self.callback_path.format(provider=provider)

    def check(self):
        """Read every setting once; a SettingError names the first that cannot be used and says why."""
        path = os.environ.get("BRINDLEX_AUTH_SETTINGS_FILE")
        if path:
            try:
                with open(path, encoding="utf-8") as f:
                    data = json.load(f)
            except (OSError, ValueError) as e:
                raise SettingError(f"Sign-in settings file {path} (BRINDLEX_AUTH_SETTINGS_FILE): {e}") from None
            if not isinstance(data, dict):
                raise SettingError(f"Sign-in settings file {path} (BRINDLEX_AUTH_SETTINGS_FILE): "
                                   "must hold one JSON object")
        for name in (*_TEXT, *_DEFAULTS):
            try:
                if name == "secret_key" and self._configured(name) is None:
                    _check_installation_key()
                    continue
                value = getattr(self, name)
                _check(name, value)
            except (SettingError, ValueError, TypeError, OSError) as e:
                raise SettingError(f"Sign-in setting {name} (BRINDLEX_AUTH_{name.upper()}): {e}") from None
        # Whose sign-ins a client's bounds count: the proxies whose forwarded address is believed.
        from brindlex.lib.clients import trusted_proxies

        try:
            trusted_proxies()
        except ValueError as e:
            raise SettingError(f"Serving setting trusted_proxies (BRINDLEX_TRUSTED_PROXIES): {e}") from None


def _check(name, value):
    if name in _WHOLE and (type(value) is not int or value < 1):
        raise SettingError(f"must be a whole number of at least 1, not {value!r}")
    if name == "access_token_minutes":
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < float("inf"):
            raise SettingError(f"must be a positive number of minutes, not {value!r}")
        if value > MAX_TOKEN_MINUTES:
            raise SettingError(f"must be at most {MAX_TOKEN_MINUTES} minutes (a thousand years), not {value!r}")
    if name in _COOKIES:
        _check_cookie_name(value)
    if name == "saml_idp_metadata_dir":
        _check_saml_folder(value)
    if name == "secret_key" and (not isinstance(value, str) or not value):
        raise SettingError("must be a non-empty text")
    if name in _BOOLEAN and not isinstance(value, bool):
        raise SettingError(f"must be true or false, not {value!r}")
    if name in ("callback_path", "login_path"):
        _check_route_path(value)
    if name == "database_url":
        _check_database_url(value)
    if name == "keycloak_public_key" and value is not None:
        _check_public_key(value)
    if name == "base_url":
        parts = urllib.parse.urlsplit(value) if isinstance(value, str) else None
        if parts is None or parts.scheme not in ("http", "https") or not parts.netloc:
            raise SettingError(f"must be the http or https address the platform is reached at, not {value!r}")


def _check_route_path(value):
    import string

    try:
        fields = [f for _, f, _, _ in string.Formatter().parse(value)] if isinstance(value, str) else None
    except ValueError:
        fields = None
    if (fields is None or not value.startswith("/") or [f for f in fields if f is not None] != ["provider"]
            or "?" in value or "#" in value):
        raise SettingError(f"must be a path that starts with / and holds {{provider}} once, not {value!r}")


def _check_cookie_name(value):
    """That a response can set a cookie of this name, as the web framework sets it (Python's
    cookie rules: a name of the characters HTTP allows in a token, none of the attributes')."""
    import http.cookies

    try:
        if not isinstance(value, str):
            raise http.cookies.CookieError
        http.cookies.SimpleCookie()[value] = ""
    except http.cookies.CookieError:
        raise SettingError("must be a cookie name: letters, digits and !#$%&'*+-.^_`|~: only, and not "
                           f"the name of a cookie attribute (path, expires, ...), not {value!r}") from None


def _check_saml_folder(value):
    """That the identity services' SAML metadata folder is there or can be made where the sign-in
    makes it (joined to $BRINDLEX_ROOT, else to the working directory): otherwise the sign-in
    cannot be set up, and every login fails, of every identity service."""
    if not isinstance(value, str) or "\0" in value:
        raise SettingError(f"must be a folder path, not {value!r}")
    path = os.path.abspath(os.path.join(os.environ.get("BRINDLEX_ROOT", ""), value))
    if os.path.exists(path):
        return
    # The nearest entry there is on its way must be a folder that can be written.
    folder = path
    while not os.path.lexists(folder) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK | os.X_OK):
        raise SettingError(f"the folder {path} cannot be made ({folder} is not a writable folder)")


def _check_database_url(value):
    """That SQLAlchemy knows the URL's database and has its driver (nothing is connected to)."""
    from sqlalchemy.exc import ArgumentError, NoSuchModuleError

    from brindlex.db.engine import load_driver

    try:
        load_driver(value)
    except (ArgumentError, NoSuchModuleError, ImportError, AttributeError, TypeError) as e:
        raise SettingError(f"must be an SQLAlchemy URL of a database whose driver is installed: {e}") from None


def _check_public_key(value):
    """That keycloak's token-signing key reads as a public key, as its backend frames it (the
    base64 body of a PEM public key): otherwise every sign-in fails after its code is spent."""
    from cryptography.hazmat.primitives.serialization import load_pem_public_key

    try:
        load_pem_public_key(f"-----BEGIN PUBLIC KEY-----\n{value}\n-----END PUBLIC KEY-----".encode())
    except (ValueError, TypeError, UnicodeError):
        raise SettingError("must be the base64 body of the realm's public key (PEM without its "
                           "BEGIN and END lines)") from None


# Signing keys read from installation roots, by file.
_installation_keys = {}
_key_lock = threading.Lock()


def installation_key_path(root=None):
    return os.path.join(root or get_brindlex_root(), "data", "secret_key")


def installation_key(root=None):
    """The token-signing key of the installation under `root` (default: the installation root),
    shared by every process of that installation; the first process that needs it makes it."""
    path = installation_key_path(root)
    with _key_lock:
        key = _installation_keys.get(path)
        if key is None:
            try:
                with open(path, encoding="ascii") as f:
                    key = f.read().strip()
            except FileNotFoundError:
                key = _make_key(path)
            if not key:
                raise SettingError(f"the signing key file {path} is empty: remove it to have a new key made, "
                                   "or set BRINDLEX_SECRET_KEY")
            _installation_keys[path] = key
        return key


def _check_installation_key():
    """That the installation's key can be had: read where it is, else its folder writable (it is
    made when first needed, not by a start that may serve nothing)."""
    path = installation_key_path()
    if os.path.exists(path):
        installation_key()
        return
    folder = os.path.dirname(path)
    while not os.path.exists(folder) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK | os.X_OK):
        raise SettingError(f"none is configured, and the installation's key {path} cannot be made "
                           f"({folder} is not a writable folder): set BRINDLEX_SECRET_KEY")


def _make_key(path):
    """A new key at `path`, or the key that another process put there first: it is written whole
    under a name of its own and then linked into place, which only one process can do."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    key = secrets.token_urlsafe(32)
    draft = f"{path}.{os.getpid()}.{secrets.token_hex(4)}"
    fd = os.open(draft, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(key + "\n")
        try:
            os.link(draft, path)
        except FileExistsError:
            with open(path, encoding="ascii") as f:
                key = f.read().strip()
    finally:
        os.unlink(draft)
    return key


settings = AuthSettings()
