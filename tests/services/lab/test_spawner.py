"""test_spawner.py: the lab spawner, made and driven as the notebook hub makes and drives it."""
import asyncio
import http.server
import json
import logging
import os
import threading
import types
import uuid

import docker
import httpx
import pydantic
import pytest
import requests
from dockerspawner import DockerSpawner
from traitlets import Bool, Unicode

import brindlex.services.lab.spawner as spawner_module
from brindlex.db.engine import StorageError
from brindlex.services.lab.models.lab import DBLab, DBUserLabLimits
from brindlex.services.lab.services import LabLimitReached, LabService
from support.lab_fakes import StubUser, api_error
from support.processes import scaled


def run(coro):
    return asyncio.run(coro)


class StubValidation:
    """A token validator that gives `payload` (or raises it) and remembers the tokens."""

    def __init__(self, payload):
        self.payload = payload
        self.tokens = []

    def validate_token(self, token):
        self.tokens.append(token)
        if isinstance(self.payload, BaseException):
            raise self.payload
        return self.payload


class StubLabService:
    """A lab service over the fake engine that can fail at one named step, with `error` or a
    RuntimeError."""

    def __init__(self, engine, fail=None, status="running", limits=(4096, 1), error=None):
        self.engine, self.fail, self.status, self.error = engine, fail, status, error
        self.limits = types.SimpleNamespace(memory_limit=limits[0], cpu_limit=limits[1])
        self.calls = []

    def _step(self, name, *args):
        self.calls.append((name, *args))
        if self.fail == name:
            raise self.error or RuntimeError(f"{name} failed")

    async def get_user_lab_limits(self, user_id):
        self._step("get_user_lab_limits", user_id)
        return self.limits

    async def create_lab(self, request):
        self._step("create_lab", request)
        cid = self.engine.create_container("lab-image")["Id"]
        self.engine.start(cid)
        return types.SimpleNamespace(id=f"lab-{len(self.calls)}", container_id=cid)

    async def stop_lab(self, lab_id):
        self._step("stop_lab", lab_id)

    async def inspect_container(self, container, username):
        return self.engine.inspect_container(container)

    async def get_lab_status(self, lab_id):
        self._step("get_lab_status", lab_id)
        return self.status


# ---- the module and the class ------------------------------------------------------------


def test_module_binds_its_imports():
    import typing

    import brindlex.lib.util as util
    import brindlex.services.auth.services as auth
    from brindlex.services.auth.validation import Validation
    from brindlex.services.lab.schemas.lab import CreateLabRequest

    m = spawner_module
    assert (m.os, m.httpx, m.Dict, m.Any) == (os, httpx, typing.Dict, typing.Any)
    assert (m.DockerSpawner, m.Unicode, m.Bool) == (DockerSpawner, Unicode, Bool)
    assert (m.LabService, m.CreateLabRequest, m.Validation) == (LabService, CreateLabRequest, Validation)
    assert (m.get_brindlex_root, m.auth_service, m.decode_token) == (util.get_brindlex_root, auth.auth_service,
                                                                      auth.decode_token)
    # Docker's failures, told apart from the host's
    assert (m.APIError, m.DockerException) == (docker.errors.APIError, docker.errors.DockerException)
    assert (m.RequestException, m.Timeout) == (requests.exceptions.RequestException, requests.exceptions.Timeout)


def test_class_members_in_order(spawner_class):
    assert spawner_class.__bases__ == (DockerSpawner,)
    assert spawner_class.__doc__ is None
    own = [n for n in vars(spawner_class) if not n.startswith("_") or n == "__init__"]
    assert own == ["lab_service", "persistent_storage_root", "use_brindlex_lab", "auth_service_url", "__init__",
                   "start", "start_brindlex_lab", "stop", "stop_brindlex_lab", "get_env", "poll", "get_user_info",
                   "get_state", "load_state", "will_resume"]
    coroutines = {n for n in own if asyncio.iscoroutinefunction(getattr(spawner_class, n))}
    assert coroutines == {"start", "start_brindlex_lab", "stop", "stop_brindlex_lab", "poll", "get_user_info"}
    assert isinstance(spawner_class.lab_service, LabService)


@pytest.mark.parametrize("name, kind, default, help", [
    ("persistent_storage_root", Unicode, "/data/user-notebooks", "Root directory for persistent user storage"),
    ("use_brindlex_lab", Bool, True, "Use Brindlex Lab Service for spawning"),
    ("auth_service_url", Unicode, "", ""),
])
def test_settings_are_configurable_traits(spawner_class, name, kind, default, help):
    trait = spawner_class.class_traits()[name]
    assert type(trait) is kind and trait.default_value == default and trait.metadata["config"] is True
    assert trait.help == help
    assert name in spawner_class.class_traits(config=True)


def test_hub_configuration_reaches_the_settings(make_spawner, storage_root):
    s = make_spawner(use_brindlex_lab=False, auth_service_url="http://auth:8000")
    assert (s.persistent_storage_root, s.use_brindlex_lab, s.auth_service_url) == (
        str(storage_root), False, "http://auth:8000")
    assert make_spawner().use_brindlex_lab is True


# ---- construction ----------------------------------------------------------------------------


def test_construction_as_the_hub_does_it(make_spawner, spawner_class):
    user = StubUser("grace")
    s, t = make_spawner(user), make_spawner()
    assert s.user is user and s.hub.api_url == "http://127.0.0.1:8081/hub/api"
    assert (s.volumes, s.user_id, s.lab_id) == ({}, None, None)
    assert type(s.validation).__name__ == "Validation" and s.validation is not t.validation
    assert s.lab_service is t.lab_service is spawner_class.lab_service
    assert s.volumes is not t.volumes


def test_constructor_takes_keywords_only(spawner_class):
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given"):
        spawner_class({"user": None})


# ---- get_env ---------------------------------------------------------------------------------


@pytest.mark.parametrize("user_id, lab_id, expected", [
    (None, None, {}),
    (uuid.UUID("12345678-1234-5678-1234-567812345678"), 7,
     {"BRINDLEX_USER_ID": "12345678-1234-5678-1234-567812345678", "BRINDLEX_LAB_ID": "7"}),
    ("", "lab-1", {"BRINDLEX_LAB_ID": "lab-1"}),
    (0, "", {}),
], ids=["new", "uuid-and-int", "empty-user-id", "falsy-ids"])
def test_get_env_adds_root_and_known_ids(make_spawner, user_id, lab_id, expected):
    s = make_spawner()
    base = DockerSpawner.get_env(s)
    s.user_id, s.lab_id = user_id, lab_id
    env = s.get_env()
    assert type(env) is dict
    assert env == {**base, "BRINDLEX_ROOT": "/srv/brindlex", **expected}


def test_get_env_refuses_a_mapping_subclass_after_writing_it(make_spawner, monkeypatch):
    class Env(dict):
        pass

    given = Env(PATH="/bin")
    monkeypatch.setattr(DockerSpawner, "get_env", lambda self: given)
    s = make_spawner()
    s.lab_id = "lab-1"
    with pytest.raises(TypeError, match="^Expected dict, got Env$"):
        s.get_env()
    assert given == {"PATH": "/bin", "BRINDLEX_ROOT": "/srv/brindlex", "BRINDLEX_LAB_ID": "lab-1"}


# ---- poll ------------------------------------------------------------------------------------


@pytest.mark.parametrize("status, expected", [
    ("running", None),
    (type("Status", (str,), {})("running"), None),
    ("", 1),
    ("stopped", 1),
    (None, 1),
    (types.SimpleNamespace(), 1),
], ids=["running", "str-subclass", "empty", "stopped", "none", "other"])
def test_poll_in_lab_mode_asks_the_lab_service(make_spawner, docker_engine, status, expected):
    s = make_spawner()
    s.lab_service = StubLabService(docker_engine, status=status)
    assert run(s.poll()) == 0 and s.lab_service.calls == []
    s.lab_id = "lab-9"
    got = run(s.poll())
    assert got == expected and type(got) is type(expected)
    # A lab found ended is stopped at the lab service: the hub will not stop it.
    ended = [("stop_lab", "lab-9")] if expected == 1 else []
    assert s.lab_service.calls == [("get_lab_status", "lab-9"), *ended]


def test_poll_reports_an_ended_lab_that_the_lab_service_cannot_stop(make_spawner, docker_engine, lab_log):
    s = make_spawner()
    s.lab_service = StubLabService(docker_engine, status="exited", fail="stop_lab")
    s.lab_id = "lab-1"
    assert run(s.poll()) == 1
    assert lab_log(s) == [("ERROR", "Error stopping ended lab lab-1: stop_lab failed")]


@pytest.mark.parametrize("code", [0, 3, 137], ids=["clean", "failed", "killed"])
def test_a_lab_whose_container_ended_polls_its_exit_code_and_is_stopped(make_spawner, docker_engine, sign_in,
                                                                        code):
    from brindlex.services.auth.services import _session

    _, token = run(sign_in("ada"))
    s = make_spawner(StubUser("ada", {"token": token}))
    run(s.start())
    docker_engine.exit(s.container_id, code)
    got = run(s.poll())
    assert got == code and type(got) is int
    assert s.container_id not in docker_engine.containers
    with _session() as db:
        assert db.get(DBLab, s.lab_id).status == "stopped"
    assert run(s.poll()) == code  # and stays ended with that code, its container gone


# ---- Docker failing ------------------------------------------------------------------------

DOCKER_FAILURES = [
    pytest.param(api_error(400, "Range of CPUs is from 0.01 to 8.00, as there are only 8 CPUs available"), 400,
                 "Docker refused the lab: Range of CPUs is from 0.01 to 8.00, as there are only 8 CPUs available",
                 id="limits"),
    pytest.param(docker.errors.ImageNotFound("x", response=api_error(404, "").response,
                                             explanation="No such image: lab:9"), 400,
                 "Docker refused the lab: No such image: lab:9", id="image"),
    pytest.param(api_error(500, "failed to create shim task"), 502,
                 "Docker failed to make the lab: failed to create shim task", id="engine-error"),
    pytest.param(api_error(500, ""), 502, "Docker failed to make the lab: Docker answered 500",
                 id="engine-error-empty"),
    pytest.param(docker.errors.APIError("Docker's own words"), 502, "Docker failed to make the lab: Docker's own words",
                 id="no-response"),
    pytest.param(requests.exceptions.ReadTimeout("HTTPConnectionPool(host='10.9.8.7', port=2375): Read timed out."),
                 503, "Docker did not answer in time", id="timeout"),
    pytest.param(requests.exceptions.ConnectionError("HTTPConnectionPool(host='10.9.8.7', port=2375): refused"),
                 503, "Docker cannot be reached", id="unreachable"),
    pytest.param(docker.errors.DockerException("Error while fetching server API version: 10.9.8.7"), 503,
                 "Docker cannot be reached", id="no-version"),
]


@pytest.mark.parametrize("step", ["create_lab", "inspect"])
@pytest.mark.parametrize("error, status, message", DOCKER_FAILURES)
def test_docker_failing_a_start_is_the_hubs_refusal_with_dockers_reason(stubbed, docker_engine, monkeypatch, step,
                                                                        error, status, message):
    from jupyterhub.spawner import SpawnException

    s = stubbed(fail=step, error=error)
    if step == "inspect":
        def inspect(container):
            raise error
        monkeypatch.setattr(docker_engine, "inspect_container", inspect)
    with pytest.raises(SpawnException) as caught:
        run(s.start())
    refusal = caught.value
    assert type(refusal) is SpawnException and refusal.__cause__ is error
    assert (refusal.status_code, refusal.message, refusal.reason) == (status, message, "docker")
    assert refusal.jupyterhub_message == message  # what the hub shows, without the exception's prefix
    assert "10.9.8.7" not in str(refusal)  # the engine's address stays out
    assert (s.lab_id is not None) is (step == "inspect")  # a lab that exists stays recorded, to be stopped


@pytest.mark.parametrize("error, reason", [
    (api_error(500, "engine trouble"), "engine trouble"),
    (StorageError(), StorageError.TEXT),  # the platform's database locked while the hub starts, say
    (RuntimeError("get_lab_status failed"), "get_lab_status failed"),
    (LookupError(), "LookupError"),
], ids=["docker", "storage", "other", "no-text"])
def test_polls_that_cannot_ask_keep_the_lab(stubbed, lab_log, error, reason):
    """Only the engine's answer says a lab has ended: the hub stops a server whose poll fails."""
    s = stubbed(fail="get_lab_status", error=error)
    s.lab_id = "lab-1"
    assert run(s.poll()) is None and run(s.poll()) is None
    assert lab_log(s) == [("WARNING", f"Could not poll lab lab-1 of ada: {reason}")] * 2
    assert [c[0] for c in s.lab_service.calls] == ["get_lab_status"] * 2


def test_a_poll_given_up_is_given_up(stubbed):
    s = stubbed(fail="get_lab_status", error=asyncio.CancelledError())
    s.lab_id = "lab-1"
    with pytest.raises(asyncio.CancelledError):
        run(s.poll())


@pytest.mark.parametrize("error, reason", [
    (api_error(500, "engine trouble"), "engine trouble"),
    (requests.exceptions.ConnectionError("HTTPConnectionPool(host='10.9.8.7')"), "Docker cannot be reached"),
], ids=["engine-error", "unreachable"])
def test_a_stop_while_docker_fails_is_logged_and_ends_the_server(stubbed, lab_log, error, reason):
    s = stubbed(fail="stop_lab", error=error)
    s.lab_id, s.api_token = "lab-1", "hub-token"
    assert run(s.stop()) is None
    assert s.api_token == ""
    assert lab_log(s) == [("INFO", "Stopping Brindlex Lab for user ada"),
                          ("WARNING", f"Could not stop lab lab-1 of ada: {reason}")]


# ---- the lab path, end to end through the lab service stand-in ---------------------------


def test_lab_start_poll_and_stop(make_spawner, docker_engine, sign_in, storage_root, lab_log, tmp_path):
    user_id, token = run(sign_in("ada"))
    user = StubUser("ada", {"token": token})
    s = make_spawner(user)

    ip, port = run(s.start())

    assert (s.user_id, port) == (user_id, 8888) and type(port) is int
    lab = next(iter(docker_engine.containers.values()))
    assert s.container_id == s.object_id == lab["Id"]
    assert (ip, s.container_ip) == (lab["NetworkSettings"]["IPAddress"],) * 2
    from brindlex.services.auth.services import _session

    with _session() as db:
        row = db.get(DBLab, s.lab_id)
    assert (row.username, row.container_id, row.status) == ("ada", lab["Id"], "running")
    storage = storage_root / str(user_id)
    assert storage.is_dir()
    assert s.volumes == {str(storage): {"bind": "/home/jovyan/work", "mode": "rw"},
                         str(tmp_path / "root"): {"bind": "/srv/brindlex", "mode": "ro"}}
    # The stand-in gave the default limits to the container.
    assert lab["HostConfig"]["Memory"] == 4096 * 1024 * 1024 and lab["HostConfig"]["NanoCpus"] == 10**9
    env = s.get_env()
    assert (env["BRINDLEX_USER_ID"], env["BRINDLEX_LAB_ID"]) == (str(user_id), str(s.lab_id))
    assert run(s.poll()) is None

    s.api_token = "hub-token"
    assert run(s.stop()) is None
    assert s.api_token == "" and lab["Id"] not in docker_engine.containers
    with _session() as db:
        assert db.get(DBLab, s.lab_id).status == "stopped"
    assert run(s.poll()) == 1
    assert (s.user_id, s.volumes) == (user_id, {str(storage): {"bind": "/home/jovyan/work", "mode": "rw"},
                                                str(tmp_path / "root"): {"bind": "/srv/brindlex", "mode": "ro"}})
    assert lab_log(s) == [("INFO", "Starting Brindlex Lab for user ada"),
                          ("INFO", "Stopping Brindlex Lab for user ada")]


@pytest.mark.parametrize("token_of, reason", [
    (lambda token: token[:-2] + "xx", "Invalid or expired token"),
    (lambda token: "", "Invalid or expired token"),
    (None, "Unknown or inactive user"),
], ids=["forged", "empty", "unknown-user"])
def test_host_validator_refusals(make_spawner, docker_engine, sign_in, auth_settings, storage_root, token_of,
                                 reason):
    from brindlex.services.auth.services import auth_service

    _, token = run(sign_in("ada"))
    if token_of is None:
        token = run(auth_service.create_access_token(data={"sub": "nobody"}))
    else:
        token = token_of(token)
    s = make_spawner(StubUser("ada", {"token": token}))
    with pytest.raises(ValueError, match="^Invalid authentication token$") as caught:
        run(s.start())
    assert str(caught.value.__context__) == reason
    assert not storage_root.exists() and docker_engine.containers == {}


def test_a_python_subclass_overrides_and_reaches_the_lab_path(make_spawner, spawner_class, docker_engine):
    class Custom(spawner_class):
        async def start_brindlex_lab(self):
            ip, port = await super().start_brindlex_lab()
            return ip, port + 1

    s = make_spawner(StubUser("ada", {"token": "tok"}), cls=Custom)
    s.validation = StubValidation({"id": "u1"})
    s.lab_service = StubLabService(docker_engine)
    assert run(s.start())[1] == 8889


def test_lab_limits_of_the_user_make_the_request(make_spawner, docker_engine, sign_in, monkeypatch):
    from brindlex.services.auth.services import _session

    user_id, token = run(sign_in("ada"))
    with _session() as db:
        db.add(DBUserLabLimits(user_id=user_id, memory_limit=2048, cpu_limit=2))
        db.commit()
    requests = []
    create_lab = LabService.create_lab

    async def spy(self, request):
        requests.append(request)
        return await create_lab(self, request)

    monkeypatch.setattr(LabService, "create_lab", spy)
    s = make_spawner(StubUser("ada", {"token": token}))
    run(s.start())
    (request,) = requests
    assert request.username == "ada" and list(request.resources.items()) == [("mem_limit", "2048m"), ("cpu_count", 2)]
    (lab,) = docker_engine.containers.values()
    assert lab["HostConfig"]["Memory"] == 2048 * 1024 * 1024 and lab["HostConfig"]["NanoCpus"] == 2 * 10**9


@pytest.mark.parametrize("lab_mode", [True, False], ids=["lab", "lab-mode-off"])
def test_configured_volumes_are_dropped(make_spawner, lab_mode):
    s = make_spawner(use_brindlex_lab=lab_mode, volumes={"/data/shared": "/shared"})
    assert s.volumes == {}


def test_second_start_replaces_the_lab_and_keeps_other_mounts(make_spawner, docker_engine, storage_root):
    s = make_spawner(StubUser("ada", {"token": "t"}))
    s.validation = StubValidation({"id": "u1"})
    s.lab_service = StubLabService(docker_engine)
    s.volumes["/data/shared"] = {"bind": "/shared", "mode": "ro"}
    run(s.start())
    first = (s.lab_id, s.container_id)
    storage_root.joinpath("u1").rmdir()
    run(s.start())
    assert (s.lab_id, s.container_id) != first and storage_root.joinpath("u1").is_dir()
    assert list(s.volumes) == ["/data/shared", str(storage_root / "u1"), spawner_module.get_brindlex_root()]


@pytest.fixture
def stubbed(make_spawner, docker_engine, monkeypatch, tmp_path):
    """stubbed(auth_state, payload, fail=None): a spawner with a stub validator and lab service."""
    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "root"))

    def make(auth_state={"token": "tok"}, payload={"id": "u1"}, **service):  # noqa: B006 - read only
        s = make_spawner(StubUser("ada", auth_state))
        s.validation = StubValidation(payload)
        s.lab_service = StubLabService(docker_engine, **service)
        return s

    return make


@pytest.mark.parametrize("auth_state", [None, {}, {"access_token": "tok"}, [], "tok-less"],
                         ids=["none", "empty", "no-token-key", "empty-list", "text"])
def test_start_without_a_token(stubbed, lab_log, storage_root, auth_state):
    s = stubbed(auth_state)
    with pytest.raises(ValueError, match="^No authentication token found$") as caught:
        run(s.start())
    assert type(caught.value) is spawner_module.LabStartRefused and caught.value.status_code == 403
    assert s.validation.tokens == [] and s.lab_service.calls == [] and s.user_id is None
    assert lab_log(s) == [("INFO", "Starting Brindlex Lab for user ada")]
    assert not storage_root.exists()


def test_an_empty_token_is_still_validated(stubbed):
    s = stubbed({"token": ""})
    run(s.start())
    assert s.validation.tokens == [""]


@pytest.mark.parametrize("payload, reason, user_id", [
    (PermissionError("expired"), "expired", None),
    ({"sub": "ada"}, "User ID not found in token", None),
    ({"id": 0}, "User ID not found in token", 0),
    ({"id": ""}, "User ID not found in token", ""),
    (["id"], "'list' object has no attribute 'get'", None),
    ({"id": "../x"}, "User ID in token is not a directory name", "../x"),
    ({"id": "/etc"}, "User ID in token is not a directory name", "/etc"),
    ({"id": "a/b"}, "User ID in token is not a directory name", "a/b"),
    ({"id": ".."}, "User ID in token is not a directory name", ".."),
    ({"id": "."}, "User ID in token is not a directory name", "."),
    ({"id": "a\0b"}, "User ID in token is not a directory name", "a\0b"),
], ids=["validator-raises", "no-id", "zero", "empty", "no-get", "parent", "absolute", "nested", "dotdot", "dot",
        "nul"])
def test_invalid_tokens(stubbed, lab_log, storage_root, payload, reason, user_id):
    s = stubbed(payload=payload)
    with pytest.raises(ValueError, match="^Invalid authentication token$") as caught:
        run(s.start())
    err = caught.value
    assert type(err) is spawner_module.LabStartRefused and err.status_code == 403
    assert err.__cause__ is None and str(err.__context__) == reason
    if isinstance(payload, BaseException):
        assert err.__context__ is payload
    assert s.user_id == user_id and s.lab_service.calls == []
    assert not storage_root.exists() and not (storage_root.parent / "etc").exists()
    assert lab_log(s) == [("INFO", "Starting Brindlex Lab for user ada"),
                          ("ERROR", "Error validating token: " + reason)]


def test_a_uuid_user_id_names_the_directory_by_its_text(stubbed, storage_root):
    uid = uuid.uuid4()
    s = stubbed(payload={"id": uid})
    run(s.start())
    assert s.lab_service.calls[0] == ("get_user_lab_limits", uid)
    assert storage_root.joinpath(str(uid)).is_dir()


@pytest.mark.parametrize("fail, recorded", [
    ("get_user_lab_limits", False),
    ("create_lab", False),
    ("inspect", True),
], ids=["limits", "create", "inspect"])
def test_failures_pass_unchanged_and_keep_what_was_done(stubbed, docker_engine, fail, recorded, monkeypatch):
    s = stubbed(fail=fail)
    s.lab_id = "earlier"
    if fail == "inspect":
        monkeypatch.setattr(docker_engine, "inspect_container", lambda c: {"NetworkSettings": {}})
    with pytest.raises(KeyError if fail == "inspect" else RuntimeError) as caught:
        run(s.start())
    assert caught.value.__context__ is None
    assert s.user_id == "u1" and (s.lab_id != "earlier") is recorded
    if recorded:
        assert s.container_id in docker_engine.containers and len(s.volumes) == 2
        run(s.stop())
        assert s.lab_service.calls[-1] == ("stop_lab", s.lab_id)


def test_stop_before_start_only_logs_and_clears(stubbed, lab_log):
    s = stubbed()
    s.api_token = "hub-token"
    assert run(s.stop(True)) is None
    assert s.lab_service.calls == [] and s.api_token == ""
    assert lab_log(s) == [("INFO", "Stopping Brindlex Lab for user ada")]


def test_a_failing_lab_stop_leaves_the_state(stubbed):
    s = stubbed(fail="stop_lab")
    s.lab_id, s.api_token = "lab-1", "hub-token"
    with pytest.raises(RuntimeError, match="stop_lab failed"):
        run(s.stop())
    assert s.api_token == "hub-token"


def test_stop_hands_now_to_the_lab_stop_by_position(stubbed, spawner_class, monkeypatch):
    seen = []

    async def spy(self, *args, **kwargs):
        seen.append((args, kwargs))
        return "stopped"

    monkeypatch.setattr(spawner_class, "stop_brindlex_lab", spy)
    s = stubbed()
    assert run(s.stop()) == "stopped" and run(s.stop("now")) == "stopped"
    assert seen == [((False,), {}), (("now",), {})]


def test_user_name_that_is_not_text_is_logged_as_text(stubbed, lab_log):
    s = stubbed()
    s.user.name = 42
    with pytest.raises(pydantic.ValidationError):  # the record refuses a non-text user name
        run(s.start())
    assert lab_log(s)[0] == ("INFO", "Starting Brindlex Lab for user 42")


# ---- the refusal ---------------------------------------------------------------------------


def test_a_refusal_is_a_value_error_and_the_hubs_refusal_of_a_spawn():
    import pickle

    from jupyterhub.spawner import SpawnException
    from tornado.web import HTTPError

    err = spawner_module.LabStartRefused("Invalid authentication token")
    assert isinstance(err, ValueError) and isinstance(err, SpawnException) and isinstance(err, HTTPError)
    # What a caller of start sees: a ValueError with its message.
    assert (str(err), err.args) == ("Invalid authentication token", ("Invalid authentication token",))
    assert repr(err) == "LabStartRefused('Invalid authentication token')"
    # What the hub reads: the status, the message shown to the user and logged, the reason.
    assert (err.status_code, err.get_message(), err.log_message, err.message, err.reason) == (
        403, "Invalid authentication token", "Invalid authentication token", "Invalid authentication token",
        "Forbidden")
    again = pickle.loads(pickle.dumps(err))
    assert (type(again), str(again), again.status_code) == (type(err), str(err), 403)


# ---- the hub's saved state and the server's token ------------------------------------------


@pytest.fixture
def crypt_keys():
    """crypt_keys(*keys): the hub's encryption keys (JUPYTERHUB_CRYPT_KEY), none by default."""
    from jupyterhub.crypto import CryptKeeper

    def use(*keys):
        CryptKeeper.instance().keys = list(keys)

    CryptKeeper.clear_instance()
    use()
    yield use
    CryptKeeper.clear_instance()


LAB = uuid.UUID("12345678-1234-5678-1234-567812345678")


@pytest.mark.parametrize("lab_mode, ids, token, keyed, saved", [
    (True, (None, None), "", True, set()),
    (True, (LAB, 7), "tok", True, {"lab_id", "user_id", "encrypted_api_token"}),
    (True, ("lab-1", ""), "tok", True, {"lab_id", "encrypted_api_token"}),
    (True, ("lab-1", "u1"), "", True, {"lab_id", "user_id"}),
    (True, ("lab-1", "u1"), "tok", False, {"lab_id", "user_id"}),
    (False, ("lab-1", "u1"), "tok", True, {"lab_id", "user_id"}),
], ids=["new", "uuid-and-int", "falsy-user-id", "no-token", "no-key", "lab-mode-off"])
def test_state_saves_the_lab(make_spawner, crypt_keys, lab_mode, ids, token, keyed, saved):
    if keyed:
        crypt_keys(os.urandom(32))
    s = make_spawner(use_brindlex_lab=lab_mode)
    s.lab_id, s.user_id = ids
    s.api_token = token
    s.object_id = "c0ffee"
    state = s.get_state()
    assert set(state) == {"object_id", "object_name"} | saved  # the base's keys stay
    assert json.loads(json.dumps(state)) == state
    if "lab_id" in saved:
        assert state["lab_id"] == str(ids[0]) and type(state["lab_id"]) is str
    if "user_id" in saved:
        assert state["user_id"] == str(ids[1])
    if "encrypted_api_token" in saved:
        assert token not in state["encrypted_api_token"]
        assert s.get_state() == state  # encrypted once per token: the state reads the same

    restored = make_spawner(use_brindlex_lab=lab_mode)
    restored.load_state(state)
    assert restored.object_id == "c0ffee"
    assert (restored.lab_id, restored.user_id) == (state.get("lab_id"), state.get("user_id"))
    assert restored.api_token == (token if "encrypted_api_token" in saved else "")


@pytest.mark.parametrize("keys, reason", [
    ((), "Encryption keys must be specified in JUPYTERHUB_CRYPT_KEY env"),
    ((b"k" * 32,), "InvalidToken"),
], ids=["no-key", "other-key"])
def test_a_token_that_cannot_be_decrypted_is_left_out(make_spawner, crypt_keys, caplog, keys, reason):
    crypt_keys(b"s" * 32)
    s = make_spawner()
    s.lab_id, s.api_token = "lab-1", "tok"
    state = s.get_state()
    crypt_keys(*keys)
    restored = make_spawner()
    restored.load_state(state)
    assert (restored.lab_id, restored.api_token) == ("lab-1", "")
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"
            and "API token" in r.getMessage()] == ["Could not restore the API token of ada's server: " + reason]


def test_state_without_the_lab_keeps_what_the_spawner_has(make_spawner):
    s = make_spawner()
    s.lab_id, s.user_id = "lab-1", "u1"
    s.load_state({})
    assert (s.lab_id, s.user_id) == ("lab-1", "u1")


@pytest.mark.parametrize("lab_mode, remove, resumes", [
    (True, False, False),
    (True, True, False),
    (False, False, True),
    (False, True, False),
], ids=["lab", "lab-remove", "base", "base-remove"])
def test_only_the_base_spawner_resumes_a_server(make_spawner, lab_mode, remove, resumes):
    """The hub keeps a server's API token for a spawner that will resume it; the lab service
    removes a lab's container, so nothing resumes a lab."""
    assert make_spawner(use_brindlex_lab=lab_mode, remove=remove).will_resume is resumes


# ---- lab mode off: the base's own container ----------------------------------------------


def test_lab_mode_off_is_the_base_spawner(make_spawner, docker_engine, lab_log, monkeypatch):
    stops = []
    base_stop = DockerSpawner.stop

    async def spy(self, *args, **kwargs):
        stops.append((args, kwargs))
        return await base_stop(self, *args, **kwargs)

    monkeypatch.setattr(DockerSpawner, "stop", spy)
    user = StubUser("ada", {"token": "tok"})
    s = make_spawner(user, use_brindlex_lab=False)

    assert run(s.poll()) == 0
    assert run(s.start()) == ("127.0.0.1", 49153)
    (container,) = docker_engine.containers.values()
    assert container["Name"] == s.container_name and container["State"]["Running"]
    assert container["Env"]["BRINDLEX_ROOT"] == "/srv/brindlex" and "BRINDLEX_USER_ID" not in container["Env"]
    assert run(s.poll()) is None
    assert run(s.stop(True)) is None
    assert stops == [((True,), {})]
    assert run(s.poll()).startswith("ExitCode=0, ")
    assert user.auth_state_reads == 0 and s.lab_id is None
    assert not any("Brindlex Lab" in message for _, message in lab_log(s))


def test_the_setting_is_read_on_each_call(make_spawner, docker_engine):
    s = make_spawner(StubUser("ada", {"token": "tok"}))
    s.validation = StubValidation({"id": "u1"})
    s.lab_service = StubLabService(docker_engine)
    s.use_brindlex_lab = False
    run(s.start())
    assert s.lab_service.calls == []
    s.use_brindlex_lab = True
    run(s.stop())
    assert [c[0] for c in s.lab_service.calls] == []  # no lab was made: nothing to stop
    assert len(docker_engine.containers) == 1


# ---- the current user at the authentication service ---------------------------------------


class AuthService(http.server.BaseHTTPRequestHandler):
    """GET <prefix>/users/me: "ok" answers the caller's details, "deny" 401, "text" no JSON,
    "slow" only once released."""

    release = threading.Event()
    arrived = threading.Event()

    def do_GET(self):
        prefix = self.path.split("/")[1]
        if prefix == "slow":
            AuthService.arrived.set()
            AuthService.release.wait(10)
        status, body, kind = {
            "deny": (401, json.dumps({"detail": "Not authenticated"}), "application/json"),
            "text": (200, "not json", "text/plain"),
        }.get(prefix, (200, json.dumps({"username": "ada", "path": self.path,
                                         "authorization": self.headers["Authorization"]}), "application/json"))
        data = body.encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client was cancelled and has gone

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def auth_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AuthService)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    AuthService.release.set()
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("token, header", [("tok", "Bearer tok"), (42, "Bearer 42")], ids=["text", "int"])
def test_get_user_info(make_spawner, auth_url, token, header):
    s = make_spawner(auth_service_url=auth_url + "/ok")
    assert run(s.get_user_info(token)) == {"username": "ada", "path": "/ok/users/me", "authorization": header}


def test_get_user_info_refuses_an_error_status(make_spawner, auth_url):
    s = make_spawner(auth_service_url=auth_url + "/deny")
    with pytest.raises(httpx.HTTPStatusError) as caught:
        run(s.get_user_info("bad"))
    assert caught.value.response.status_code == 401


@pytest.mark.parametrize("status", [200, 201], ids=["ok", "created"])
def test_get_user_info_takes_any_success_answer_as_it_comes(make_spawner, monkeypatch, status):
    """A client double answers without a request attached, as httpx test doubles do: a success
    needs no more of the answer than its body."""
    calls = []

    class Client:
        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            calls.append("exit")

        async def get(self, *args, **kwargs):
            calls.append((args, kwargs))
            return httpx.Response(status, json={"username": "ada"})

    monkeypatch.setattr(spawner_module, "httpx", types.SimpleNamespace(AsyncClient=Client))
    s = make_spawner(auth_service_url="http://auth:8000")
    assert run(s.get_user_info("tok")) == {"username": "ada"}
    assert calls == [(("http://auth:8000/users/me",), {"headers": {"Authorization": "Bearer tok"}}), "exit"]


def test_get_user_info_enters_and_leaves_the_client_as_async_with_does(make_spawner, monkeypatch):
    """The client's special methods are looked up on its type and called bound, so a mock
    client sees the calls a Python caller makes."""
    from unittest import mock

    manager = mock.MagicMock()
    manager.__aenter__.return_value.get = mock.AsyncMock(return_value=httpx.Response(200, json=[1]))
    monkeypatch.setattr(spawner_module, "httpx", types.SimpleNamespace(AsyncClient=mock.MagicMock(
        return_value=manager)))
    assert run(make_spawner(auth_service_url="http://a").get_user_info("t")) == [1]
    manager.__aenter__.assert_awaited_once_with()
    manager.__aexit__.assert_awaited_once_with(None, None, None)


def test_get_user_info_passes_decoder_and_connection_errors(make_spawner, auth_url):
    with pytest.raises(json.JSONDecodeError):
        run(make_spawner(auth_service_url=auth_url + "/text").get_user_info("tok"))
    with pytest.raises(httpx.ConnectError):
        run(make_spawner(auth_service_url="http://127.0.0.1:1").get_user_info("tok"))
    with pytest.raises(httpx.UnsupportedProtocol):  # the default: no service configured
        run(make_spawner().get_user_info("tok"))


@pytest.fixture
def clients(monkeypatch):
    """The HTTP clients get_user_info opens."""
    made = []

    class Client(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(spawner_module, "httpx", types.SimpleNamespace(AsyncClient=Client))
    return made


def test_get_user_info_leaves_the_client_on_error_and_cancellation(make_spawner, auth_url, clients):
    with pytest.raises(httpx.ConnectError):
        run(make_spawner(auth_service_url="http://127.0.0.1:1").get_user_info("tok"))
    assert clients[-1].is_closed

    AuthService.release.clear()
    AuthService.arrived.clear()

    async def cancel_midway():
        task = asyncio.ensure_future(make_spawner(auth_service_url=auth_url + "/slow").get_user_info("tok"))
        await asyncio.get_running_loop().run_in_executor(None, AuthService.arrived.wait, 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    try:
        run(cancel_midway())
    finally:
        AuthService.release.set()
    assert len(clients) == 2 and clients[-1].is_closed


# ---- loading -----------------------------------------------------------------------------


@pytest.mark.parametrize("files, error, message, name", [
    ({"services.py": "auth_service = decode_token = None\n"}, "ModuleNotFoundError",
     "No module named 'brindlex.services.auth.validation'", "brindlex.services.auth.validation"),
    ({"services.py": "auth_service = None\n", "validation.py": "class Validation:\n    pass\n"}, "ImportError",
     "cannot import name 'decode_token' from 'brindlex.services.auth.services' "
     "({root}/brindlex.services.auth/services.py)", "brindlex.services.auth.services"),
], ids=["validation-missing", "decode_token-missing"])
def test_loading_fails_on_a_missing_host_name(import_failure, files, error, message, name):
    got = import_failure("brindlex.services.lab.spawner", {"brindlex.services.auth": files})
    assert got == {"type": error, "message": message, "name": name, "chained": None, "loaded": False}


# ---- one person, one lab; what a lab start checks besides ---------------------------------


def test_a_server_refuses_another_platform_users_token(stubbed, lab_log, storage_root):
    s = stubbed(payload={"id": "u2"})
    s.user_id, s.lab_id = "u1", "lab-0"  # the state of u1's stopped lab
    with pytest.raises(ValueError, match="^This lab belongs to another platform user$") as caught:
        run(s.start())
    assert type(caught.value) is spawner_module.LabStartRefused and caught.value.status_code == 403
    assert (s.user_id, s.lab_id) == ("u1", "lab-0") and s.lab_service.calls == [] and not storage_root.exists()
    assert lab_log(s)[-1] == ("WARNING", "Refused to start ada's lab of platform user u1 for platform user u2")


def test_a_start_ends_the_lab_its_server_held_first(stubbed):
    s = stubbed(payload={"id": "u1"})
    s.user_id, s.lab_id = "u1", "lab-0"  # a stop that Docker failed left it
    run(s.start())
    assert [c[:2] for c in s.lab_service.calls[:2]] == [("stop_lab", "lab-0"), ("get_user_lab_limits", "u1")]


def test_a_lab_that_ends_before_it_has_an_address_is_refused_and_stopped(stubbed, docker_engine, monkeypatch):
    from jupyterhub.spawner import SpawnException

    s = stubbed()
    monkeypatch.setattr(docker_engine, "inspect_container",
                        lambda c: {"NetworkSettings": {"IPAddress": ""}, "State": {"ExitCode": 127}})
    with pytest.raises(SpawnException) as caught:
        run(s.start())
    message = "The lab ended before it had an address (exit code 127)"
    assert (caught.value.status_code, caught.value.jupyterhub_message) == (502, message)
    assert s.lab_service.calls[-1] == ("stop_lab", s.lab_id)


def test_settings_lab_mode_does_not_use_are_warned_about_once(make_spawner, docker_engine, lab_log):
    service = StubLabService(docker_engine)
    spawners = [make_spawner(StubUser(name, {"token": "t"}), image="lab:9", mem_limit="1G") for name in ("a", "b")]
    for s in spawners:
        s.validation = StubValidation({"id": "u-" + s.user.name})
        s.lab_service = service
        run(s.start())
    warned = [m for level, m in lab_log(spawners[0]) if level == "WARNING"]
    assert warned == ["Lab mode does not use the configured image, mem_limit: the lab service makes each lab from "
                      "BRINDLEX_LAB_IMAGE with the user's limits, on Docker's default network, without the "
                      "spawner's environment"]


def test_log_lines_name_the_spawner(stubbed, caplog):
    caplog.set_level(logging.INFO)
    run(stubbed().start())
    [record] = [r for r in caplog.records if r.getMessage() == "Starting Brindlex Lab for user ada"]
    assert (record.module, record.filename) == ("spawner", "spawner.cpp") and record.lineno > 0


# ---- the platform's storage and the hub's loop ------------------------------------------------


@pytest.mark.parametrize("step", ["validate_token", "get_user_lab_limits", "create_lab"])
def test_the_platforms_storage_failing_a_start_is_an_unavailable_service(stubbed, lab_log, step):
    """Not a bad token: the user is told to try again, in the platform's words."""
    from jupyterhub.spawner import SpawnException

    error = StorageError()
    s = stubbed(payload=error) if step == "validate_token" else stubbed(fail=step, error=error)
    with pytest.raises(SpawnException) as caught:
        run(s.start())
    refusal = caught.value
    assert type(refusal) is SpawnException and refusal.__cause__ is error
    assert (refusal.status_code, refusal.jupyterhub_message, refusal.reason) == (503, StorageError.TEXT, "storage")
    assert [level for level, _ in lab_log(s)] == ["INFO"]  # no "Error validating token"


def test_the_token_check_runs_off_the_hubs_loop(stubbed):
    """It reads the platform's database, which may be locked: the hub's loop must not wait for it."""
    s = stubbed()
    loop_ran = threading.Event()

    class LoopWatchingValidation(StubValidation):
        def validate_token(self, token):
            # The loop sets the event while the check runs: it could not if the check held it.
            assert loop_ran.wait(scaled(10)), "the token check held the hub's loop"
            return super().validate_token(token)

    s.validation = LoopWatchingValidation({"id": "u1"})

    async def scenario():
        asyncio.get_running_loop().call_soon(loop_ran.set)
        return await s.start()

    assert run(scenario())[1] == 8888 and s.validation.tokens == ["tok"]


class BoundLabService(StubLabService, LabService):
    """The host's kind of lab service, whose user is at the bound on labs until `stop_unheld_labs`
    stops `unheld` labs."""

    async def storage_call(self, fn, *args):
        return fn(*args)

    def __init__(self, engine, unheld):
        super().__init__(engine)
        self.unheld, self.full = unheld, True

    async def create_lab(self, request):
        if self.full:
            self.calls.append(("create_lab", request))
            raise LabLimitReached("ada already runs 1 lab, as many as one user may: stop one to start another")
        return await super().create_lab(request)

    async def stop_unheld_labs(self, username, lab_ids):
        self.calls.append(("stop_unheld_labs", username, lab_ids))
        self.full = not self.unheld
        return self.unheld


@pytest.mark.parametrize("unheld", [1, 0], ids=["a-lab-no-server-holds", "every-lab-held"])
def test_a_start_past_the_bound_first_stops_the_labs_no_server_of_the_user_holds(stubbed, docker_engine, unheld):
    """A hub stopped while a start of its waited for the lab's address never saved the lab: without
    this, that lab would hold the user's place for good."""
    from jupyterhub.spawner import SpawnException

    s = stubbed()
    s.lab_service = BoundLabService(docker_engine, unheld)
    s.user.spawners = {"": s,
                       "two": types.SimpleNamespace(active=True, lab_id=LAB),
                       "old": types.SimpleNamespace(active=False, lab_id="lab-old"),  # a stopped server's
                       "new": types.SimpleNamespace(active=True, lab_id=None)}  # starting
    if unheld:
        assert run(s.start())[1] == 8888
    else:
        with pytest.raises(SpawnException) as caught:
            run(s.start())
        assert caught.value.status_code == 409
    calls = [c[0] for c in s.lab_service.calls]
    assert calls == ["get_user_lab_limits", "create_lab", "stop_unheld_labs", *["create_lab"] * unheld]
    assert s.lab_service.calls[2] == ("stop_unheld_labs", "ada", [str(LAB)])


def test_a_lab_the_hub_holds_outlives_a_restored_platform_database(make_spawner, docker_engine, sign_in):
    """The database restored from a backup taken before the lab started has no record of it; the hub's
    saved state has, and the lab runs on, recorded again."""
    from brindlex.services.auth.services import _session

    _, token = run(sign_in("ada"))
    s = make_spawner(StubUser("ada", {"token": token}))
    run(s.start())
    state, lab = s.get_state(), s.container_id
    with _session() as db:
        db.delete(db.get(DBLab, s.lab_id))
        db.commit()

    restarted = make_spawner(StubUser("ada", {"token": token}))  # the hub's, after a restart
    restarted.load_state(state)
    assert run(restarted.poll()) is None and docker_engine.containers[lab]["State"]["Running"]
    with _session() as db:
        assert (db.get(DBLab, s.lab_id).status, db.get(DBLab, s.lab_id).container_id) == ("running", lab)
    run(restarted.stop())
    assert lab not in docker_engine.containers


def test_a_lab_service_of_another_kind_is_asked_only_what_every_lab_service_answers(make_spawner, docker_engine):
    """A lab service that is not the host's own (a caller's, a mock) is asked for limits, creation,
    status and stop alone: what else the host's offers (its storage threads, the labs the hub saved,
    the stop of labs no server holds) is not looked for on it, though a mock answers every name."""
    from unittest import mock

    s = make_spawner(StubUser("ada", {"token": "tok"}))
    s.validation = mock.Mock()
    s.validation.validate_token.return_value = {"id": "u1"}
    engine = docker_engine
    cid = engine.create_container("lab-image")["Id"]
    engine.start(cid)
    service = mock.AsyncMock()
    service.get_user_lab_limits.return_value = types.SimpleNamespace(memory_limit=4096, cpu_limit=1)
    service.create_lab.return_value = types.SimpleNamespace(id="lab-1", container_id=cid)
    service.inspect_container.side_effect = lambda container, username: engine.inspect_container(container)
    s.lab_service = service
    assert run(s.start())[1] == 8888
    s.validation.validate_token.assert_called_once_with("tok")
    assert s.user_id == "u1" and s.lab_id == "lab-1"
    restored = make_spawner(StubUser("ada", {"token": "tok"}))
    restored.lab_service = service
    restored.load_state(s.get_state())
    assert restored.lab_id == "lab-1"
    asked = {name for name, *_ in service.mock_calls if not name.startswith("_")}
    assert asked <= {"get_user_lab_limits", "create_lab", "inspect_container"}, asked
