"""config.py: serving settings of the host (stand-in); environment variables win."""
import os

from brindlex.lib.util import get_brindlex_root


class _Number:
    """A numeric setting: its pinned value, else the environment variable `env`, else `default`."""

    def __init__(self, env, default, kind=float, doc=None):
        self.env, self.default, self.kind = env, default, kind
        self.__doc__ = doc

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, settings, owner=None):
        if settings is None:
            return self
        return self.kind(settings._get(self.name, self.env, lambda: self.default))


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

    remote_cache_ttl = _Number("BRINDLEX_REMOTE_CACHE_TTL", 300)
    remote_timeout = _Number("BRINDLEX_REMOTE_TIMEOUT", 10,
                             doc="Seconds that one fetch of the remote index may take in all, redirects included.")
    remote_index_max_bytes = _Number("BRINDLEX_REMOTE_INDEX_MAX_BYTES", 4 * 1024 * 1024, int)
    remote_failure_ttl = _Number("BRINDLEX_REMOTE_FAILURE_TTL", 5,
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
    worker_share = _Number("BRINDLEX_WORKER_SHARE", 0.5)
    busy_wait = _Number("BRINDLEX_BUSY_WAIT", 2)

    # The server's own limits (python -m brindlex.server).
    max_concurrency = _Number("BRINDLEX_MAX_CONCURRENCY", 100, int)
    max_connections = _Number("BRINDLEX_MAX_CONNECTIONS", 400, int)
    keep_alive_timeout = _Number("BRINDLEX_KEEP_ALIVE_TIMEOUT", 5)
    header_timeout = _Number("BRINDLEX_HEADER_TIMEOUT", 10)
    body_timeout = _Number("BRINDLEX_BODY_TIMEOUT", 30)
    send_timeout = _Number("BRINDLEX_SEND_TIMEOUT", 30,
                           doc="Seconds that a client may leave its answer unread before the connection closes.")

    # Who a client is, and the share of the shared things one client, one user or one record may hold:
    # the reverse proxies whose X-Forwarded-For is believed (brindlex.lib.clients), the share of the
    # connections and of the requests served at once that one client address holds, the size of one app
    # or tool deployment as listed, and the share of a kind's workers kept free for users who hold none.
    trusted_proxies = _Number("BRINDLEX_TRUSTED_PROXIES", "", str,
                              doc="Addresses and networks of reverse proxies, separated by commas or spaces.")
    client_share = _Number("BRINDLEX_CLIENT_SHARE", 0.25)
    max_deployment_bytes = _Number("BRINDLEX_MAX_DEPLOYMENT_BYTES", 64 * 1024, int,
                                   doc="The size of one app or tool deployment as listed, as JSON.")
    worker_reserve = _Number("BRINDLEX_WORKER_RESERVE", 0.25)


settings = ServingSettings()
