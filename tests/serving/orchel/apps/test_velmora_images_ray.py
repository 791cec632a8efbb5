"""test_velmora_images_ray.py: the image routes' cluster path on a real local Ray cluster, whose worker runs
the per-node functions against the fake `docker` client."""
import contextlib
import os
import re
import sys
import uuid
from unittest import mock

import pytest
import ray
import ray._private.node
import ray._private.parameter
import ray._private.services

from brindlex.cluster.util.ray import alive_node_ids, run_on_every_node
from brindlex.serving.orchel.apps.raw import check_image_pulled_on_node, pull_image_on_node
from support.processes import free_port, scaled
from support.velmora import FakeDocker, compose, make_template

TID = uuid.UUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
STATUS, PULL = f"/images/status/{TID}", f"/images/pull/{TID}"


@pytest.fixture(scope="module")
def docker(tmp_path_factory, clean_env):
    """One Ray cluster for the module; its worker finds the fake client first on PATH and the
    host stand-ins on its path, both taken from the environment when Ray starts. Ray's own
    processes start without the sanitizer runtime: they load no brindlex module."""
    fake = FakeDocker(tmp_path_factory.mktemp("ray-docker"))
    env = dict(fake.env, RAY_USAGE_STATS_ENABLED="0",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    saved = {key: os.environ.get(key) for key in env}
    os.environ.update(env)
    # Ray's node gives itself 30 s to come up, which a loaded machine can miss: a node that did
    # not is ended and started again, a few times.
    attempts = int(scaled(5))
    with mock.patch.dict(os.environ, clean_env(), clear=True), agent_ports_chosen():
        for attempt in range(attempts):
            try:
                ray.init(num_cpus=1, include_dashboard=False, object_store_memory=80 * 1024 * 1024,
                         log_to_driver=False)
                break
            except Exception as e:  # Ray's own: "The current node timed out during startup"
                if "timed out" not in str(e):
                    raise
                end_failed_node(e)
                if attempt + 1 >= attempts:
                    raise
    try:
        yield fake
    finally:
        ray.shutdown()
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


AGENT_PORTS = ("metrics_agent_port", "metrics_export_port", "dashboard_agent_listen_port", "runtime_env_agent_port")


@contextlib.contextmanager
def agent_ports_chosen():
    """The node's agents get free ports chosen beforehand, and the raylet is told them. Left to
    the agents, the raylet waits a fixed 15 s for each port they report (a loaded machine's agent
    can take longer to start, and the raylet then aborts), and every node on a machine would share
    the agent's one default HTTP port."""
    params, services = ray._private.parameter.RayParams, ray._private.services
    init, start = params.__init__, services.start_ray_process

    def __init__(self, *args, **kwargs):
        init(self, *args, **kwargs)
        for name in AGENT_PORTS:
            setattr(self, name, free_port())

    def start_ray_process(command, process_type, *args, **kwargs):
        if process_type == "raylet":
            # The raylet's command names the agent's HTTP port only inside the agent's command.
            [agent] = [arg for arg in command if arg.startswith("--dashboard_agent_command=")]
            [port] = re.findall(r"--listen-port=(\d+)", agent)
            command = [*command, f"--dashboard_agent_listen_port={port}"]
        return start(command, process_type, *args, **kwargs)

    with mock.patch.object(params, "__init__", __init__), \
            mock.patch.object(services, "start_ray_process", start_ray_process):
        yield


def end_failed_node(error):
    """ray.init leaves the processes of a node that did not come up running, and drops their
    handles unreaped (each a ResourceWarning when collected): the node is found in the failure's
    frames and its processes ended and reaped."""
    nodes = []
    tb = error.__traceback__
    while tb is not None:
        node = tb.tb_frame.f_locals.get("self")
        if isinstance(node, ray._private.node.Node) and all(node is not n for n in nodes):
            nodes.append(node)
        tb = tb.tb_next
    ray.shutdown()
    for node in nodes:
        node.kill_all_processes(check_alive=False, allow_graceful=False, wait=True)


@pytest.fixture(autouse=True)
def _fresh_docker(docker):
    docker.reset()


@pytest.fixture
def template(stub_template_service):
    def install(text):
        return stub_template_service(get_template=make_template(name="app", compose_yml=text))
    return install


def test_the_helper_runs_once_on_every_alive_node(docker):
    nodes = alive_node_ids()
    assert len(nodes) == 1 and nodes[0] == ray.get_runtime_context().get_node_id()
    assert run_on_every_node(pull_image_on_node, image="web:1") == [True]
    assert run_on_every_node(check_image_pulled_on_node, image="web:1") == [True]
    assert run_on_every_node(check_image_pulled_on_node, image="other:1") == [False]
    assert docker.runs() == [["pull", "web:1"], ["image", "inspect", "web:1"], ["image", "inspect", "other:1"]]


@pytest.mark.parametrize("reference", ["-x", "--help"])
def test_the_per_node_functions_refuse_an_option_like_reference(docker, reference):
    assert run_on_every_node(pull_image_on_node, image=reference) == [False]
    assert run_on_every_node(check_image_pulled_on_node, image=reference) == [False]
    assert docker.runs() == []


def test_status_and_pull_across_the_cluster(client, template, docker):
    template(compose(("web", "team/web:2.0"), ("bad", "denied/x:1"), ("opt", "--help")))
    assert client.get(STATUS).json()["image_status"] == {"team/web:2.0": False, "denied/x:1": False,
                                                         "--help": False}
    body = client.post(PULL).json()
    assert body["results"] == [
        {"image": "team/web:2.0", "success": True, "node_results": [True]},
        {"image": "denied/x:1", "success": False, "node_results": [False]},
        {"image": "--help", "success": False, "error": "Invalid image reference: --help"},
    ]
    assert (body["total_images"], body["successful_pulls"], body["all_successful"]) == (3, 1, False)
    status = client.get(STATUS).json()
    assert status["image_status"] == {"team/web:2.0": True, "denied/x:1": False, "--help": False}
    runs = docker.runs()
    assert ["pull", "team/web:2.0"] in runs and ["pull", "denied/x:1"] in runs
    assert not [argv for argv in runs if "--help" in argv]


def test_the_cluster_pull_records_nothing_in_the_store(client, template, docker):
    from brindlex.util.config import RuntimeConfig

    template(compose(("web", "web:1")))
    assert client.post(PULL).json()["all_successful"] is True
    assert dict(RuntimeConfig().settings) == {}
