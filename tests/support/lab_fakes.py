"""lab_fakes.py: a fake Docker engine behind docker-py's API client (in process, or over HTTP on
loopback for a hub in its own process), the labs it runs, the hub's user as a spawner sees it,
and a hub authenticator that signs users in at the platform."""
import asyncio
import copy
import datetime
import errno
import http
import http.server
import itertools
import json
import random
import re
import threading
import urllib.parse
import uuid

import docker
import jwt
import requests
from jupyterhub.auth import Authenticator

LAB_PORT = 8888


class LabServer:
    """What runs in a lab container: an HTTP server on the container's address and port 8888
    that answers every request with the container's id and the path it was asked for."""

    def __init__(self, container_id):
        self.container_id = container_id
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = json.dumps({"lab": owner.container_id, "path": self.path}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        # 127.0.0.0/8 is loopback as a whole: each lab gets an address of its own, since the
        # spawner answers port 8888 for every lab. An address in use is passed over.
        for _ in range(50):
            address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
            try:
                self.server = http.server.ThreadingHTTPServer((address, LAB_PORT), Handler)
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
        else:
            raise OSError(errno.EADDRINUSE, "no free loopback address for a lab")
        self.server.daemon_threads = True
        self.address = address
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def api_error(status, message):
    """The error docker-py raises for an answer of the engine with this status and message."""
    response = requests.Response()
    response.status_code = status
    response.reason = http.HTTPStatus(status).phrase
    cls = docker.errors.NotFound if status == 404 else docker.errors.APIError
    return cls(message, response=response, explanation=message)


class Hold:
    """Holds the engine's calls of one kind (of the named users only, when `users` is given; but
    those on the containers `but` names): `entered` is set when one arrives, `held` counts those
    waiting, and each waits (up to a minute) until `release()`."""

    def __init__(self, users=None, but=()):
        self.users, self.but = users, set(but)
        self.entered = threading.Event()
        self.gate = threading.Event()
        self.held = 0
        self._lock = threading.Lock()

    def wait(self, user=None, ref=None):
        if self.users is not None and user not in self.users or ref is not None and ref in self.but:
            return
        with self._lock:
            self.held += 1
        self.entered.set()
        try:
            self.gate.wait(60)
        finally:
            with self._lock:
                self.held -= 1

    def release(self):
        self.gate.set()


class Containers(dict):
    """The engine's containers by id; called, docker-py's list of them (`containers(all=...,
    filters={"label": ...})`), as the engine answers it, or, with `filters_ignored`, as an engine
    that does not filter answers it."""

    def __init__(self, engine):
        super().__init__()
        self._engine = engine
        self.filters_ignored = False

    def __call__(self, all=False, filters=None, **kwargs):
        self._engine._arrive("containers")
        wanted = (filters or {}).get("label") or []
        wanted = [wanted] if isinstance(wanted, str) else list(wanted)
        listed = []
        with self._engine._lock:
            for c in self.values():
                labels = c["Labels"] or {}
                if not all and not c["State"]["Running"]:
                    continue
                if not self.filters_ignored and any(labels.get(k) != v if sep else k not in labels
                                                    for k, sep, v in (w.partition("=") for w in wanted)):
                    continue
                listed.append({"Id": c["Id"], "Names": ["/" + c["Name"]], "Image": c["Image"],
                               "Labels": dict(labels), "State": c["State"]["Status"]})
        return listed


class FakeDocker(docker.APIClient):
    """docker-py's API client with the engine's container calls answered in memory.

    Everything that needs no engine (create_host_config, version checks) is the
    library's own. With `serve_labs` a started container runs a LabServer at its address,
    so that a hub can reach the lab. `hold("create_container")` (or "start") holds those
    calls until released; `failing`, when set to (status, message), makes every container
    call answer that error. The engine's host has CPUS processors, and it refuses limits
    outside what Docker allows. `hold("create_container", users={...})` (or "inspect_container")
    holds only those users' calls (the user is the container's label brindlex.lab.user)."""

    CPUS = 8
    _ips = itertools.count(2)

    def __init__(self, serve_labs=False):
        super().__init__(base_url="unix:///nonexistent/docker.sock", version="1.45")
        self.containers = Containers(self)
        self.calls = []
        self.serve_labs = serve_labs
        self.labs = {}
        self.holds = {}
        self.failing = None
        self._lock = threading.RLock()

    def hold(self, call, users=None, but=()):
        hold = self.holds[call] = Hold(users, but)
        return hold

    def _arrive(self, call, user=None, ref=None):
        if self.failing is not None:
            raise api_error(*self.failing)
        self._wait(call, user, ref)

    def _wait(self, call, user=None, ref=None):
        hold = self.holds.get(call)
        if hold is not None:
            hold.wait(user, ref)

    def _owner(self, ref):
        """The user label of the container `ref` names (None when there is none)."""
        with self._lock:
            for c in self.containers.values():
                if ref in (c["Id"], c["Name"]):
                    return (c["Labels"] or {}).get("brindlex.lab.user")
        return None

    def _find(self, ref):
        for c in self.containers.values():
            if ref in (c["Id"], c["Name"]):
                return c
        raise api_error(404, f"No such container: {ref}")

    def _close_lab(self, cid):
        lab = self.labs.pop(cid, None)
        if lab is not None:
            lab.close()

    def inspect_image(self, image):
        self.calls.append(("inspect_image", image))
        return {"Id": "sha256:" + "0" * 64, "Config": {"Cmd": ["jupyterhub-singleuser"]}}

    def pull(self, repository, tag=None, **kwargs):
        self.calls.append(("pull", repository, tag))

    def create_container(self, image, command=None, name=None, environment=None, host_config=None, **kwargs):
        self._arrive("create_container", (kwargs.get("labels") or {}).get("brindlex.lab.user"))
        limits = host_config or {}
        if limits.get("NanoCpus", 0) > self.CPUS * 10**9:
            raise api_error(400, f"Range of CPUs is from 0.01 to {self.CPUS}.00, as there are only {self.CPUS} CPUs "
                                 "available")
        if 0 < limits.get("Memory", 0) < 6 * 1024 * 1024:
            raise api_error(400, "Minimum memory limit allowed is 6MB")
        with self._lock:
            cid = uuid.uuid4().hex + uuid.uuid4().hex
            self.calls.append(("create_container", image, name))
            labels = kwargs.get("labels")
            self.containers[cid] = {
                "Id": cid, "Name": name or cid[:12], "Image": image, "Cmd": command,
                "Env": dict(environment or {}), "HostConfig": host_config, "Labels": labels,
                "Config": {"Image": image, "Labels": dict(labels or {})},
                "State": {"Status": "created", "Running": False, "ExitCode": 0, "Error": "",
                          "StartedAt": "0001-01-01T00:00:00Z", "FinishedAt": "0001-01-01T00:00:00Z"},
                "NetworkSettings": {"IPAddress": f"172.17.0.{next(self._ips)}"},
            }
            return {"Id": cid, "Warnings": []}

    def start(self, container, *args, **kwargs):
        self._arrive("start")
        with self._lock:
            self.calls.append(("start", container))
            c = self._find(container)
            if self.serve_labs and c["Id"] not in self.labs:
                lab = self.labs[c["Id"]] = LabServer(c["Id"])
                c["NetworkSettings"]["IPAddress"] = lab.address
            c["State"].update(Status="running", Running=True, StartedAt="2026-01-01T00:00:00Z")

    def stop(self, container, timeout=None):
        self._arrive("stop")
        with self._lock:
            self.calls.append(("stop", container))
            c = self._find(container)
            self._close_lab(c["Id"])
            if c["State"]["Running"]:
                c["State"].update(Status="exited", Running=False, FinishedAt="2026-01-01T00:00:00Z")

    def remove_container(self, container, v=False, link=False, force=False):
        self._arrive("remove_container")
        with self._lock:
            self.calls.append(("remove_container", container))
            cid = self._find(container)["Id"]
            self._close_lab(cid)
            del self.containers[cid]

    def inspect_container(self, container):
        self._arrive("inspect_container", self._owner(container), container)
        with self._lock:
            self.calls.append(("inspect_container", container))
            return copy.deepcopy(self._find(container))

    def exit(self, container, code):
        """The lab's own process ends with `code`."""
        with self._lock:
            c = self._find(container)
            self._close_lab(c["Id"])
            c["State"].update(Status="exited", Running=False, ExitCode=code, FinishedAt="2026-01-01T00:00:00Z")

    def port(self, container, private_port):
        self._find(container)
        return [{"HostIp": "127.0.0.1", "HostPort": "49153"}]

    def close_labs(self):
        with self._lock:
            for cid in list(self.labs):
                self._close_lab(cid)


class FakeDockerEngine:
    """The Docker Engine API on 127.0.0.1, over the containers of a FakeDocker: what a process
    that reaches Docker through DOCKER_HOST (docker-py's `kwargs_from_env`) talks to.

    Only the calls that the lab service and the spawner make are served; anything else is a
    404 that the client raises."""

    API_VERSION = "1.45"
    _ROUTES = [
        ("GET", r"/version", "version"),
        ("GET", r"/_ping", "ping"),
        ("POST", r"/containers/create", "create"),
        ("GET", r"/containers/json", "list"),
        ("POST", r"/containers/([^/]+)/start", "start"),
        ("POST", r"/containers/([^/]+)/stop", "stop"),
        ("DELETE", r"/containers/([^/]+)", "remove"),
        ("GET", r"/containers/([^/]+)/json", "inspect"),
        ("GET", r"/images/(.+)/json", "inspect_image"),
    ]

    def __init__(self, engine):
        self.engine = engine
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                url = urllib.parse.urlsplit(self.path)
                path = re.sub(r"^/v[0-9.]+(?=/)", "", url.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"null") if length else None
                for method, pattern, name in owner._ROUTES:
                    match = re.fullmatch(pattern, path)
                    if method == self.command and match:
                        try:
                            status, answer = getattr(owner, "_" + name)(*match.groups(), query=query, body=body)
                        except docker.errors.APIError as e:
                            status, answer = e.status_code, {"message": e.explanation or str(e)}
                        break
                else:
                    status, answer = 404, {"message": f"page not found: {self.command} {path}"}
                data = b"" if answer is None else (answer if isinstance(answer, bytes) else json.dumps(answer).encode())
                self.send_response(status)
                self.send_header("Content-Type", "application/json" if answer is not None else "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_DELETE = _serve

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"tcp://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.engine.close_labs()

    def _version(self, query, body):
        self.engine._wait("version")  # `hold("version")`: an engine that does not tell its version
        return 200, {"ApiVersion": self.API_VERSION, "MinAPIVersion": "1.24", "Version": "27.0.0",
                     "Os": "linux", "Arch": "amd64"}

    def _ping(self, query, body):
        return 200, b"OK"

    def _create(self, query, body):
        env = dict(item.split("=", 1) for item in body.get("Env") or [])
        created = self.engine.create_container(
            body["Image"], command=body.get("Cmd"), name=query.get("name"), environment=env,
            host_config=body.get("HostConfig"), labels=body.get("Labels"))
        return 201, created

    def _list(self, query, body):
        filters = json.loads(query.get("filters") or "{}")
        return 200, self.engine.containers(all=query.get("all") in ("1", "True", "true"), filters=filters)

    def _start(self, cid, query, body):
        self.engine.start(cid)
        return 204, None

    def _stop(self, cid, query, body):
        self.engine.stop(cid)
        return 204, None

    def _remove(self, cid, query, body):
        self.engine.remove_container(cid, force=query.get("force") == "True")
        return 204, None

    def _inspect(self, cid, query, body):
        return 200, self.engine.inspect_container(cid)

    def _inspect_image(self, image, query, body):
        return 200, self.engine.inspect_image(image)


class StubUser:
    """The hub's user as a spawner sees it: a name, URLs and the stored sign-in state."""

    def __init__(self, name="ada", auth_state=None):
        self.name = name
        self.escaped_name = name
        self.url = f"/user/{name}/"
        self.auth_state = auth_state
        self.auth_state_reads = 0

    async def get_auth_state(self):
        self.auth_state_reads += 1
        return self.auth_state


class PlatformAuthenticator(Authenticator):
    """Signs a hub user in with their platform user name and password, and keeps a platform
    access token in the hub's sign-in state under "token", where the lab spawner reads it.
    A form field "token_expired" makes that token one whose time is up (a sign-in long ago).

    The hub folds user names (`normalize_username`: Python's own `str.lower()`, then
    `username_map`), so a platform name is one hub user only while no other platform user's name
    folds to the same hub name: such names are not signed in at all, or "Ada" and "ada" ("Émile"
    and "émile", "kate" and "\u212aate", whose Kelvin sign lower-cases to "k") would share one hub
    user and its lab. The names are compared through the hub's own fold, in Python: SQL's lower()
    folds ASCII letters alone on SQLite. The platform's database is read on a worker thread, so
    that a slow or locked database holds none of the hub's pages."""

    async def authenticate(self, handler, data):
        name = await asyncio.to_thread(self._platform_user, data.get("username"), data.get("password"))
        if name is None:
            return None
        from brindlex.services.auth.services import auth_service, settings

        if data.get("token_expired"):
            now = datetime.datetime.now(datetime.timezone.utc)
            token = jwt.encode({"sub": name, "exp": now - datetime.timedelta(minutes=1)},
                               settings.secret_key, algorithm="HS256")
        else:
            token = await auth_service.create_access_token(data={"sub": name})
        return {"name": name, "auth_state": {"token": token}}

    def _platform_user(self, username, password):
        """The platform name of the active user these credentials sign in, when no other platform
        user's name folds to the same hub name; else None."""
        from brindlex.services.auth.models.auth import DBUser
        from brindlex.services.auth.passwords import verify_password
        from brindlex.services.auth.services import _session

        if not isinstance(username, str) or not username:
            return None
        with _session() as db:
            user = db.query(DBUser).filter_by(username=username).one_or_none()
            if user is None or not user.is_active or not verify_password(user.hashed_password, password):
                return None
            hub_name = self.normalize_username(user.username)
            alike = any(other != user.username and self.normalize_username(other) == hub_name
                        for (other,) in db.query(DBUser.username).yield_per(1000))
        if alike:
            self.log.warning("Platform user %s not signed in: another platform user's name is the same hub name "
                             "%s", user.username, hub_name)
            return None
        return user.username


def lab_record(lab_id):
    """The lab service's record of a lab (its id as the hub's state gives it, or a UUID)."""
    from brindlex.services.auth.services import _session
    from brindlex.services.lab.models.lab import DBLab

    with _session() as db:
        return db.get(DBLab, lab_id if isinstance(lab_id, uuid.UUID) else uuid.UUID(lab_id))
