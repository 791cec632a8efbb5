"""test_velmora.py: the app API module: its route table and every handler against stand-in services."""
import asyncio
import importlib.util
import inspect
import json
import logging
import os
import subprocess
import sys
import typing
import uuid
from enum import Enum

import fastapi
import pytest
from fastapi.dependencies.models import _is_coroutine_callable
from starlette._utils import is_async_callable

from support.velmora import (
    LOGGER,
    USER_ID,
    Stub,
    TestClient,
    build_app,
    make_deployment,
    make_instance,
    make_template,
    velmora_logs,
)

ID = uuid.UUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
ID_UPPER = str(ID).upper()
# Spellings of ID that the framework accepts in a path; a message always shows str(ID).
ID_SPELLINGS = {
    "upper-case": ID_UPPER,
    "hex-digits-only": ID.hex,
    "hex-digits-only-upper": ID.hex.upper(),
    "braces": "{%s}" % ID,
    "braces-upper": "{%s}" % ID_UPPER,
    "urn": f"urn:uuid:{ID}",
    "urn-upper-digits": f"urn:uuid:{ID_UPPER}",
}


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


# ---- the module and its route table ----------------------------------------------------------

APP_ROUTES = [
    ("/deploy_app", "POST", "deploy_app", "AppDeployment"),
    ("/deployments", "GET", "list_deployments", "List[AppDeployment]"),
    ("/deployment/{deployment_id}", "GET", "get_deployment", "AppDeployment"),
    ("/deployment/{deployment_id}", "DELETE", "stop_deployment", "bool"),
    ("/instances", "GET", "list_instances", "List[AppInstance]"),
    ("/instance/{instance_id}", "GET", "get_instance", "AppInstance"),
    ("/deployment/{deployment_id}/status", "GET", "get_deployment_status", "str"),
]
TEMPLATE_ROUTES = [
    ("/app_templates", "POST", "create_app_template", "AppTemplate"),
    ("/app_templates", "GET", "list_app_templates", "List[AppTemplate]"),
    ("/app_templates/{template_id}", "GET", "get_app_template", "AppTemplate"),
    ("/app_templates/{template_id}", "PUT", "update_template", None),
    ("/app_templates/{template_id}", "DELETE", "delete_app_template", None),
    ("/brindlex_orchel", "GET", "list_brindlex_app_orchel", "List[dict]"),
    ("/orchel/status", "GET", "get_orchel_status", "Dict[str, Any]"),
    ("/remote/status", "GET", "get_remote_sync_status", "Dict[str, Any]"),
    ("/remote/sync", "POST", "import_new_remote_apps", None),
    ("/remote/templates/status", "GET", "get_remote_template_status", "Dict[str, Any]"),
    ("/remote/apps", "GET", "list_remote_apps", "List[Dict[str, Any]]"),
    ("/orchel/import", "POST", "import_orchel_apps", None),
    ("/images/status/{template_id}", "GET", "get_image_status", None),
    ("/images/pull/{template_id}", "POST", "pull_template_images", None),
]


def type_text(t):
    if t is None:
        return None
    if typing.get_origin(t) is list:
        return f"List[{type_text(typing.get_args(t)[0])}]"
    if typing.get_origin(t) is dict:
        return "Dict[%s]" % ", ".join(type_text(a) for a in typing.get_args(t))
    return getattr(t, "__name__", None) or str(t).replace("typing.", "")


def test_route_table_in_registration_order(velmora):
    for router, expected in ((velmora.app_router, APP_ROUTES), (velmora.template_router, TEMPLATE_ROUTES)):
        got = [(r.path, *r.methods, r.name, type_text(r.response_model)) for r in router.routes]
        assert got == expected
        # No group carries a prefix, tags or dependencies of its own.
        assert (router.prefix, router.tags, router.dependencies) == ("", [], [])


def test_module_objects(velmora):
    from brindlex.serving.orchel.apps.apps import AppService
    from brindlex.serving.orchel.apps.templates import TemplateService

    assert isinstance(velmora.app_service, AppService)
    assert isinstance(velmora.template_service, TemplateService)
    assert velmora.logger is logging.getLogger(LOGGER)
    assert isinstance(velmora.app_router, fastapi.APIRouter)
    assert velmora.HTTPException is fastapi.exceptions.HTTPException
    assert (velmora.List, velmora.Optional, velmora.Dict, velmora.Any) == (
        typing.List, typing.Optional, typing.Dict, typing.Any)
    assert velmora.UUID is uuid.UUID and velmora.logging is logging


def test_handlers_are_coroutine_functions_to_the_framework(velmora):
    for router in (velmora.app_router, velmora.template_router):
        for route in router.routes:
            fn = route.endpoint
            assert fn is getattr(velmora, route.name)
            assert _is_coroutine_callable(fn) and is_async_callable(fn), route.name
            assert asyncio.iscoroutinefunction(fn) and inspect.isroutine(fn)
            assert fn.__module__ == LOGGER and fn.__qualname__ == route.name


@pytest.mark.parametrize("name, params, returns", [
    ("deploy_app", "(create_app_request: CreateAppDeployment)", "AppDeployment"),
    ("list_deployments", "()", "List[AppDeployment]"),
    ("get_deployment", "(deployment_id: UUID)", "AppDeployment"),
    ("stop_deployment", "(deployment_id: UUID)", "bool"),
    ("list_instances", "(deployment_id: Optional[UUID] = None)", "List[AppInstance]"),
    ("get_instance", "(instance_id: UUID)", "AppInstance"),
    ("get_deployment_status", "(deployment_id: UUID)", "str"),
    ("create_app_template", "(req: CreateAppTemplate, current_user: User = Depends)", None),
    ("list_app_templates", "()", None),
    ("get_app_template", "(template_id: UUID)", None),
    ("update_template", "(template_id: UUID)", None),
    ("delete_app_template", "(template_id: UUID)", None),
    ("list_brindlex_app_orchel", "()", None),
    ("get_orchel_status", "()", None),
    ("get_remote_sync_status", "()", None),
    ("import_new_remote_apps", "(current_user: User = Depends)", None),
    ("get_remote_template_status", "()", None),
    ("list_remote_apps", "(force_refresh: bool = False)", None),
    ("import_orchel_apps", "(current_user: User = Depends)", None),
    ("get_image_status", "(template_id: UUID)", None),
    ("pull_template_images", "(template_id: UUID)", None),
], ids=lambda v: v if isinstance(v, str) and v.isidentifier() else "")
def test_handler_signatures(velmora, name, params, returns):
    sig = inspect.signature(getattr(velmora, name))

    def text(p):
        ann = p.annotation
        if typing.get_origin(ann) is typing.Union:
            ann_text = f"Optional[{typing.get_args(ann)[0].__name__}]"
        else:
            ann_text = ann.__name__
        if p.default is inspect.Parameter.empty:
            return f"{p.name}: {ann_text}"
        default = "Depends" if isinstance(p.default, type(fastapi.Depends())) else repr(p.default)
        return f"{p.name}: {ann_text} = {default}"

    assert "(" + ", ".join(text(p) for p in sig.parameters.values()) + ")" == params
    want = inspect.Signature.empty if returns is None else returns
    got = sig.return_annotation
    assert (type_text(got) if got is not inspect.Signature.empty else got) == want


OWNER_ROUTES = ("create_app_template", "import_new_remote_apps", "import_orchel_apps")


def test_only_the_routes_that_record_an_owner_ask_for_the_user(velmora):
    from brindlex.services.auth.api import get_current_user_dependency

    defaults = [inspect.signature(getattr(velmora, name)).parameters["current_user"].default
                for name in OWNER_ROUTES]
    assert all(d.dependency is get_current_user_dependency for d in defaults)
    assert len({id(d) for d in defaults}) == len(defaults)  # one default per handler
    for router in (velmora.app_router, velmora.template_router):
        for route in router.routes:
            calls = [d.call for d in route.dependant.dependencies]
            assert calls == ([get_current_user_dependency] if route.name in OWNER_ROUTES else [])
            assert route.dependencies == []


DESCRIPTIONS = {
    ("/deploy_app", "post"): "Deploy a new application.\n\nArgs:\n    create_app_request (CreateAppDeployment): "
    "The deployment request containing app configuration.\n\nReturns:\n    AppDeployment: The created app deployment details.",
    ("/deployments", "get"): "List all app deployments.\n\nReturns:\n    List[AppDeployment]: A list of all app deployments.",
    ("/deployment/{deployment_id}", "get"): "Get details of a specific app deployment.\n\nArgs:\n    deployment_id (UUID): "
    "The ID of the deployment to retrieve.\n\nReturns:\n    AppDeployment: The deployment details.",
    ("/deployment/{deployment_id}", "delete"): "Stop an app deployment.\n\nArgs:\n    deployment_id (UUID): "
    "The ID of the deployment to stop.\n\nReturns:\n    bool: True if successfully stopped, False otherwise.",
    ("/instances", "get"): "List all app instances, optionally filtered by deployment.\n\nArgs:\n    deployment_id "
    "(Optional[UUID]): Optional deployment ID to filter instances.\n\nReturns:\n    List[AppInstance]: List of app instances.",
    ("/instance/{instance_id}", "get"): "Get details of a specific app instance.\n\nArgs:\n    instance_id (UUID): "
    "The ID of the instance to retrieve.\n\nReturns:\n    AppInstance: The instance details.",
    ("/deployment/{deployment_id}/status", "get"): "Get the status of a specific app deployment.\n\nArgs:\n    "
    "deployment_id (UUID): The ID of the deployment.\n\nReturns:\n    str: The current status of the deployment.",
    ("/app_templates", "post"): None,
    ("/app_templates", "get"): None,
    ("/app_templates/{template_id}", "get"): None,
    ("/app_templates/{template_id}", "put"): "Update a template with the latest version from remote source.",
    ("/app_templates/{template_id}", "delete"): "Delete an app template.",
    ("/brindlex_orchel", "get"): None,
    ("/orchel/status", "get"): "Get status of orchel apps - available vs imported.",
    ("/remote/status", "get"): "Get status of remote app sync - available vs imported.",
    ("/remote/sync", "post"): "Import new remote app templates from the remote template index.",
    ("/remote/templates/status", "get"): "Get status of remote templates - new available, updates available, etc.",
    ("/remote/apps", "get"): "List available remote app templates.",
    ("/orchel/import", "post"): "Import missing orchel apps as templates.",
    ("/images/status/{template_id}", "get"): "Check if images for a template have been pulled.",
    ("/images/pull/{template_id}", "post"): "Pull all images for a template.",
}


def test_openapi_descriptions_and_parameters(velmora):
    paths = build_app(velmora).openapi()["paths"]
    got = {(p, m): op.get("description") for p, ops in paths.items() for m, op in ops.items()}
    assert got == DESCRIPTIONS
    inst = paths["/instances"]["get"]["parameters"]
    assert [(p["name"], p["in"], p["required"]) for p in inst] == [("deployment_id", "query", False)]
    dep = paths["/deployment/{deployment_id}"]["get"]["parameters"]
    assert [(p["name"], p["in"], p["required"], p["schema"]["format"]) for p in dep] == [
        ("deployment_id", "path", True, "uuid")]
    body = paths["/deploy_app"]["post"]["requestBody"]["content"]["application/json"]["schema"]
    assert body["$ref"].endswith("/CreateAppDeployment")
    [flag] = paths["/remote/apps"]["get"]["parameters"]
    assert (flag["name"], flag["in"], flag["required"], flag["schema"]["type"], flag["schema"]["default"]) == (
        "force_refresh", "query", False, "boolean", False)
    for path in ("/remote/sync", "/orchel/import"):
        assert "parameters" not in paths[path]["post"] and "requestBody" not in paths[path]["post"]


def load_copy(name):
    """Load the extension again under another name, so that its import runs afresh."""
    velmora = importlib.import_module(LOGGER)
    spec = importlib.util.spec_from_file_location(name, velmora.__file__)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    try:
        spec.loader.exec_module(mod)
    finally:
        sys.modules.pop(name, None)
    return mod


def test_a_second_load_builds_its_own_objects(velmora):
    copy = load_copy("velmora_again.velmora")
    assert copy.app_router is not velmora.app_router
    assert copy.app_service is not velmora.app_service
    assert [r.name for r in copy.template_router.routes] == [r.name for r in velmora.template_router.routes]
    assert copy.logger.name == "velmora_again.velmora"


# The child breaks one thing, imports the module under its real name and reports what came out.
LOAD_PROBE = """
import json, sys, types
{setup}
try:
    import brindlex.serving.orchel.apps.velmora
    outcome = None
except BaseException as e:
    outcome = [type(e).__name__, str(e), e.__cause__ is None and e.__context__ is None]
print(json.dumps([outcome, "brindlex.serving.orchel.apps.velmora" in sys.modules]))
"""


def raising_init(module, cls, error):
    """Child setup code: building `cls` of `module` raises `error`."""
    return (f"import {module} as host\n"
            f"def broken(self, *args, **kwargs):\n    raise {error}\n"
            f"host.{cls}.__init__ = broken")


@pytest.mark.parametrize("setup, error, message", [
    ("sys.modules['brindlex.services.auth.schemas.auth'] = None", "ModuleNotFoundError",
     "import of brindlex.services.auth.schemas.auth halted; None in sys.modules"),
    ("name = 'brindlex.serving.orchel.remote_template_service'\n"
     "sys.modules[name] = types.ModuleType(name)", "ImportError",
     "cannot import name 'get_remote_template_service' from "
     "'brindlex.serving.orchel.remote_template_service' (unknown location)"),
    (raising_init("brindlex.serving.orchel.apps.apps", "AppService", "RuntimeError('no container engine')"),
     "RuntimeError", "no container engine"),
    (raising_init("brindlex.serving.orchel.apps.templates", "TemplateService",
                  "ConnectionRefusedError('database is down')"), "ConnectionRefusedError", "database is down"),
], ids=["module-missing", "name-missing", "app-service-fails", "template-service-fails"])
def test_a_failed_load_raises_the_error_itself(setup, error, message):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", LOAD_PROBE.format(setup=setup)], env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    outcome, still_loaded = json.loads(child.stdout.splitlines()[-1])
    # Not wrapped in another error, and no half-built module is left behind.
    assert outcome == [error, message, True]
    assert still_loaded is False


# ---- deployments ----------------------------------------------------------------------------------

def test_deploy_returns_what_the_service_created(client, stub_app_service, serving):
    created = make_deployment(serving, name="site", status="DEPLOYING", compose_yml="services: {}")
    svc = stub_app_service(create_deployment=created)
    r = client.post("/deploy_app", json={"name": "site", "min_copies": 0, "unknown": 1})
    assert r.status_code == 200
    assert r.json() == created.model_dump(mode="json")
    [(name, args, kwargs)] = svc.calls
    assert name == "create_deployment" and kwargs == {}
    assert type(args[0]) is serving.CreateAppDeployment
    assert args[0].model_dump() == serving.CreateAppDeployment(name="site", min_copies=0).model_dump()


@pytest.mark.parametrize("error, detail", [
    (RuntimeError("engine down"), "engine down"),
    (ValueError(""), ""),
    (fastapi.HTTPException(status_code=404, detail="nope"), "404: nope"),
    (KeyError("success"), "'success'"),
], ids=["runtime-error", "empty-text", "http-exception-becomes-500", "key-error"])
def test_deploy_failures_answer_500_and_are_logged(client, stub_app_service, caplog, error, detail):
    stub_app_service(create_deployment=error)
    r = client.post("/deploy_app", json={"name": "site"})
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Failed to deploy app: " + detail)]


def test_deploy_refuses_a_bad_body_before_the_handler(client, stub_app_service):
    svc = stub_app_service(create_deployment=None)
    assert client.post("/deploy_app", json={"min_copies": 1}).status_code == 422
    assert svc.calls == []


def test_list_leaves_out_tool_deployments(client, stub_app_service, serving):
    class Text(str):
        pass

    names = ["tool-a", "TOOL-b", "toolc", "my-tool-d", "tool-", Text("tool-e"), Text("web")]
    stub_app_service(list_deployments=lambda: iter([make_deployment(serving, name=n) for n in names]))
    r = client.get("/deployments")
    assert r.status_code == 200
    assert [d["name"] for d in r.json()] == ["TOOL-b", "toolc", "my-tool-d", "web"]


def test_list_of_nothing(client, stub_app_service):
    stub_app_service(list_deployments=[])
    assert client.get("/deployments").json() == []


class Named:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("answer, detail", [
    (RuntimeError("db gone"), "db gone"),
    (5, "'int' object is not iterable"),
    ([Named(None)], "'NoneType' object has no attribute 'startswith'"),
    ([Named(b"tool-x")], "startswith first arg must be bytes or a tuple of bytes, not str"),
    ([object()], "'object' object has no attribute 'name'"),
    (fastapi.HTTPException(status_code=404, detail="nope"), "404: nope"),
], ids=["service-error", "not-iterable", "name-none", "name-bytes", "no-name", "http-exception-becomes-500"])
def test_list_failures_answer_500_and_are_logged(client, stub_app_service, caplog, answer, detail):
    stub_app_service(list_deployments=answer)
    r = client.get("/deployments")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Failed to list deployments: " + detail)]


@pytest.mark.parametrize("spelling", ID_SPELLINGS.values(), ids=list(ID_SPELLINGS))
@pytest.mark.parametrize("path", ["/deployment/{}", "/deployment/{}/status"], ids=["get", "status"])
def test_unknown_deployment_is_404_with_the_canonical_id(client, stub_app_service, caplog, path, spelling):
    svc = stub_app_service(get_deployment=None)
    r = client.get(path.format(spelling))
    assert (r.status_code, r.json()) == (404, {"detail": f"Deployment {ID} not found"})
    assert svc.calls == [("get_deployment", (ID,), {})]
    assert velmora_logs(caplog) == []


class Falsy:
    """A deployment-shaped object that tests false."""

    def __init__(self, deployment):
        self.__dict__.update(deployment.__dict__)

    def __bool__(self):
        return False


def test_get_deployment_returns_even_a_falsy_record(client, stub_app_service, serving):
    d = make_deployment(serving, name="web")
    stub_app_service(get_deployment=Falsy(d))
    r = client.get(f"/deployment/{d.id}")
    assert (r.status_code, r.json()["name"], r.json()["id"]) == (200, "web", str(d.id))


# The handlers without a catch-all: (HTTP method, path, service, operation, body)
UNGUARDED = {
    "get-deployment": ("GET", "/deployment/{}", "app", "get_deployment", None),
    "status": ("GET", "/deployment/{}/status", "app", "get_deployment", None),
    "stop": ("DELETE", "/deployment/{}", "app", "stop_deployment", None),
    "get-instance": ("GET", "/instance/{}", "app", "get_instance", None),
    "create-template": ("POST", "/app_templates", "template", "create_template",
                        {"name": "s", "compose_yml": "x"}),
    "list-templates": ("GET", "/app_templates", "template", "list_templates", None),
    "get-template": ("GET", "/app_templates/{}", "template", "get_template", None),
    "orchel-list": ("GET", "/brindlex_orchel", "template", "list_brindlex_app_orchel", None),
}


@pytest.mark.parametrize("error, status, answer", [
    (lambda: RuntimeError("boom"), 500, "Internal Server Error"),
    (lambda: fastapi.HTTPException(status_code=418, detail="teapot"), 418, '{"detail":"teapot"}'),
], ids=["other-error-is-the-framework-500", "http-exception-unchanged"])
@pytest.mark.parametrize("route", UNGUARDED, ids=list(UNGUARDED))
def test_unguarded_service_errors_reach_the_framework(client, stub_app_service, stub_template_service, caplog,
                                                       route, error, status, answer):
    method, path, service, operation, body = UNGUARDED[route]
    install = stub_app_service if service == "app" else stub_template_service
    svc = install(**{operation: error()})
    r = client.request(method, path.format(ID), json=body)
    assert (r.status_code, r.text) == (status, answer)
    assert [name for name, _, _ in svc.calls] == [operation]
    assert velmora_logs(caplog) == []


@pytest.mark.parametrize("result, status, body", [
    (True, 200, True), ("stopped", 200, True), (1, 200, True),
    (None, 500, {"detail": "Failed to stop deployment"}),
    (False, 500, {"detail": "Failed to stop deployment"}),
    (0, 500, {"detail": "Failed to stop deployment"}),
    ("", 500, {"detail": "Failed to stop deployment"}),
], ids=["true", "text", "one", "none", "false", "zero", "empty-text"])
def test_stop_deployment(client, stub_app_service, caplog, result, status, body):
    svc = stub_app_service(stop_deployment=result)
    r = client.delete(f"/deployment/{ID_UPPER}")
    assert (r.status_code, r.json()) == (status, body)
    assert svc.calls == [("stop_deployment", (ID,), {})]
    assert velmora_logs(caplog) == []


class Phase(str, Enum):
    READY = "READY"


def test_deployment_status(client, stub_app_service, serving):
    stub_app_service(get_deployment=make_deployment(serving, status="UNINITIALIZED"))
    r = client.get(f"/deployment/{ID}/status")
    assert (r.status_code, r.json()) == (200, "UNINITIALIZED")


@pytest.mark.parametrize("status, message", [
    (Phase.READY, "Expected str, got Phase"),
    (3, "Expected str, got int"),
    (type("S" * 250, (), {})(), "Expected str, got " + "S" * 200),
], ids=["text-subclass", "int", "long-type-name"])
def test_deployment_status_must_be_exactly_text(velmora, client, stub_app_service, caplog, status, message):
    stub_app_service(get_deployment=Named("web"))
    velmora.app_service.answers["get_deployment"].status = status
    with pytest.raises(TypeError) as e:
        asyncio.run(velmora.get_deployment_status(ID))
    assert str(e.value) == message
    r = client.get(f"/deployment/{ID}/status")
    assert (r.status_code, r.text) == (500, "Internal Server Error")
    assert velmora_logs(caplog) == []


# ---- instances ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("query, argument", [("", None), (f"?deployment_id={ID_UPPER}", ID)],
                         ids=["no-query", "with-id"])
def test_list_instances_passes_the_query_on(client, stub_app_service, serving, query, argument):
    inst = make_instance(serving, deployment_id=ID)
    svc = stub_app_service(list_instances=[inst])
    r = client.get("/instances" + query)
    assert (r.status_code, r.json()) == (200, [inst.model_dump(mode="json")])
    assert svc.calls == [("list_instances", (argument,), {})]


def test_list_instances_refuses_a_bad_id(client, stub_app_service):
    svc = stub_app_service(list_instances=[])
    assert client.get("/instances?deployment_id=nope").status_code == 422
    assert svc.calls == []


class Instances(list):
    pass


@pytest.mark.parametrize("answer, detail", [
    (lambda _: (), "Expected list, got tuple"),
    (lambda _: Instances(), "Expected list, got Instances"),
    (lambda _: {}, "Expected list, got dict"),
    (RuntimeError("nodes unreachable"), "nodes unreachable"),
    (fastapi.HTTPException(status_code=404, detail="nope"), "404: nope"),
    (lambda _: type("Q" * 250, (), {})(), "Expected list, got " + "Q" * 200),
], ids=["tuple", "list-subclass", "dict", "service-error", "http-exception-becomes-500", "long-type-name"])
def test_list_instances_failures(client, stub_app_service, caplog, answer, detail):
    stub_app_service(list_instances=answer)
    r = client.get("/instances")
    assert (r.status_code, r.json()) == (500, {"detail": detail})
    assert velmora_logs(caplog) == [("ERROR", "Failed to list instances: " + detail)]


def test_list_instances_may_answer_an_empty_list(client, stub_app_service):
    stub_app_service(list_instances=[])
    assert client.get("/instances").json() == []


def test_get_instance(client, stub_app_service, serving):
    inst = make_instance(serving)
    svc = stub_app_service(get_instance=inst)
    r = client.get(f"/instance/{ID_UPPER}")
    assert (r.status_code, r.json()) == (200, inst.model_dump(mode="json"))
    assert svc.calls == [("get_instance", (ID,), {})]


@pytest.mark.parametrize("spelling", ID_SPELLINGS.values(), ids=list(ID_SPELLINGS))
def test_unknown_instance_is_404_with_the_canonical_id(client, stub_app_service, caplog, spelling):
    svc = stub_app_service(get_instance=None)
    r = client.get(f"/instance/{spelling}")
    assert (r.status_code, r.json()) == (404, {"detail": f"Instance {ID} not found"})
    assert svc.calls == [("get_instance", (ID,), {})]
    assert velmora_logs(caplog) == []


# ---- app templates ----------------------------------------------------------------------------------

def test_create_makes_the_user_the_owner(client, stub_template_service):
    stored = make_template(name="site")
    svc = stub_template_service(create_template=stored)
    body = {"name": "site", "compose_yml": "services: {}", "owner_id": str(uuid.uuid4())}
    r = client.post("/app_templates", json=body)
    assert (r.status_code, r.json()) == (200, stored.model_dump(mode="json"))
    [(name, (req,), kwargs)] = svc.calls
    assert (name, kwargs, req.owner_id, req.name) == ("create_template", {}, USER_ID, "site")


def test_create_refusal_is_400_and_not_logged(client, stub_template_service, caplog):
    stub_template_service(create_template=ValueError("A template named 'site' already exists"))
    r = client.post("/app_templates", json={"name": "site", "compose_yml": "x"})
    assert (r.status_code, r.json()) == (400, {"detail": "A template named 'site' already exists"})
    assert velmora_logs(caplog) == []


def test_create_needs_the_signed_in_user(velmora, stub_template_service):
    svc = stub_template_service(create_template=None)
    with TestClient(build_app(velmora)) as c:  # the real sign-in, no token
        r = c.post("/app_templates", json={"name": "s", "compose_yml": "x"})
    assert (r.status_code, r.json()) == (401, {"detail": "Not authenticated"})
    assert svc.calls == []


@pytest.mark.parametrize("names, kept", [
    (["tool-a", "toolb", "TOOL-c", "web"], ["toolb", "TOOL-c", "web"]),
    (["tool-a", "tool-b"], []),
    ([], []),
], ids=["mixed", "only-tools", "empty"])
def test_list_templates_leaves_out_tool_templates(client, stub_template_service, names, kept):
    stub_template_service(list_templates=[make_template(name=n) for n in names])
    r = client.get("/app_templates")
    assert (r.status_code, [t["name"] for t in r.json()]) == (200, kept)


def test_list_templates_errors_reach_the_framework(client, stub_template_service, caplog):
    stub_template_service(list_templates=[Named(None)])
    assert client.get("/app_templates").status_code == 500
    assert velmora_logs(caplog) == []


class FalsyTemplate(Falsy):
    pass


@pytest.mark.parametrize("answer", [None, "falsy"], ids=["none", "falsy-record"])
def test_unknown_template_is_404(client, stub_template_service, answer):
    if answer == "falsy":
        answer = FalsyTemplate(make_template())
    svc = stub_template_service(get_template=answer)
    r = client.get(f"/app_templates/{ID_UPPER}")
    assert (r.status_code, r.json()) == (404, {"detail": "Template not found"})
    assert svc.calls == [("get_template", (ID,), {})]


def test_get_template(client, stub_template_service):
    t = make_template(name="site")
    stub_template_service(get_template=t)
    assert client.get(f"/app_templates/{t.id}").json() == t.model_dump(mode="json")


def conflict():
    from brindlex.serving.orchel.apps.templates import ActiveDeploymentError

    return ActiveDeploymentError("Template is in use", [{"id": "d1", "name": "web"}, "anything"])


CONFLICT = {"error": "Template is in use", "active_deployments": [{"id": "d1", "name": "web"}, "anything"]}

# (service answer, status, detail, logged text) shared by update and delete
CHANGE_CASES = {
    "conflict": (conflict, 409, CONFLICT, None),
    "service-http-error": (lambda: fastapi.HTTPException(status_code=418, detail="teapot"), 418, "teapot", None),
    "no-success-key": (lambda: {"error": "x"}, 500, "'success'", "'success'"),
    "service-error": (lambda: RuntimeError("store locked"), 500, "store locked", "store locked"),
    "not-a-mapping": (lambda: None, 500, "'NoneType' object is not subscriptable",
                      "'NoneType' object is not subscriptable"),
}


@pytest.mark.parametrize("case", CHANGE_CASES, ids=list(CHANGE_CASES))
@pytest.mark.parametrize("method, prefix", [
    ("put", "Error updating template: "), ("delete", "Error deleting template: ")], ids=["update", "delete"])
def test_template_change_errors(client, stub_template_service, caplog, method, prefix, case):
    answer, status, detail, logged = CHANGE_CASES[case]
    operation = "update_template" if method == "put" else "delete_template"
    svc = stub_template_service(**{operation: answer()})
    r = client.request(method.upper(), f"/app_templates/{ID_UPPER}")
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    if isinstance(detail, dict):
        assert list(r.json()["detail"]) == ["error", "active_deployments"]
    assert svc.calls == [(operation, (ID,), {})]
    assert velmora_logs(caplog) == ([] if logged is None else [("ERROR", prefix + logged)])


@pytest.mark.parametrize("result, status, body", [
    ({"success": True, "template": {"name": "x"}}, 200, {"success": True, "template": {"name": "x"}}),
    ({"success": 1}, 200, {"success": 1}),
    ({"success": False}, 400, {"detail": "Update failed"}),
    ({"success": False, "error": "Template 'x' is not in the remote index"}, 400,
     {"detail": "Template 'x' is not in the remote index"}),
    ({"success": None, "error": "Template not found"}, 400, {"detail": "Template not found"}),
], ids=["success", "truthy-success", "no-error-text", "error-text", "not-found-is-still-400"])
def test_update_results(client, stub_template_service, caplog, result, status, body):
    svc = stub_template_service(update_template=result)
    r = client.put(f"/app_templates/{ID}", json={"ignored": True})
    assert (r.status_code, r.json()) == (status, body)
    assert svc.calls == [("update_template", (ID,), {})]  # the body is not passed on
    assert velmora_logs(caplog) == []


@pytest.mark.parametrize("result, status, body", [
    ({"success": True, "message": "gone"}, 200, {"success": True, "message": "gone"}),
    ({"success": False, "error": "Template 1234 NOT FOUND"}, 404, {"detail": "Template 1234 NOT FOUND"}),
    ({"success": False, "error": "template is locked"}, 400, {"detail": "template is locked"}),
    ({"success": False}, 400, {"detail": "Delete failed"}),
    ({"success": 0, "error": ""}, 400, {"detail": ""}),
], ids=["success", "not-found-any-case", "other-error", "no-error-key", "empty-error"])
def test_delete_results(client, stub_template_service, caplog, result, status, body):
    stub_template_service(delete_template=result)
    r = client.delete(f"/app_templates/{ID}")
    assert (r.status_code, r.json()) == (status, body)
    assert velmora_logs(caplog) == []


def test_orchel_list_is_passed_on(client, stub_template_service):
    entries = [{"name": "a", "version": "1", "extra": [1, 2]}, {"name": "b"}]
    stub_template_service(list_brindlex_app_orchel=entries)
    assert client.get("/brindlex_orchel").json() == entries


# ---- the coroutines themselves ----------------------------------------------------------------------

def test_cancelling_a_deploy_is_not_a_failure(velmora, stub_app_service, caplog):
    async def hang(_request):
        await asyncio.Event().wait()

    stub_app_service(create_deployment=None)
    velmora.app_service.create_deployment = hang

    async def main():
        task = asyncio.ensure_future(velmora.deploy_app(object()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert velmora_logs(caplog) == []


@pytest.mark.parametrize("handler, service, method", [
    ("list_deployments", "app_service", "list_deployments"),
    ("list_instances", "app_service", "list_instances"),
    ("update_template", "template_service", "update_template"),
    ("create_app_template", "template_service", "create_template"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_catch_alls_let_system_exit_through(velmora, monkeypatch, caplog, user, handler, service, method):
    monkeypatch.setattr(velmora, service, Stub(**{method: SystemExit(3)}))
    args = {"list_deployments": (), "list_instances": (None,), "update_template": (ID,),
            "create_app_template": (make_template(), user)}[handler]
    with pytest.raises(SystemExit):
        asyncio.run(getattr(velmora, handler)(*args))
    assert velmora_logs(caplog) == []


def test_services_are_looked_up_at_each_call(velmora, stub_app_service, serving):
    first = stub_app_service(get_deployment=make_deployment(serving, name="one"))
    assert asyncio.run(velmora.get_deployment(ID)).name == "one"
    stub_app_service(get_deployment=make_deployment(serving, name="two"))
    assert asyncio.run(velmora.get_deployment(ID)).name == "two"
    assert len(first.calls) == 1


def test_stub_matches_the_module(velmora):
    import ast
    import pathlib

    stub = pathlib.Path(velmora.__file__).with_name("velmora.pyi")
    tree = ast.parse(stub.read_text())
    funcs = {n.name: [a.arg for a in n.args.args] for n in tree.body if isinstance(n, ast.AsyncFunctionDef)}
    routes = [r.name for router in (velmora.app_router, velmora.template_router) for r in router.routes]
    assert list(funcs) == routes
    for name, params in funcs.items():
        assert params == list(inspect.signature(getattr(velmora, name)).parameters), name
    declared = {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    imported = {a.asname or a.name for n in tree.body if isinstance(n, (ast.Import, ast.ImportFrom)) for a in n.names}
    for name in declared | imported:
        assert hasattr(velmora, name), name
