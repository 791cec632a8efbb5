# spawner.pyi: the notebook hub's spawner of per-user labs run by the platform's lab service.
import os as os
from typing import Any as Any, Dict as Dict

import httpx as httpx
from docker.errors import APIError as APIError, DockerException as DockerException
from dockerspawner import DockerSpawner as DockerSpawner
from jupyterhub.crypto import CryptKeeper as CryptKeeper
from jupyterhub.spawner import SpawnException as SpawnException
from requests.exceptions import RequestException as RequestException, Timeout as Timeout
from traitlets import Bool as Bool, MetaHasTraits, Unicode as Unicode

from brindlex.db.engine import StorageError as StorageError
from brindlex.lib.util import get_brindlex_root as get_brindlex_root
from brindlex.services.auth.services import auth_service as auth_service, decode_token as decode_token
from brindlex.services.auth.validation import Validation as Validation
from brindlex.services.lab.schemas.lab import CreateLabRequest as CreateLabRequest
from brindlex.services.lab.services import LabLimitReached as LabLimitReached, LabService as LabService

class LabStartRefused(ValueError, SpawnException):
    def __init__(self, message: str) -> None: ...
    def __str__(self) -> str: ...

class BrindlexLabSpawner(DockerSpawner, metaclass=MetaHasTraits):
    lab_service: LabService
    persistent_storage_root: Unicode[str, str | bytes]
    use_brindlex_lab: Bool[bool, bool | int]
    auth_service_url: Unicode[str, str | bytes]
    user_id: Any
    lab_id: Any
    validation: Validation
    def __init__(self, **kwargs: Any) -> None: ...
    async def start(self) -> Any: ...
    async def start_brindlex_lab(self) -> tuple[Any, int]: ...
    async def stop(self, now: bool = False) -> Any: ...  # type: ignore[override]
    async def stop_brindlex_lab(self, now: bool = False) -> None: ...
    def get_env(self) -> Dict[str, Any]: ...
    async def poll(self) -> int | None: ...
    async def get_user_info(self, token: Any) -> Any: ...
    def get_state(self) -> Any: ...
    def load_state(self, state: Any) -> None: ...
    @property
    def will_resume(self) -> bool: ...  # type: ignore[override]
