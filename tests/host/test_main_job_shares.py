"""test_main_job_shares.py: the main job's shared things, each held to a share: connections and the requests
served at once per client address (clients that never read their answers, floods of dripping connections),
the size of what one user's deployments add to everybody's listings, the workers of a pool, one owner's
template names under racing creates. Clients come from loopback addresses of their own (127.0.0.2, ...): the
job counts each loopback address as a client of its own for its connections."""
import concurrent.futures
import json
import socket
import threading
import time

import httpx
import pytest

from brindlex import server
from support.main_job import IndexServer, main_job
from support.processes import scaled
from support.velmora import FakeDocker, compose

USERS = {"admin": "admin", "bob": "bobpw", "carol": "carolpw"}
LIMITS = {
    "BRINDLEX_MAX_CONNECTIONS": "16",
    "BRINDLEX_MAX_CONCURRENCY": "8",
    "BRINDLEX_CLIENT_SHARE": "0.25",  # 4 connections and 2 requests served at once per client address
    "BRINDLEX_HEADER_TIMEOUT": "30",
    "BRINDLEX_BODY_TIMEOUT": "30",
    "BRINDLEX_SEND_TIMEOUT": "30",
    "BRINDLEX_PULL_WORKERS": "4",
    "BRINDLEX_WORKER_SHARE": "0.5",
    "BRINDLEX_WORKER_RESERVE": "0.25",
    "BRINDLEX_BUSY_WAIT": "1",
    "BRINDLEX_PULL_TIMEOUT": "60",
    "BRINDLEX_MAX_USER_DEPLOYMENTS": "3",
    "BRINDLEX_MAX_DEPLOYMENT_BYTES": "20000",
}
PROMPT = 5
# Each user's own loopback address: the job's shares per client address are each user's.
ADDRESSES = {"admin": "127.0.0.11", "bob": "127.0.0.12", "carol": "127.0.0.13"}
SITE = "services:\n  web:\n    image: nginx:1.27-alpine\n"


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shares")
    docker = FakeDocker(folder)
    index = IndexServer(server.SAMPLE_REMOTE_INDEX)
    env = {**LIMITS, **docker.env, "BRINDLEX_REMOTE_INDEX_URL": index.url(),
           "BRINDLEX_USERS": ",".join(f"{n}:{p}" for n, p in USERS.items())}
    try:
        with main_job(folder / "root", env) as job:
            job.docker, job.root = docker, folder / "root"
            job.url = str(job.base_url).rstrip("/")
            job.port = int(job.url.rsplit(":", 1)[1])
            job.tokens = {"admin": job.headers["Authorization"]}
            for name in ("bob", "carol"):
                r = job.post("/auth/token", json={"username": name, "password": USERS[name]},
                             headers={"Authorization": ""})
                job.tokens[name] = "Bearer " + r.json()["access_token"]
            yield job
            output = job.server_output()
    finally:
        index.close()
    assert "Traceback" not in output, output


def client(job, user, address=None):
    """`user`'s client, connecting from the loopback `address` (by default the user's own)."""
    return httpx.Client(base_url=job.url, timeout=60, headers={"Authorization": job.tokens[user]},
                        transport=httpx.HTTPTransport(local_address=address or ADDRESSES[user]))


def prompt(user_client, method, path, status=200, **kwargs):
    started = time.monotonic()
    r = user_client.request(method, path, **kwargs)
    assert r.status_code == status, (path, r.status_code, r.text)
    assert time.monotonic() - started < PROMPT, (path, time.monotonic() - started)
    return r


def connect(job, address, small_buffer=False):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffer:  # the client's side fills at once: the server's buffer for it soon after
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", job.port))
    return sock


# Anonymous clients on eight addresses of their own: more connections than the job keeps open, more
# requests than it serves at once.
ATTACKERS = [f"127.0.0.{n}" for n in range(2, 10)]


def test_pipelined_requests_never_read_keep_nobody_out(job):
    pipelined = b"GET /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n" * 200
    socks = []
    try:
        for address in ATTACKERS:
            for _ in range(4):
                sock = connect(job, address, small_buffer=True)
                sock.sendall(pipelined)
                socks.append(sock)
        time.sleep(1)  # their first answers fill the buffers; the next ones wait for a reader
        with client(job, "carol") as carol:
            for _ in range(10):
                prompt(carol, "GET", "/deployments")
                prompt(carol, "GET", "/openapi.json")
    finally:
        for sock in socks:
            sock.close()


class Drippers:
    """Connections from `addresses` (the attackers') that each send `request` `piece` bytes at a time, every
    `every` seconds (each at a moment of its own), opened anew as the job closes them, until stopped."""

    HEAD = b"GET /deployments HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"x" * 10000

    def __init__(self, job, count, request=HEAD, piece=1, every=0.1, addresses=ATTACKERS):
        self.job, self.count, self.request, self.piece, self.addresses = job, count, request, piece, addresses
        self.ticks = max(1, round(every / 0.1))
        self.stop, self.opened = threading.Event(), 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        socks = {}
        tick = 0
        try:
            while not self.stop.wait(0.1):
                tick += 1
                for n in range(self.count):
                    sock, sent = socks.get(n, (None, 0))
                    if sock is not None and (tick + n) % self.ticks:
                        continue
                    try:
                        if sock is None:
                            sock, sent = connect(self.job, self.addresses[n % len(self.addresses)]), 0
                            self.opened += 1
                        sock.send(self.request[sent:sent + self.piece])
                        socks[n] = (sock, sent + self.piece)
                    except OSError:
                        if sock is not None:
                            sock.close()
                        socks.pop(n, None)
        finally:
            for sock, _ in socks.values():
                sock.close()

    def close(self):
        self.stop.set()
        self.thread.join(30)


def test_a_flood_of_dripping_connections_cuts_off_no_upload(job):
    description = "d" * 300_000
    body = json.dumps({"name": "upload", "compose_yml": SITE, "description": description}).encode()

    def slowly():  # 300 KB over about 1.2 s
        for start in range(0, len(body), 16384):
            time.sleep(0.06)
            yield body[start:start + 16384]

    drippers = Drippers(job, 40)
    try:
        while drippers.opened < 40:
            time.sleep(0.05)
        for _ in range(4):
            with client(job, "bob") as bob:
                r = bob.post("/app_templates", content=slowly(), headers={"Content-Type": "application/json"})
            assert (r.status_code, r.json()) == (400, {"detail": "description: longer than 4096 characters"})
        assert drippers.opened > 60  # the job closed dripping connections meanwhile
    finally:
        drippers.close()


def test_a_flood_of_dripping_bodies_cuts_off_no_download(job):
    """Clients on five addresses keep more connections open than the job does, each sending a body that never
    ends at 1.1 KB a second, in one piece a second (a working rate), while carol reads a 6 MB listing (as large
    as one user's templates make the template listing) at 300 KB a second, for as long as more of it than the
    kernel's buffers hold waits in the job's for her. Her connection, whose client reads at a working rate,
    outranks every dripping one, and the listing arrives whole."""
    apps = job.root / "orchel" / "default" / "apps.json"
    catalogue = apps.read_text()
    entries = json.loads(catalogue)
    apps.write_text(json.dumps(entries + [{"name": f"big-{n}", "compose_yml": SITE, "description": "d" * 60000}
                                          for n in range(100)]))
    request = (b"POST /app_templates HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: 1000000\r\n\r\n" + b" " * 1000000)
    drippers = Drippers(job, 25, request, piece=1100, every=1.0, addresses=ATTACKERS[:5])
    try:
        started = time.monotonic()
        while drippers.opened < 30:  # more than the job keeps open: it has begun to make room
            assert time.monotonic() - started < scaled(30), "the drippers never connected"
            time.sleep(0.05)
        # A small receive buffer of her own: what she has not read waits in the job's buffers.
        small = httpx.HTTPTransport(local_address=ADDRESSES["carol"],
                                    socket_options=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)])
        with httpx.Client(base_url=job.url, timeout=60, transport=small,
                          headers={"Authorization": job.tokens["carol"]}) as carol:
            with carol.stream("GET", "/brindlex_orchel") as r:
                assert r.status_code == 200
                size, body, started = int(r.headers["content-length"]), bytearray(), time.monotonic()
                for chunk in r.iter_raw():
                    body += chunk
                    # 300 KB a second for the first 1.2 MB (the job's buffer still holds more of it), then the
                    # rest, which the kernel's buffers hold, as fast as it comes.
                    if len(body) < 1_200_000:
                        time.sleep(max(0.0, started + len(body) / 300_000 - time.monotonic()))
        assert size > 6_000_000 and len(body) == size
        assert len(json.loads(body)) == len(entries) + 100
        assert drippers.opened > 40  # the job closed dripping connections meanwhile
    finally:
        drippers.close()
        apps.write_text(catalogue)


def test_one_users_deployments_keep_the_listings_bounded(job):
    with client(job, "bob") as bob, client(job, "carol") as carol:
        def ports(count):
            return [{"container_port": 80 + n, "port_name": "p" * 4000} for n in range(count)]

        r = prompt(bob, "POST", "/deploy_app", status=500, json={"name": "bigger", "port_mappings": ports(6)})
        assert r.json()["detail"].startswith("deployment: "), r.text
        assert r.json()["detail"].endswith(" bytes as JSON, larger than 20000"), r.text
        made = [prompt(bob, "POST", "/deploy_app", json={"name": f"big-{n}", "port_mappings": ports(4)}).json()["id"]
                for n in range(3)]
        r = prompt(bob, "POST", "/tool/deploy", status=500,
                   json={"name": "bigger", "image": "x:1", "capabilities": ["c" * 4000] * 6})
        assert r.json()["detail"].startswith("Failed to deploy Tool server: tool deployment: "), r.text
        assert r.json()["detail"].endswith(" bytes as JSON, larger than 20000"), r.text
        tools = [prompt(bob, "POST", "/tool/deploy",
                        json={"name": f"big{n}", "image": "x:1", "capabilities": ["c" * 4000] * 4}).json()["id"]
                 for n in range(3)]
        # What bob keeps adds at most 3 x 20000 bytes to what carol reads.
        bound = 3 * int(LIMITS["BRINDLEX_MAX_DEPLOYMENT_BYTES"]) + 2000
        for path in ("/deployments", "/tool/deployments", "/tool/discover"):
            assert len(prompt(carol, "GET", path).content) < bound, path
        for deployment in made:
            prompt(bob, "DELETE", f"/deployment/{deployment}")
        for tool in tools:
            prompt(bob, "DELETE", f"/tool/deployment/{tool}")


def test_two_users_hanging_a_pool_leave_a_third_served(job):
    docker = job.docker
    users = {name: client(job, name) for name in USERS}
    try:
        slow = {}
        for user, names in (("admin", "ab"), ("bob", "cd")):
            for name in names:
                slow[name] = prompt(users[user], "POST", "/app_templates",
                                    json={"name": f"slow-{name}",
                                          "compose_yml": compose(("web", f"slow/{name}:1"))}).json()["id"]
        site = next(t["id"] for t in prompt(users["carol"], "GET", "/app_templates").json()
                    if t["name"] == "static-site")
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            users["admin again"] = client(job, "admin")  # a connection of its own for the second
            hanging = [pool.submit(users[user].post, f"/images/pull/{slow[name]}")
                       for user, name in (("admin", "a"), ("admin again", "b"), ("bob", "c"))]
            started = time.monotonic()
            while sum("slow/" in " ".join(run) for run in docker.runs()) < 3:
                assert time.monotonic() - started < 30, "the pulls never began"
                time.sleep(0.05)
            # Bob would take the last free worker: it is kept for a user who holds none.
            with client(job, "bob") as bob:
                r = prompt(bob, "POST", f"/images/pull/{slow['d']}", status=503)
            assert r.json()["detail"] == ("Too many image pulls at once: the last 1 workers are kept for other "
                                          "users; try again later")
            prompt(users["carol"], "POST", f"/images/pull/{site}")
            docker.release()
            assert [f.result().status_code for f in hanging] == [200, 200, 200]
        for name, template in slow.items():
            prompt(users["admin" if name in "ab" else "bob"], "DELETE", f"/app_templates/{template}")
    finally:
        for user in users.values():
            user.close()


def test_racing_creates_of_one_name_store_one(job):
    def create(n):  # each from an address of its own, to be served at once
        with client(job, "carol", f"127.0.0.{20 + n}") as carol:
            return carol.post("/app_templates", json={"name": "twin", "compose_yml": SITE})

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(create, range(4)))
    assert sorted(r.status_code for r in answers) == [200, 400, 400, 400], [r.text for r in answers]
    assert {r.json()["detail"] for r in answers if r.status_code == 400} == {"A template named 'twin' already exists"}
    with client(job, "carol") as carol:
        twins = [t for t in prompt(carol, "GET", "/app_templates").json() if t["name"] == "twin"]
        assert len(twins) == 1
        prompt(carol, "DELETE", f"/app_templates/{twins[0]['id']}")


def test_a_deploy_by_name_takes_no_users_template_of_a_catalogue_name(job):
    tools = job.root / "orchel" / "default" / "tools.json"
    catalogue = tools.read_text()
    with client(job, "bob") as bob, client(job, "carol") as carol:
        own = prompt(bob, "POST", "/app_templates", json={
            "name": "tool-late", "visibility": "public", "image": "bob/own:1",
            "compose_yml": compose(("tool", "bob/own:1"))}).json()
        deployed = prompt(carol, "POST", "/tool/deploy", json={"name": "late", "template_name": "tool-late"}).json()
        assert deployed["image"] == "bob/own:1"  # a name that is nobody else's
        prompt(carol, "DELETE", f"/tool/deployment/{deployed['id']}")
        try:
            # The operator adds the name to the catalogue; it is not imported yet.
            tools.write_text(json.dumps(json.loads(catalogue) + [
                {"name": "tool-late", "image": "tools/late:1", "compose_yml": compose(("tool", "tools/late:1"))}]))
            r = prompt(carol, "POST", "/tool/deploy", status=500, json={"name": "late", "template_name": "tool-late"})
            assert r.json() == {"detail": "Failed to deploy Tool server: Tool template 'tool-late' is the catalogue's "
                                          "and not imported yet: import the catalogue's tool servers first"}
        finally:
            tools.write_text(catalogue)
        prompt(bob, "DELETE", f"/app_templates/{own['id']}")


def test_a_read_only_store_answers_in_a_line_and_loses_nothing(tmp_path, monkeypatch):
    from brindlex.db.engine import StorageError

    here = tmp_path / "here"  # the jobs' working folder
    here.mkdir()
    monkeypatch.chdir(here)
    env = {"BRINDLEX_USERS": "admin:admin"}
    with main_job(tmp_path / "root", env) as writable:
        kept = prompt(writable, "POST", "/app_templates", json={"name": "kept", "compose_yml": SITE}).json()
    database = tmp_path / "root" / "data" / "brindlex.db"
    read_only = {**env, "BRINDLEX_DATABASE_URL": f"sqlite:///file:{database}?mode=ro&uri=true"}
    with main_job(tmp_path / "root", read_only) as job:
        before = job.server_output()
        # Reading needs no write: no tool deployment was ever stored, and none is listed.
        assert prompt(job, "GET", "/tool/deployments").json() == []
        assert prompt(job, "GET", "/tool/discover").json()["total"] == 0
        assert prompt(job, "GET", f"/app_templates/{kept['id']}").json()["name"] == "kept"
        failing = [("POST", "/app_templates", {"json": {"name": "new", "compose_yml": SITE}}, 503, ""),
                   ("POST", "/deploy_app", {"json": {"name": "web"}}, 500, ""),
                   ("DELETE", f"/app_templates/{kept['id']}", {}, 500, ""),
                   ("POST", "/tool/deploy", {"json": {"name": "t", "image": "x:1"}}, 500,
                    "Failed to deploy Tool server: ")]
        for method, path, kwargs, status, prefix in failing:
            r = prompt(job, method, path, status=status, **kwargs)
            assert r.json() == {"detail": prefix + StorageError.TEXT}, (path, r.text)
        output = job.server_output()[len(before):]
        assert prompt(job, "GET", "/app_templates").json()
    assert output.count("Storage failed: OperationalError: attempt to write a readonly database") == 4, output
    assert "INSERT" not in output and "Traceback" not in output, output
    with main_job(tmp_path / "root", env) as writable:
        assert prompt(writable, "GET", f"/app_templates/{kept['id']}").json()["name"] == "kept"
    assert list(here.iterdir()) == []  # the URI's "file:" is no folder to make


def test_one_owners_names_are_unique_in_the_database_unless_stored_twice_before(tmp_path, monkeypatch):
    import uuid

    from sqlalchemy import create_engine, inspect, text

    from brindlex.serving.models.models import OWNER_NAMES, Base
    from brindlex.serving.orchel.apps.templates import TemplateService

    monkeypatch.setenv("BRINDLEX_ROOT", str(tmp_path / "root"))
    owner = uuid.uuid4().hex
    for name, twice in (("before.db", True), ("fresh.db", False)):
        url = f"sqlite:///{tmp_path / name}"
        engine = create_engine(url)
        Base.metadata.create_all(engine)
        with engine.begin() as conn:
            for _ in range(2 if twice else 1):
                conn.execute(text("INSERT INTO app_templates (id, name, compose_yml, env_defaults, source_type, "
                                  "visibility, risk_tier, version, validate_containers, owner_id, "
                                  "fail_if_model_type_unavailable, fail_if_model_name_unavailable, verified, "
                                  "created_at) VALUES (:id, 'twin', :compose, '{}', 'user', 'private', 1, '1', 0, "
                                  ":owner, 0, 0, 0, '2026-01-01 00:00:00')"),
                             {"id": uuid.uuid4().hex, "compose": SITE, "owner": owner})
        engine.dispose()
        service = TemplateService(url)
        assert [t.name for t in service.list_templates()] == ["twin"] * (2 if twice else 1)
        engine = create_engine(url)
        try:
            indexes = {ix["name"] for ix in inspect(engine).get_indexes("app_templates")}
        finally:
            engine.dispose()
        assert (OWNER_NAMES in indexes) is not twice
