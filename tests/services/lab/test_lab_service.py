"""test_lab_service.py: the host's lab service stand-in leaves no container behind when a lab
start fails, when its caller gives it up, or when Docker does not answer it in time."""
import asyncio
import contextlib
import logging
import re
import sqlite3
import threading
import time
import uuid

import docker
import pytest
import requests

from brindlex.services.lab.models.lab import DBLab
from brindlex.services.lab.schemas.lab import CreateLabRequest
from brindlex.services.lab.services import LabService
from support.lab_fakes import FakeDocker, FakeDockerEngine, api_error
from support.processes import scaled

SERVICE_LOG = "brindlex.services.lab.services"


def labs():
    from brindlex.services.auth.services import _session

    with _session() as db:
        return [(lab.username, lab.status) for lab in db.query(DBLab)]


def service_log(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == SERVICE_LOG]


async def until(what, check, timeout=20):
    """Runs the loop (and so the service's background work) until check() is true."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"waited {timeout:g} s for {what}"
        await asyncio.sleep(0.05)


async def wait_in_thread(event):
    assert await asyncio.get_running_loop().run_in_executor(None, event.wait, scaled(20))


@pytest.fixture
def service(auth_settings):
    return LabService(client=FakeDocker())


@pytest.mark.parametrize("held", ["create_container", "start"], ids=["while-created", "while-started"])
def test_a_start_given_up_ends_at_once_and_its_container_goes_later(service, caplog, held):
    engine = service.client
    hold = engine.hold(held)

    async def scenario():
        start = asyncio.ensure_future(service.create_lab(CreateLabRequest(username="ada")))
        await wait_in_thread(hold.entered)  # docker-py's call is under way in its thread
        start.cancel()
        # The caller is let go while the engine still holds the call.
        await until("the start to end", start.done, timeout=2)
        assert start.cancelled() and not hold.gate.is_set()
        hold.release()
        await until("the container to go", lambda: engine.containers == {} and labs())

    asyncio.run(scenario())
    made = ["create_container", "start"] if held == "start" else ["create_container"]
    assert [c[0] for c in engine.calls] == [*made, "remove_container"]
    assert labs() == [("ada", "stopped")]
    [cid] = [c[1] for c in engine.calls if c[0] == "remove_container"]
    assert service_log(caplog) == [
        ("WARNING", "Lab start for ada abandoned: its container is removed once made"),
        ("WARNING", f"Removed container {cid} of ada's abandoned lab start")]


def test_a_lab_made_just_as_its_start_is_given_up_is_stopped(service, caplog, monkeypatch):
    engine = service.client
    made = asyncio.Event()
    monkeypatch.setattr(service, "max_labs_per_user", 2)

    async def scenario():
        lab = await service.create_lab(CreateLabRequest(username="ada"))

        async def making(request, start):
            await made.wait()
            return lab

        monkeypatch.setattr(service, "_make_lab", making)
        start = asyncio.ensure_future(service.create_lab(CreateLabRequest(username="ada")))
        while not service._tasks:
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        made.set()  # the lab is made in the loop's next step ...
        start.cancel()  # ... which also hands the cancellation to the start
        with pytest.raises(asyncio.CancelledError):
            await start
        # The container goes in a worker thread; the record and the log line follow in the loop.
        await until("the lab to stop", lambda: engine.containers == {} and not service._tasks)
        return lab

    lab = asyncio.run(scenario())
    assert labs() == [("ada", "stopped")]
    assert service_log(caplog)[-1] == ("WARNING", f"Stopped lab {lab.id} of ada's abandoned lab start")


def test_a_container_that_does_not_start_is_removed(service, monkeypatch):
    engine = service.client

    def refuse(container, *args, **kwargs):
        raise api_error(500, "port is already allocated")

    monkeypatch.setattr(engine, "start", refuse)
    with pytest.raises(docker.errors.APIError, match="port is already allocated"):
        asyncio.run(service.create_lab(CreateLabRequest(username="ada")))
    assert engine.containers == {} and labs() == []


@pytest.mark.parametrize("resources, reason", [
    ({"cpu_count": 64}, "Range of CPUs is from 0.01 to 8.00, as there are only 8 CPUs available"),
    ({"mem_limit": "4m"}, "Minimum memory limit allowed is 6MB"),
], ids=["cpus", "memory"])
def test_limits_docker_refuses_make_nothing(service, resources, reason):
    with pytest.raises(docker.errors.APIError) as caught:
        asyncio.run(service.create_lab(CreateLabRequest(username="ada", resources=resources)))
    assert (caught.value.status_code, caught.value.explanation) == (400, reason)
    assert service.client.containers == {} and labs() == []


def test_a_creation_slower_than_the_clients_timeout_leaves_nothing(auth_settings, caplog):
    """docker-py gives up on the creation, the engine makes the container afterwards: it is
    found by its name and removed."""
    engine = FakeDocker()
    server = FakeDockerEngine(engine)
    hold = engine.hold("create_container")
    service = LabService(client=docker.APIClient(base_url=server.url, version="1.45", timeout=0.5))

    async def scenario():
        began = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout):
            await service.create_lab(CreateLabRequest(username="ada"))
        assert time.monotonic() - began < 5
        hold.release()  # the engine makes the container only now
        await until("the late container to go", lambda: engine.containers == {} and labs())

    try:
        asyncio.run(scenario())
    finally:
        hold.release()
        server.close()
    [created] = [c for c in engine.calls if c[0] == "create_container"]
    assert created[2].startswith("brindlex-lab-")
    assert labs() == [("ada", "stopped")]
    [removed] = [c[1] for c in engine.calls if c[0] == "remove_container"]
    # (On a loaded machine a look-over's listing may miss the client's half second too: not this test's business.)
    assert [line for line in service_log(caplog) if "Could not look over" not in line[1]] == [
        ("WARNING", f"Docker did not answer the creation of ada's lab in time: its container {created[2]} is "
                    "removed once made"),
        ("WARNING", f"Removed container {removed} of ada's lab start that Docker answered too late")]


def test_lines_join_a_hubs_log_in_its_format(capsys):
    from jupyterhub.app import JupyterHub

    hub = JupyterHub.instance(log_level=logging.INFO)  # which sets up the hub's log handler
    try:
        logging.getLogger(SERVICE_LOG).warning("Lab start for %s abandoned", "ada")
    finally:
        for handler in list(hub.log.handlers):
            hub.log.removeHandler(handler)
        JupyterHub.clear_instance()
    line = capsys.readouterr().err.strip()
    assert re.fullmatch(rf"\[W \d{{4}}-\d\d-\d\d [\d:.]+ {SERVICE_LOG} test_lab_service:\d+\] Lab start for ada "
                        "abandoned", line), line


def test_one_users_hanging_calls_hold_only_their_share_of_the_workers():
    from brindlex.services.lab.services import DockerPool

    pool = DockerPool(workers=3, per_user=2)
    gate = threading.Event()

    async def scenario():
        hanging = [asyncio.ensure_future(pool.run("ada", gate.wait, 20)) for _ in range(4)]
        await until("ada's share in use", lambda: pool.held("ada") == 2)
        # Others find a worker at once; ada's further calls wait without one.
        assert await pool.run("bob", lambda: "bob's") == "bob's"
        assert pool.held() == 2
        # A waiting call given up leaves the queue; a running one is let go at once, and its
        # worker is free when the call ends.
        hanging[3].cancel()
        hanging[0].cancel()
        await asyncio.sleep(0.1)
        assert hanging[3].cancelled() and hanging[0].cancelled() and pool.held("ada") == 2
        gate.set()
        assert await asyncio.gather(*hanging[1:3]) == [True, True]
        await until("every worker back", lambda: pool.held() == 0)

    try:
        asyncio.run(scenario())
    finally:
        gate.set()


def test_orphans_are_removed_and_records_without_containers_marked(service, caplog):
    engine = service.client
    DBLab_ = DBLab

    async def scenario():
        kept = await service.create_lab(CreateLabRequest(username="ada"))
        orphan = engine.create_container("lab", name="brindlex-lab-left", labels={"brindlex.lab.user": "ada"})["Id"]
        other = engine.create_container("lab", name="not-a-lab")["Id"]
        from brindlex.services.auth.services import _session

        with _session() as db:
            gone = DBLab_(username="ada", container_id="c0ffee", status="running")
            db.add(gone)
            db.commit()
            gone_id = gone.id
        await service.reconcile("ada")
        return kept, orphan, other, gone_id

    kept, orphan, other, gone_id = asyncio.run(scenario())
    assert set(engine.containers) == {kept.container_id, other}
    assert sorted(labs()) == [("ada", "running"), ("ada", "stopped")]
    assert ("WARNING", f"Removed container {orphan} of ada, which no lab holds") in service_log(caplog)
    assert ("WARNING", f"Lab {gone_id} of ada has no container any more: marked stopped") in service_log(caplog)


def test_a_lab_made_while_its_users_containers_are_listed_stays_running(service, monkeypatch):
    # The engine's list is taken before the lab's container is made and answered after its record
    # exists (a look-over at the service's first use, say, beside the user's start).
    listing = type(service.client.containers).__call__
    asked, answer = threading.Event(), threading.Event()

    def late_listing(containers, *args, **kwargs):
        listed = listing(containers, *args, **kwargs)
        if not asked.is_set():
            asked.set()
            assert answer.wait(scaled(20))
        return listed

    monkeypatch.setattr(type(service.client.containers), "__call__", late_listing)

    async def scenario():
        look = asyncio.ensure_future(service.reconcile("ada"))
        await wait_in_thread(asked)
        lab = await service.create_lab(CreateLabRequest(username="ada"))
        answer.set()
        await look
        assert await service.get_lab_status(lab.id) == "running"
        return lab

    lab = asyncio.run(scenario())
    assert labs() == [("ada", "running")]
    assert list(service.client.containers) == [lab.container_id]


def test_a_user_past_the_bound_on_labs_is_refused(service):
    from brindlex.services.lab.services import LabLimitReached

    async def scenario():
        await service.create_lab(CreateLabRequest(username="ada"))
        with pytest.raises(LabLimitReached, match="^ada already runs 1 lab, as many as one user may: stop one"):
            await service.create_lab(CreateLabRequest(username="ada"))
        await service.create_lab(CreateLabRequest(username="bob"))  # others are not counted

    asyncio.run(scenario())
    assert sorted(labs()) == [("ada", "running"), ("bob", "running")]


def test_a_lab_whose_stop_failed_goes_at_the_users_next_look_over(service, caplog):
    engine = service.client

    async def scenario():
        lab = await service.create_lab(CreateLabRequest(username="ada"))
        engine.failing = (500, "engine trouble")
        with pytest.raises(docker.errors.APIError):
            await service.stop_lab(lab.id)
        engine.failing = None
        assert labs() == [("ada", "stopping")]
        again = await service.create_lab(CreateLabRequest(username="ada"))  # not counted against the bound
        return lab, again

    lab, again = asyncio.run(scenario())
    assert set(engine.containers) == {again.container_id}
    assert sorted(labs()) == [("ada", "running"), ("ada", "stopped")]
    assert ("WARNING", f"Removed container {lab.container_id} of ada's lab {lab.id}, whose stop had failed") in \
        service_log(caplog)


# ---- what a look-over does with a container no record holds ---------------------------------


def make_container(engine, user, state, database=None):
    """A lab container of `user` in the engine, as a crashed or another service's start left it."""
    labels = {"brindlex.lab.user": user}
    if database is not None:
        labels["brindlex.lab.database"] = database
    cid = engine.create_container("lab", name="brindlex-lab-left-" + state, labels=labels)["Id"]
    if state in ("running", "exited"):
        engine.start(cid)
    if state == "exited":
        engine.exit(cid, 0)
    return cid


@pytest.mark.parametrize("state, database, how, left, line", [
    ("created", "own", None, None, "Removed container {cid} of ada, which no lab holds"),
    ("running", "own", None, "exited",
     "Stopped container {cid} of ada, which no lab holds: it is kept with what it holds (docker rm {cid} removes it)"),
    ("running", None, None, "exited",  # made before containers named their database
     "Stopped container {cid} of ada, which no lab holds: it is kept with what it holds (docker rm {cid} removes it)"),
    ("exited", "own", None, "exited", None),
    ("running", "own", "held-by-the-hub", "running", None),
    ("running", "0" * 32, None, "running", None),
    ("running", "own", "listed-for-another-user", "running", None),
], ids=["never-ran", "running", "unmarked", "ended", "held-by-the-hub", "another-database", "another-users"])
def test_a_look_over_destroys_nothing_a_user_may_have_made(service, caplog, state, database, how, left, line):
    engine = service.client

    async def scenario():
        kept = await service.create_lab(CreateLabRequest(username="ada"))
        await until("the first look-over", lambda: not service._tasks)
        own = engine.containers[kept.container_id]["Labels"]["brindlex.lab.database"]
        user = "bob" if how == "listed-for-another-user" else "ada"
        cid = make_container(engine, user, state, own if database == "own" else database)
        if how == "held-by-the-hub":
            service.hub_holds(uuid.uuid4(), cid, "ada")
        elif how == "listed-for-another-user":
            engine.containers.filters_ignored = True  # an engine that lists every container it has
        caplog.clear()
        await service.reconcile("ada")
        return kept, cid

    kept, cid = asyncio.run(scenario())
    assert engine.containers[kept.container_id]["State"]["Running"]
    assert (engine.containers[cid]["State"]["Status"] if cid in engine.containers else None) == left
    assert service_log(caplog) == ([("WARNING", line.format(cid=cid))] if line else [])


def test_a_second_lab_service_on_another_database_leaves_the_first_ones_labs_alone(auth_settings, tmp_path, caplog):
    """A staging hub on the same engine, say: its records hold none of the first hub's labs."""
    engine = FakeDocker()

    async def scenario():
        lab = await LabService(client=engine).create_lab(CreateLabRequest(username="ada"))
        auth_settings.database_url = "sqlite:///" + str(tmp_path / "staging.db")
        second = LabService(client=engine)
        await second.create_lab(CreateLabRequest(username="bob"))  # its first use looks over every user's
        await second.reconcile("ada")
        await until("the look-overs", lambda: not second._tasks)
        return lab

    lab = asyncio.run(scenario())
    assert engine.containers[lab.container_id]["State"]["Running"]
    assert not [m for _, m in service_log(caplog) if "Removed" in m or "Stopped" in m]


def test_labs_no_server_holds_are_stopped_and_kept(service, caplog, monkeypatch):
    """What a start past the bound does with the labs that none of the user's servers holds (the lab
    of a start whose hub was stopped before it saved it)."""
    engine = service.client
    monkeypatch.setattr(service, "max_labs_per_user", 2)

    async def scenario():
        held = await service.create_lab(CreateLabRequest(username="ada"))
        loose = await service.create_lab(CreateLabRequest(username="ada"))
        caplog.clear()
        assert await service.stop_unheld_labs("ada", [str(held.id)]) == 1
        assert await service.stop_unheld_labs("ada", [str(held.id)]) == 0
        return held, loose

    held, loose = asyncio.run(scenario())
    assert engine.containers[held.container_id]["State"]["Running"]
    assert engine.containers[loose.container_id]["State"]["Status"] == "exited"  # stopped, not removed
    assert sorted(labs()) == [("ada", "running"), ("ada", "stopped")]
    assert service_log(caplog) == [
        ("WARNING", f"Stopped lab {loose.id} of ada, which none of the user's servers holds: its container "
                    f"{loose.container_id} is kept with what it holds (docker rm {loose.container_id} removes it)")]


def test_a_lab_that_cannot_be_recorded_leaves_no_container(service, monkeypatch):
    from brindlex.db.engine import StorageError

    def fail(*args):
        raise StorageError()

    monkeypatch.setattr(LabService, "_record", staticmethod(fail))
    with pytest.raises(StorageError):
        asyncio.run(service.create_lab(CreateLabRequest(username="ada")))
    assert service.client.containers == {}


def test_a_start_given_up_while_it_waits_for_its_users_worker_makes_nothing(auth_settings):
    engine = FakeDocker()
    service = LabService(client=engine, workers_per_user=1)
    gate = threading.Event()

    async def scenario():
        hanging = asyncio.ensure_future(service.pool.run("ada", gate.wait, scaled(20)))  # ada's one worker
        await until("ada's worker in use", lambda: service.pool.held("ada") == 1)
        start = asyncio.ensure_future(service.create_lab(CreateLabRequest(username="ada")))
        await until("the start to wait for ada's worker", lambda: any(w[0] == "ada" for w in service.pool._waiting))
        start.cancel()
        gate.set()
        await hanging
        await until("the start's work to end", lambda: not service._tasks)

    try:
        asyncio.run(scenario())
    finally:
        gate.set()
    assert [c for c in engine.calls if c[0] == "create_container"] == [] and engine.containers == {}


def test_while_the_database_is_locked_the_service_holds_no_loop(service, auth_settings, tmp_path):
    lab = asyncio.run(service.create_lab(CreateLabRequest(username="ada")))
    with contextlib.closing(sqlite3.connect(tmp_path / "auth.db", isolation_level=None)) as db:
        db.execute("BEGIN EXCLUSIVE")

        async def scenario():
            # The loop ends the lock soon: it can while the service waits for the database on a thread
            # of its own (on the loop, the wait would end at the database's lock timeout, failing).
            asyncio.get_running_loop().call_later(0.2, db.execute, "ROLLBACK")
            return await service.get_lab_status(lab.id)

        assert asyncio.run(scenario()) == "running"


@pytest.mark.parametrize("error, reason", [
    (requests.exceptions.ConnectionError("HTTPConnectionPool(host='10.9.8.7', port=2375): Max retries exceeded"),
     "Docker cannot be reached"),
    (docker.errors.DockerException("Error while fetching server API version: HTTPConnectionPool(host='10.9.8.7')"),
     "Docker cannot be reached"),
    (requests.exceptions.ReadTimeout("HTTPConnectionPool(host='10.9.8.7', port=2375): Read timed out."),
     "Docker did not answer in time"),
], ids=["unreachable", "no-version", "timeout"])
def test_a_look_over_docker_fails_is_logged_without_the_engines_address(service, caplog, monkeypatch, error, reason):
    def failing(containers, *args, **kwargs):
        raise error

    monkeypatch.setattr(type(service.client.containers), "__call__", failing)  # the engine's list
    asyncio.run(service.create_lab(CreateLabRequest(username="ada")))
    assert ("WARNING", f"Could not look over ada's containers: {reason}") in service_log(caplog)
    assert not [m for _, m in service_log(caplog) if "10.9.8.7" in m]


@pytest.mark.parametrize("name, value", [
    ("BRINDLEX_LAB_ENGINE_WAIT", "nan"),  # every wait would end at once
    ("BRINDLEX_LAB_ENGINE_WAIT", "inf"),
    ("BRINDLEX_LAB_ENGINE_WAIT", "0"),
    ("BRINDLEX_LAB_ENGINE_WAIT", "-3"),
    ("BRINDLEX_LAB_DOCKER_WORKERS", "1.5"),
    ("BRINDLEX_LAB_MAX_PER_USER", "many"),
])
def test_settings_that_bound_nothing_are_refused(monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=f"^{name} must be a positive number, not '{value}'$"):
        LabService(client=FakeDocker())


def test_the_engine_wait_may_be_a_fraction(monkeypatch):
    monkeypatch.setenv("BRINDLEX_LAB_ENGINE_WAIT", "2.5")
    assert LabService(client=FakeDocker()).engine_wait == 2.5
