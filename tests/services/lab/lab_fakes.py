"""lab_fakes.py: a fake Docker engine behind docker-py's API client, and the hub's user as a
spawner sees it."""
import copy
import itertools
import uuid

import docker
import requests


class FakeDocker(docker.APIClient):
    """docker-py's API client with the engine's container calls answered in memory.

    Everything that needs no engine (create_host_config, version checks) is the
    library's own."""

    _ips = itertools.count(2)

    def __init__(self):
        super().__init__(base_url="unix:///nonexistent/docker.sock", version="1.45")
        self.containers = {}
        self.calls = []

    def _find(self, ref):
        for c in self.containers.values():
            if ref in (c["Id"], c["Name"]):
                return c
        response = requests.Response()
        response.status_code = 404
        raise docker.errors.NotFound(f"No such container: {ref}", response=response)

    def inspect_image(self, image):
        self.calls.append(("inspect_image", image))
        return {"Id": "sha256:" + "0" * 64, "Config": {"Cmd": ["jupyterhub-singleuser"]}}

    def pull(self, repository, tag=None, **kwargs):
        self.calls.append(("pull", repository, tag))

    def create_container(self, image, command=None, name=None, environment=None, host_config=None, **kwargs):
        cid = uuid.uuid4().hex + uuid.uuid4().hex
        self.calls.append(("create_container", image, name))
        self.containers[cid] = {
            "Id": cid, "Name": name or cid[:12], "Image": image, "Cmd": command,
            "Env": dict(environment or {}), "HostConfig": host_config, "Labels": kwargs.get("labels"),
            "State": {"Running": False, "ExitCode": 0, "Error": "", "FinishedAt": "0001-01-01T00:00:00Z"},
            "NetworkSettings": {"IPAddress": f"172.17.0.{next(self._ips)}"},
        }
        return {"Id": cid, "Warnings": []}

    def start(self, container, *args, **kwargs):
        self.calls.append(("start", container))
        self._find(container)["State"]["Running"] = True

    def stop(self, container, timeout=None):
        self.calls.append(("stop", container))
        state = self._find(container)["State"]
        state.update(Running=False, FinishedAt="2026-01-01T00:00:00Z")

    def remove_container(self, container, v=False, link=False, force=False):
        self.calls.append(("remove_container", container))
        del self.containers[self._find(container)["Id"]]

    def inspect_container(self, container):
        self.calls.append(("inspect_container", container))
        return copy.deepcopy(self._find(container))

    def port(self, container, private_port):
        self._find(container)
        return [{"HostIp": "127.0.0.1", "HostPort": "49153"}]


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
