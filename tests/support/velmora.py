"""velmora.py: stand-in services and sample records for the app API tests."""
import json
import os
import pathlib
import sys
import uuid
from datetime import datetime

from fastapi import FastAPI
from fastapi.testclient import TestClient  # noqa: F401 - the app API tests take it from here

from support.service_stub import Stub  # noqa: F401 - the app API tests take it from here

LOGGER = "brindlex.serving.orchel.apps.velmora"
USER_ID = uuid.UUID("11111111-2222-3333-4444-555555555555")


def build_app(velmora, user=None):
    """Both route groups, mounted the way the host does, minus its sign-in."""
    from brindlex.services.auth.api import get_current_user_dependency

    app = FastAPI()
    app.include_router(velmora.app_router)
    app.include_router(velmora.template_router)
    if user is not None:
        app.dependency_overrides[get_current_user_dependency] = lambda: user
    return app


def make_deployment(serving, name="web", status="RECORDED", **extra):
    now = datetime(2025, 1, 2, 3, 4, 5)
    return serving.AppDeployment(id=uuid.uuid4(), name=name, requested_at=now, created_at=now,
                                 status=status, **extra)


def make_instance(serving, deployment_id=None):
    return serving.AppInstance(id=uuid.uuid4(), deployment_id=deployment_id or uuid.uuid4(),
                               deployed_at=datetime(2025, 1, 2, 3, 4, 5), status="RECORDED")


def make_template(name="web", compose_yml="services: {}\n", **extra):
    from brindlex.serving.schemas.templates import AppTemplate

    return AppTemplate(id=uuid.uuid4(), name=name, compose_yml=compose_yml,
                       created_at=datetime(2025, 1, 2, 3, 4, 5), **extra)


def velmora_logs(caplog):
    """(level, message) of every record the module logged."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# A stand-in `docker` client: it logs its argv, "pulls" any reference without
# "denied" in it, and knows the images it pulled for `image inspect`. A pull of a
# reference with "hang" in it never ends; one with "slow" in it says it started
# (the file <state>.started) and waits for <state>.release.
FAKE_DOCKER = """#!{python}
import json, os, sys, time
args = sys.argv[1:]
with open(os.environ["FAKE_DOCKER_LOG"], "a") as f:
    f.write(json.dumps(args) + "\\n")
state = os.environ["FAKE_DOCKER_STATE"]
pulled = open(state).read().splitlines() if os.path.exists(state) else []
if len(args) == 2 and args[0] == "pull":
    if "hang" in args[1]:
        time.sleep(3600)
    if "slow" in args[1]:
        open(state + ".started", "w").close()
        while not os.path.exists(state + ".release"):
            time.sleep(0.01)
    if "denied" in args[1]:
        sys.stderr.write("Error response from daemon: pull access denied for " + args[1] + "\\n")
        sys.exit(1)
    with open(state, "a") as f:
        f.write(args[1] + "\\n")
    print(args[1] + ": Pulled")
    sys.exit(0)
if len(args) == 3 and args[:2] == ["image", "inspect"]:
    if args[2] in pulled:
        print("[{{}}]")
        sys.exit(0)
    sys.stderr.write("Error: No such image: " + args[2] + "\\n")
    sys.exit(1)
sys.stderr.write("unexpected arguments\\n")
sys.exit(2)
"""


class FakeDocker:
    """The fake client in `folder`/bin; `env` puts it first on PATH."""

    def __init__(self, folder):
        folder = pathlib.Path(folder)
        bin_dir = folder / "bin"
        bin_dir.mkdir(parents=True, exist_ok=True)
        program = bin_dir / "docker"
        program.write_text(FAKE_DOCKER.format(python=sys.executable))
        program.chmod(0o755)
        self.log = folder / "docker.log"
        self.state = folder / "docker.state"
        self.env = {"PATH": str(bin_dir) + os.pathsep + os.environ.get("PATH", ""),
                    "FAKE_DOCKER_LOG": str(self.log), "FAKE_DOCKER_STATE": str(self.state)}

    def runs(self):
        """The argv of every run so far, in order."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def started(self):
        """Whether a slow pull has begun."""
        return self.state.with_name(self.state.name + ".started").exists()

    def release(self):
        """Let slow pulls finish."""
        self.state.with_name(self.state.name + ".release").touch()

    def reset(self):
        for path in (self.log, self.state):
            if path.exists():
                path.unlink()


def compose(*services):
    """A compose document with the given (service name, image or None) entries."""
    lines = ["services:"]
    for name, image in services:
        lines.append(f"  {name}:")
        lines.append(f"    image: {json.dumps(image)}" if image is not None else "    command: [\"true\"]")
    return "\n".join(lines) + "\n"
