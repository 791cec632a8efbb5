"""config.py: serving settings of the host (stand-in); environment variables win."""
import os

from brindlex.lib.util import get_brindlex_root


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

    @property
    def remote_cache_ttl(self) -> float:
        return float(self._get("remote_cache_ttl", "BRINDLEX_REMOTE_CACHE_TTL", lambda: 300))

    @property
    def remote_timeout(self) -> float:
        return float(self._get("remote_timeout", "BRINDLEX_REMOTE_TIMEOUT", lambda: 10))


settings = ServingSettings()
