"""test_lab_service.py: the host's lab service stand-in leaves no container behind when a lab
start fails or its caller gives it up."""
import asyncio
import threading

import docker
import pytest
import requests

from brindlex.services.lab.models.lab import DBLab
from brindlex.services.lab.schemas.lab import CreateLabRequest
from brindlex.services.lab.services import LabService
from support.lab_fakes import FakeDocker


def labs():
    from brindlex.services.auth.services import _session

    with _session() as db:
        return [(lab.username, lab.status) for lab in db.query(DBLab)]


@pytest.fixture
def service(auth_settings):
    return LabService(client=FakeDocker())


def test_a_start_given_up_while_the_container_is_made(service, monkeypatch):
    engine = service.client
    engine.create_gate = threading.Event()
    entered = threading.Event()
    create = engine.create_container

    def creating(*args, **kwargs):
        entered.set()
        return create(*args, **kwargs)

    monkeypatch.setattr(engine, "create_container", creating)

    async def scenario():
        start = asyncio.ensure_future(service.create_lab(CreateLabRequest(username="ada")))
        # The creation is under way in docker-py's thread, held by the engine.
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
        start.cancel()
        await asyncio.sleep(0)
        engine.create_gate.set()  # the engine makes the container only now
        with pytest.raises(asyncio.CancelledError):
            await start

    asyncio.run(scenario())
    assert [c[0] for c in engine.calls] == ["create_container", "start", "stop", "remove_container"]
    assert engine.containers == {} and labs() == [("ada", "stopped")]


def test_a_container_that_does_not_start_is_removed(service, monkeypatch):
    engine = service.client

    def refuse(container, *args, **kwargs):
        response = requests.Response()
        response.status_code = 500
        raise docker.errors.APIError("start", response=response, explanation="port is already allocated")

    monkeypatch.setattr(engine, "start", refuse)
    with pytest.raises(docker.errors.APIError, match="port is already allocated"):
        asyncio.run(service.create_lab(CreateLabRequest(username="ada")))
    assert engine.containers == {} and labs() == []
