"""test_velmora_images.py: container image status and pull, through a fake `docker` client first on PATH
(the local path) and a stand-in cluster helper (the cluster path without a cluster)."""
import logging
import sys
import uuid

import fastapi
import pytest

from brindlex.util.config import RuntimeConfig
from support.processes import scaled
from support.velmora import LOGGER, FakeDocker, compose, make_template, velmora_logs

TID = uuid.UUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
STATUS, PULL = f"/images/status/{TID}", f"/images/pull/{TID}"


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


@pytest.fixture
def docker(tmp_path, monkeypatch):
    fake = FakeDocker(tmp_path / "docker")
    for key, value in fake.env.items():
        monkeypatch.setenv(key, value)
    return fake


@pytest.fixture
def store():
    return RuntimeConfig()


@pytest.fixture
def template(stub_template_service):
    """template(compose text) -> the stub template service that holds it under TID."""
    def install(text):
        return stub_template_service(get_template=make_template(name="app", compose_yml=text))
    return install


@pytest.fixture
def cluster(monkeypatch):
    """Ray reports itself initialised; cluster(answer) installs the cluster helper's answer per image
    (a value, an exception, or a callable of the image) and returns the recorded calls."""
    import ray

    from brindlex.cluster.util import ray as helper

    monkeypatch.setattr(ray, "is_initialized", lambda: True)

    def install(answer):
        calls = []

        def run_on_every_node(fn, **kwargs):
            calls.append((fn.__name__, kwargs))
            value = answer(kwargs["image"]) if callable(answer) else answer
            if isinstance(value, BaseException):
                raise value
            return value
        monkeypatch.setattr(helper, "run_on_every_node", run_on_every_node)
        return calls
    return install


# ---- the image list, and what both routes share -------------------------------------------------------

def test_status_reads_the_store_and_runs_no_docker(client, template, docker, store):
    template(compose(("web", "team/web:2.0"), ("db", None), ("cache", "redis:7"), ("again", "team/web:2.0")))
    store.set_config("image_pulled_team_web_2.0", "true")
    store.set_config("image_pulled_redis_7", "True")  # anything but "true" is not pulled
    r = client.get(STATUS)
    assert r.status_code == 200
    assert list(r.json().items()) == [
        ("template_id", str(TID)), ("images", ["team/web:2.0", "redis:7", "team/web:2.0"]),
        ("image_status", {"team/web:2.0": True, "redis:7": False}), ("all_images_pulled", False)]
    assert docker.runs() == []


def test_all_pulled(client, template, store):
    template(compose(("web", "a:1"), ("db", "reg.io:5000/team/db:2")))
    store.set_config("image_pulled_a_1", "true")
    store.set_config("image_pulled_reg.io_5000_team_db_2", "true")
    assert client.get(STATUS).json()["all_images_pulled"] is True


@pytest.mark.parametrize("text", ["x: 1\n", "services: {}\n", "services:\n  db:\n    command: [run]\n"],
                         ids=["no-services", "empty-services", "no-image"])
def test_a_template_without_images(client, template, docker, monkeypatch, text):
    template(text)
    assert client.get(STATUS).json() == {"template_id": str(TID), "images": [], "image_status": {},
                                         "all_images_pulled": True}
    monkeypatch.setitem(sys.modules, "ray", None)  # the pull asks neither Ray nor the store
    monkeypatch.setitem(sys.modules, "brindlex.util.config", None)
    assert client.post(PULL).json() == {"message": "No images to pull", "images": []}
    assert docker.runs() == []


@pytest.mark.parametrize("method, path", [("GET", STATUS), ("POST", PULL)], ids=["status", "pull"])
@pytest.mark.parametrize("answer", [None, "falsy"], ids=["none", "falsy"])
def test_unknown_template_is_404_and_not_logged(client, stub_template_service, caplog, method, path, answer):
    class Falsy:
        def __bool__(self):
            return False

    svc = stub_template_service(get_template=None if answer is None else Falsy())
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (404, {"detail": "Template not found"})
    assert svc.calls == [("get_template", (TID,), {})]
    assert velmora_logs(caplog) == []


BAD_DOCUMENTS = {
    "services-null": ("services:\n", "'NoneType' object has no attribute 'items'"),
    "services-list": ("services: [a]\n", "'list' object has no attribute 'items'"),
    "service-null": ("services:\n  web:\n", "argument of type 'NoneType' is not iterable"),
    "not-a-mapping": ("- a\n", "'list' object has no attribute 'get'"),
    "empty-document": ("", "'NoneType' object has no attribute 'get'"),
}


@pytest.mark.parametrize("doc", BAD_DOCUMENTS, ids=list(BAD_DOCUMENTS))
@pytest.mark.parametrize("method, path, prefix", [
    ("GET", STATUS, "Error checking image status: "), ("POST", PULL, "Error pulling template images: ")],
    ids=["status", "pull"])
def test_bad_compose_documents_answer_500(client, template, caplog, method, path, prefix, doc):
    text, detail = BAD_DOCUMENTS[doc]
    template(text)
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", prefix + detail)]


@pytest.mark.parametrize("method, path, prefix", [
    ("GET", STATUS, "Error checking image status: "), ("POST", PULL, "Error pulling template images: ")],
    ids=["status", "pull"])
def test_unparsable_compose_and_service_errors(client, stub_template_service, caplog, method, path, prefix):
    stub_template_service(get_template=RuntimeError("store down"))
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": "store down"})
    stub_template_service(get_template=make_template(compose_yml="services: [a"))
    r = client.request(method, path)
    assert r.status_code == 500 and r.json()["detail"].startswith("while parsing a flow sequence")
    assert [level for level, _ in velmora_logs(caplog)] == ["ERROR", "ERROR"]


def teapot(*args):
    raise fastapi.HTTPException(status_code=418, detail="teapot")


# Only the route's own 404 passes its catch-all; an HTTPException of a host call is answered 500 like any
# other error.
@pytest.mark.parametrize("method, path, prefix, where", [
    ("GET", STATUS, "Error checking image status: ", "get_template"),
    ("GET", STATUS, "Error checking image status: ", "get_config"),
    ("POST", PULL, "Error pulling template images: ", "get_template"),
    ("POST", PULL, "Error pulling template images: ", "set_config"),
], ids=["status-template", "status-store", "pull-template", "pull-store"])
def test_a_host_http_error_becomes_500(client, stub_template_service, docker, monkeypatch, caplog,
                                       method, path, prefix, where):
    if where == "get_template":
        stub_template_service(get_template=teapot)
    else:
        stub_template_service(get_template=make_template(name="app", compose_yml=compose(("web", "web:1"))))
        monkeypatch.setattr(RuntimeConfig, where, teapot)
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": "418: teapot"})
    assert velmora_logs(caplog) == [("ERROR", prefix + "418: teapot")]


def python_import_error(module):
    try:
        __import__(module)
    except ImportError as e:
        return str(e)
    raise AssertionError("the import worked")


@pytest.mark.parametrize("module", ["yaml", "ray", "brindlex.util.config"])
@pytest.mark.parametrize("method, path, prefix", [
    ("GET", STATUS, "Error checking image status: "), ("POST", PULL, "Error pulling template images: ")],
    ids=["status", "pull"])
def test_hidden_modules_fail_the_request_with_pythons_text(client, template, monkeypatch, caplog,
                                                           method, path, prefix, module):
    template(compose(("web", "a:1")))
    monkeypatch.setitem(sys.modules, module, None)
    text = python_import_error(module)
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": text})
    assert velmora_logs(caplog) == [("ERROR", prefix + text)]


# ---- the local path: the docker client on this machine -------------------------------------------------

def test_local_pull(client, template, docker, store, caplog):
    template(compose(("one", "denied/x:1"), ("two", "team/web:2.0")))
    r = client.post(PULL)
    assert r.status_code == 200
    assert list(r.json().items()) == [
        ("template_id", str(TID)), ("total_images", 2), ("successful_pulls", 1),
        ("results", [
            {"image": "denied/x:1", "success": False,
             "error": "Error response from daemon: pull access denied for denied/x:1\n"},
            {"image": "team/web:2.0", "success": True, "output": "team/web:2.0: Pulled\n"}]),
        ("all_successful", False)]
    assert docker.runs() == [["pull", "denied/x:1"], ["pull", "team/web:2.0"]]
    assert dict(store.settings) == {"image_pulled_team_web_2.0": "true"}
    assert client.get(STATUS).json()["image_status"] == {"denied/x:1": False, "team/web:2.0": True}
    assert velmora_logs(caplog) == []


# Deadlines that the fine pull (the fake client, a Python process) meets on a loaded machine.
@pytest.mark.parametrize("deadline", [f"{scaled(1) + 0.5:g}", f"{scaled(2):g}"], ids=["fraction", "whole"])
def test_a_pull_past_its_deadline_fails_alone(client, template, docker, store, monkeypatch, caplog, deadline):
    monkeypatch.setenv("BRINDLEX_DOCKER_TIMEOUT", deadline)
    template(compose(("stuck", "hang/web:1"), ("fine", "web:1")))
    r = client.post(PULL)
    assert r.status_code == 200
    body = r.json()
    assert body["results"][0] == {"image": "hang/web:1", "success": False,
                                  "error": f"docker pull timed out after {deadline} seconds"}
    assert (body["successful_pulls"], body["all_successful"]) == (1, False)
    assert dict(store.settings) == {"image_pulled_web_1": "true"}
    assert velmora_logs(caplog) == []


def test_a_reference_named_twice_is_pulled_twice(client, template, docker):
    template(compose(("a", "web:1"), ("b", "web:1")))
    body = client.post(PULL).json()
    assert (body["total_images"], body["successful_pulls"], body["all_successful"]) == (2, 2, True)
    assert docker.runs() == [["pull", "web:1"], ["pull", "web:1"]]


@pytest.mark.parametrize("reference", ["-x", "--help", "--config=/tmp/evil"], ids=["-x", "--help", "--config"])
def test_an_option_like_reference_is_refused_per_image(client, template, docker, store, reference):
    template(compose(("bad", reference), ("good", "web:1")))
    body = client.post(PULL).json()
    assert body["results"][0] == {"image": reference, "success": False,
                                  "error": "Invalid image reference: " + reference}
    assert (body["successful_pulls"], body["all_successful"]) == (1, False)
    assert docker.runs() == [["pull", "web:1"]]
    store.set_config("image_pulled_" + reference.replace("/", "_"), "true")
    assert client.get(STATUS).json()["image_status"] == {reference: False, "web:1": True}


def test_an_option_like_binary_reference_is_refused(client, template, docker):
    template("services:\n  bad:\n    image: !!binary LS1oZWxw\n")  # b"--help"
    body = client.post(PULL).json()
    assert body["results"] == [{"image": "--help", "success": False, "error": "Invalid image reference: b'--help'"}]
    assert client.get(STATUS).json()["image_status"] == {"--help": False}
    assert docker.runs() == []


def test_pull_state_keys_collide(client, template, docker, store):
    """The stored key replaces ":" and "/" with "_" and nothing else, so references that differ only in
    those characters and "_" share one key: a pull of one reads as a pull of the others."""
    template(compose(("a", "team_web_2")))
    assert client.post(PULL).json()["all_successful"] is True
    assert dict(store.settings) == {"image_pulled_team_web_2": "true"}
    template(compose(("a", "team/web:2"), ("b", "team:web/2"), ("c", "team/web_2"), ("d", "team-web-2")))
    assert client.get(STATUS).json()["image_status"] == {
        "team/web:2": True, "team:web/2": True, "team/web_2": True, "team-web-2": False}


def test_without_a_docker_client_the_pull_is_500(client, template, monkeypatch, tmp_path, caplog):
    monkeypatch.setenv("PATH", str(tmp_path))
    template(compose(("web", "web:1")))
    r = client.post(PULL)
    detail = "[Errno 2] No such file or directory: 'docker'"
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Error pulling template images: " + detail)]


def test_a_non_text_reference_fails_after_the_earlier_pulls(client, template, docker, store):
    template("services:\n  a:\n    image: web:1\n  b:\n    image: 5\n  c:\n    image: db:1\n")
    r = client.post(PULL)
    assert r.status_code == 500 and "int" in r.json()["detail"]
    assert docker.runs() == [["pull", "web:1"]]
    assert dict(store.settings) == {"image_pulled_web_1": "true"}  # kept although the request failed
    r = client.get(STATUS)
    assert (r.status_code, r.json()) == (500, {"detail": "'int' object has no attribute 'replace'"})


def test_store_failures_answer_500(client, template, docker, monkeypatch):
    template(compose(("web", "web:1")))

    def broken(self, *args):
        raise RuntimeError("store locked")
    monkeypatch.setattr(RuntimeConfig, "get_config", broken)
    monkeypatch.setattr(RuntimeConfig, "set_config", broken)
    assert client.get(STATUS).json() == {"detail": "store locked"}
    assert client.post(PULL).json() == {"detail": "store locked"}


# ---- the cluster path, with a stand-in cluster helper ---------------------------------------------------

@pytest.mark.parametrize("nodes, pulled", [
    ([False, False, True], True), ([0, "", None], False), ([], False), (None, False), ([{"k": 1}], True),
], ids=["one-node-has-it", "none-has-it", "no-nodes", "none", "truthy-value"])
def test_cluster_status(client, template, cluster, store, nodes, pulled):
    template(compose(("web", "web:1")))
    store.set_config("image_pulled_web_1", "true")  # never read when the cluster answers
    calls = cluster(nodes)
    assert client.get(STATUS).json()["image_status"] == {"web:1": pulled}
    assert calls == [("check_image_pulled_on_node", {"image": "web:1"})]


def test_a_failed_cluster_check_falls_back_to_the_store(client, template, cluster, store, caplog):
    template(compose(("a", "a:1"), ("b", "b:1"), ("c", "c:1")))
    store.set_config("image_pulled_a_1", "true")
    cluster(lambda image: ConnectionError("node lost") if image != "c:1" else [True])
    assert client.get(STATUS).json()["image_status"] == {"a:1": True, "b:1": False, "c:1": True}
    assert velmora_logs(caplog) == [("WARNING", "Error checking image status across cluster: node lost")] * 2


class Untestable:
    def __bool__(self):
        raise ValueError("no truth")


def test_a_cluster_answer_without_a_truth_value_falls_back(client, template, cluster, caplog):
    template(compose(("a", "a:1")))
    cluster([Untestable()])
    assert client.get(STATUS).json()["image_status"] == {"a:1": False}
    assert velmora_logs(caplog) == [("WARNING", "Error checking image status across cluster: no truth")]


def test_cluster_pull(client, template, cluster, docker, store):
    template(compose(("a", "a:1"), ("b", "b:1"), ("c", "c:1"), ("d", "d:1"), ("e", "-x")))
    answers = {"a:1": [True, True], "b:1": [True, True, False], "c:1": ConnectionError("node lost"),
               "d:1": []}
    calls = cluster(answers.get)
    body = client.post(PULL).json()
    assert body["results"] == [
        {"image": "a:1", "success": True, "node_results": [True, True]},
        {"image": "b:1", "success": False, "node_results": [True, True, False]},
        {"image": "c:1", "success": False, "error": "node lost"},
        {"image": "d:1", "success": False, "node_results": []},
        {"image": "-x", "success": False, "error": "Invalid image reference: -x"},
    ]
    assert (body["total_images"], body["successful_pulls"], body["all_successful"]) == (5, 1, False)
    assert [kwargs["image"] for name, kwargs in calls] == ["a:1", "b:1", "c:1", "d:1"]
    assert {name for name, _ in calls} == {"pull_image_on_node"}
    # Nothing is recorded or run locally on the cluster path.
    assert (dict(store.settings), docker.runs()) == ({}, [])


def test_after_a_cluster_pull_the_local_status_is_unchanged(client, template, cluster, monkeypatch):
    import ray

    template(compose(("a", "a:1")))
    cluster([True])
    assert client.post(PULL).json()["all_successful"] is True
    monkeypatch.setattr(ray, "is_initialized", lambda: False)
    assert client.get(STATUS).json()["image_status"] == {"a:1": False}


@pytest.mark.parametrize("module", ["brindlex.cluster.util.ray", "brindlex.serving.orchel.apps.raw"])
@pytest.mark.parametrize("method, path", [("GET", STATUS), ("POST", PULL)], ids=["status", "pull"])
def test_hidden_cluster_modules_fail_the_request(client, template, cluster, monkeypatch, method, path, module):
    template(compose(("a", "a:1")))
    cluster([True])
    monkeypatch.setitem(sys.modules, module, None)
    r = client.request(method, path)
    assert (r.status_code, r.json()) == (500, {"detail": python_import_error(module)})


def test_ray_is_asked_once_per_image_for_the_status_and_once_for_the_pull(client, template, monkeypatch, docker):
    import ray

    asked = []
    monkeypatch.setattr(ray, "is_initialized", lambda: asked.append(1) or False)
    template(compose(("a", "a:1"), ("b", "b:1"), ("c", "c:1")))
    client.get(STATUS)
    assert len(asked) == 3
    client.post(PULL)
    assert len(asked) == 4


def test_ray_failing_to_answer_is_500(client, template, monkeypatch):
    import ray

    def broken():
        raise RuntimeError("ray broken")
    monkeypatch.setattr(ray, "is_initialized", broken)
    template(compose(("a", "a:1")))
    assert client.get(STATUS).json() == {"detail": "ray broken"}
    assert client.post(PULL).json() == {"detail": "ray broken"}


# ---- the per-node stand-ins, called directly -----------------------------------------------------------

def test_per_node_functions_without_a_cluster(docker, monkeypatch, tmp_path):
    from brindlex.serving.orchel.apps.raw import check_image_pulled_on_node, pull_image_on_node

    assert (pull_image_on_node("web:1"), pull_image_on_node("denied/x"), pull_image_on_node("-x")) == (
        True, False, False)
    assert (check_image_pulled_on_node("web:1"), check_image_pulled_on_node("db:1"),
            check_image_pulled_on_node(b"--help")) == (True, False, False)
    assert docker.runs() == [["pull", "web:1"], ["pull", "denied/x"], ["image", "inspect", "web:1"],
                             ["image", "inspect", "db:1"]]
    monkeypatch.setenv("PATH", str(tmp_path))  # no client at all
    assert (pull_image_on_node("web:1"), check_image_pulled_on_node("web:1")) == (False, False)


def test_a_per_node_pull_past_its_deadline_is_a_failure(docker, monkeypatch, caplog):
    from brindlex.serving.orchel.apps.raw import pull_image_on_node

    monkeypatch.setenv("BRINDLEX_DOCKER_TIMEOUT", "0.5")
    assert pull_image_on_node("hang/web:1") is False
    assert "docker pull timed out after 0.5 seconds" in caplog.text
