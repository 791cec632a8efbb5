"""config.py: serving settings of the host (stand-in); environment variables win."""
import ipaddress
import math
import os
import re
import urllib.parse

from brindlex.lib.util import get_brindlex_root


class SettingError(ValueError, TypeError):
    """A serving setting that cannot be used: the message names it and what it accepts. A TypeError
    as well, as the sign-in's is: what servers take from an application factory as a failure to start."""


class _Number:
    """A numeric setting: its pinned value, else the environment variable `env`, else `default`.

    `kind` is int (a whole number) or float; the value must lie within `least` (inclusive) or
    `above` (exclusive) and `most` (inclusive). Without bounds, a whole number is at least 1 and a
    number above 0. ServingSettings.check() reads every one of them at start."""

    def __init__(self, env, default, kind=float, doc=None, least=None, above=None, most=None):
        if least is None and above is None:
            least, above = (1, None) if kind is int else (None, 0)
        self.env, self.default, self.kind = env, default, kind
        self.least, self.above, self.most = least, above, most
        self.__doc__ = doc
        self.name, self.label = env, f"Setting {env}"

    def __set_name__(self, owner, name):
        self.name, self.label = name, f"Serving setting {name} ({self.env})"

    def accepts(self):
        """What the setting accepts, in words."""
        text = "a whole number" if self.kind is int else "a number"
        bounds = []
        if self.least is not None:
            bounds.append(f"of at least {self.least}")
        if self.above is not None:
            bounds.append(f"above {self.above}")
        if self.most is not None:
            bounds.append(f"at most {self.most}")
        return text + (" " + " and ".join(bounds) if bounds else "")

    def parse(self, raw):
        """The value of `raw` (text from the environment, or a pinned value), or a SettingError."""
        try:
            if isinstance(raw, bool):
                raise ValueError
            if isinstance(raw, str):
                value = float(raw) if self.kind is float else int(raw.strip(), 10)
            elif isinstance(raw, int) or isinstance(raw, float) and (self.kind is float or raw.is_integer()):
                value = self.kind(raw)
            else:
                raise ValueError
            if not math.isfinite(value):
                raise ValueError
        except ValueError:
            value = None
        if (value is None or (self.least is not None and value < self.least)
                or (self.above is not None and value <= self.above)
                or (self.most is not None and value > self.most)):
            raise SettingError(f"{self.label} must be {self.accepts()}, not {raw!r}")
        return value

    def read(self, environ=None):
        """The setting's value from the environment (default: os.environ), else its default."""
        raw = (os.environ if environ is None else environ).get(self.env)
        return self.parse(raw) if raw else self.default

    def __get__(self, settings, owner=None):
        if settings is None:
            return self
        return self.parse(settings._get(self.name, self.env, lambda: self.default))


def check_database_url(url, label="Serving setting database_url (BRINDLEX_DATABASE_URL)"):
    """That `url` is a database URL whose kind of database SQLAlchemy knows and whose driver is installed
    (nothing is connected to); else a SettingError that begins with `label`, the setting's name, and
    shows the URL without its password."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError, NoSuchModuleError

    from brindlex.db.engine import load_driver

    try:
        parsed = make_url(url)
        shown = parsed.render_as_string(hide_password=True)
    except (ArgumentError, ValueError, TypeError):
        parsed, shown = None, url
    try:
        load_driver(url)
    except (ArgumentError, NoSuchModuleError, ValueError, TypeError, AttributeError) as e:
        raise SettingError(f"{label} must be a database URL such as "
                           f"sqlite:////path/to/file.db or postgresql+psycopg2://user@host/database, "
                           f"not {shown!r} ({e})") from None
    except ImportError as e:
        hint = ("; bash tools/run --postgresql installs it" if parsed is not None
                and (parsed.get_backend_name(), parsed.get_driver_name()) == ("postgresql", "psycopg2") else "")
        raise SettingError(f"{label} must be a database URL whose driver is installed: the driver of "
                           f"{shown!r} is not ({e}){hint}") from None


def check_http_url(name, env, url):
    """That `url` is an http or https address with a host; else a SettingError."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise SettingError(f"Serving setting {name} ({env}) must be an http or https address, not {url!r}")


def proxy_networks(text):
    """The networks that `text`, the trusted_proxies setting, names (addresses and networks separated by
    commas or spaces; an IPv4-mapped IPv6 one as IPv4, as clients are seen); ValueError naming an entry
    that is none."""
    networks = []
    for entry in re.split(r"[\s,]+", text.strip()):
        if not entry:
            continue
        try:
            network = ipaddress.ip_network(entry, strict=False)
        except ValueError:
            raise ValueError(f"trusted proxy {entry!r} is no IP address or network") from None
        mapped = network.network_address.ipv4_mapped if network.version == 6 else None
        if mapped is not None and network.prefixlen >= 96:  # ::ffff:10.0.0.1: clients are seen as IPv4
            network = ipaddress.ip_network(f"{mapped}/{network.prefixlen - 96}")
        networks.append(network)
    return tuple(networks)


class ServingSettings:
    """Settings read at use, so that a changed environment is seen at once.

    Assigning an attribute pins it for the process (tests and the main job do).
    """

    def __init__(self):
        self._pinned = {}

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            self._pinned[name] = value

    def __delattr__(self, name):
        self._pinned.pop(name, None)

    def check(self):
        """Read every setting once; a SettingError names the first that cannot be used and what it
        accepts. Every numeric setting of the class is read, those added later included."""
        check_database_url(self.database_url)
        check_http_url("remote_index_url", "BRINDLEX_REMOTE_INDEX_URL", self.remote_index_url)
        for name, value in vars(type(self)).items():
            if isinstance(value, _Number):
                getattr(self, name)
        try:
            proxy_networks(self.trusted_proxies or "")
        except ValueError as e:
            raise SettingError(f"Serving setting trusted_proxies (BRINDLEX_TRUSTED_PROXIES): {e}") from None

    def _get(self, name, env, default):
        if name in self._pinned:
            return self._pinned[name]
        return os.environ.get(env) or default()

    @property
    def database_url(self) -> str:
        return self._get("database_url", "BRINDLEX_DATABASE_URL",
                         lambda: "sqlite:///" + os.path.join(get_brindlex_root(), "data", "brindlex.db"))

    @property
    def remote_index_url(self) -> str:
        return self._get("remote_index_url", "BRINDLEX_REMOTE_INDEX_URL",
                         lambda: "http://127.0.0.1:8765/index.json")

    remote_cache_ttl = _Number("BRINDLEX_REMOTE_CACHE_TTL", 300, least=0)
    remote_timeout = _Number("BRINDLEX_REMOTE_TIMEOUT", 10,
                             doc="Seconds that one fetch of the remote index may take in all, redirects included.")
    remote_index_max_bytes = _Number("BRINDLEX_REMOTE_INDEX_MAX_BYTES", 4 * 1024 * 1024, int)
    remote_failure_ttl = _Number("BRINDLEX_REMOTE_FAILURE_TTL", 5, least=0,
                                 doc="Seconds that a failed fetch of the remote index is answered again "
                                     "instead of fetching anew.")
    docker_timeout = _Number("BRINDLEX_DOCKER_TIMEOUT", 600,
                             doc="Seconds that one docker client call (a pull, an image check) may take.")
    pull_timeout = _Number("BRINDLEX_PULL_TIMEOUT", 1800,
                           doc="Seconds that one pull of a template's images may take in all.")

    # What one request and one stored record may hold.
    max_body_bytes = _Number("BRINDLEX_MAX_BODY_BYTES", 1024 * 1024, int)
    max_name_chars = _Number("BRINDLEX_MAX_NAME_CHARS", 128, int)
    max_text_chars = _Number("BRINDLEX_MAX_TEXT_CHARS", 4096, int)
    max_items = _Number("BRINDLEX_MAX_ITEMS", 256, int)
    max_compose_bytes = _Number("BRINDLEX_MAX_COMPOSE_BYTES", 32 * 1024, int)
    max_template_images = _Number("BRINDLEX_MAX_TEMPLATE_IMAGES", 32, int)
    max_template_bytes = _Number("BRINDLEX_MAX_TEMPLATE_BYTES", 64 * 1024, int,
                                 doc="The size of one template in all, as JSON.")

    # What one user keeps: every user's listings carry it.
    max_user_templates = _Number("BRINDLEX_MAX_USER_TEMPLATES", 100, int)
    max_user_deployments = _Number("BRINDLEX_MAX_USER_DEPLOYMENTS", 100, int)

    # The worker threads of each kind of slow work (brindlex.serving.workers), the share of each that one
    # user may hold, and how long a request waits for a worker before it is answered 503.
    pull_workers = _Number("BRINDLEX_PULL_WORKERS", 4, int)
    image_workers = _Number("BRINDLEX_IMAGE_WORKERS", 4, int)
    remote_workers = _Number("BRINDLEX_REMOTE_WORKERS", 4, int)
    health_workers = _Number("BRINDLEX_HEALTH_WORKERS", 8, int)
    store_workers = _Number("BRINDLEX_STORE_WORKERS", 4, int)
    worker_share = _Number("BRINDLEX_WORKER_SHARE", 0.5, most=1)
    busy_wait = _Number("BRINDLEX_BUSY_WAIT", 2, least=0)

    # The server's own limits (python -m brindlex.server).
    max_concurrency = _Number("BRINDLEX_MAX_CONCURRENCY", 100, int)
    max_connections = _Number("BRINDLEX_MAX_CONNECTIONS", 400, int)
    keep_alive_timeout = _Number("BRINDLEX_KEEP_ALIVE_TIMEOUT", 5)
    header_timeout = _Number("BRINDLEX_HEADER_TIMEOUT", 10)
    body_timeout = _Number("BRINDLEX_BODY_TIMEOUT", 30)
    send_timeout = _Number("BRINDLEX_SEND_TIMEOUT", 30,
                           doc="Seconds that a client may leave its answer unread before the connection closes.")

    # Who a client is, and the share of the shared things one client, one user or one record may hold:
    # the reverse proxies whose X-Forwarded-For is believed (proxy_networks; brindlex.lib.clients), the
    # share of the connections and of the requests served at once that one client address holds, the size
    # of one app or tool deployment as listed, and the share of a kind's workers kept free for users who
    # hold none.
    @property
    def trusted_proxies(self) -> str:
        """Addresses and networks of reverse proxies, separated by commas or spaces (none by default)."""
        return self._get("trusted_proxies", "BRINDLEX_TRUSTED_PROXIES", lambda: "")

    client_share = _Number("BRINDLEX_CLIENT_SHARE", 0.25, most=1)
    max_deployment_bytes = _Number("BRINDLEX_MAX_DEPLOYMENT_BYTES", 64 * 1024, int,
                                   doc="The size of one app or tool deployment as listed, as JSON.")
    worker_reserve = _Number("BRINDLEX_WORKER_RESERVE", 0.25, least=0, most=1)


settings = ServingSettings()
