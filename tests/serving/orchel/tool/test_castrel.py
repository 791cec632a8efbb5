"""test_castrel.py: the tool API module: its route table, access rules and the deployment handlers."""
import asyncio
import inspect
import logging
import typing
import uuid

import fastapi
import pytest
from fastapi.dependencies.models import _is_coroutine_callable
from starlette._utils import is_async_callable

from support.castrel import ID, LOGGER, Stub, client, logs, make_deployment, tool_service

ID_UPPER = str(ID).upper()

# ---- the module and its route table ------------------------------------------------------------

ROUTES = [
    ("POST", "/tool/deploy", "deploy_tool_server", "ToolDeployment"),
    ("POST", "/tool/deploy-template/{template_name}", "deploy_from_template", "ToolDeployment"),
    ("GET", "/tool/deployments", "list_tool_deployments", "List[ToolDeployment]"),
    ("GET", "/tool/deployment/{deployment_id}", "get_tool_deployment", "ToolDeployment"),
    # Registered with the path alone: the framework takes the model from the result annotation.
    ("DELETE", "/tool/deployment/{deployment_id}", "stop_tool_deployment", "Dict"),
    ("GET", "/tool/discover", "discover_tool_servers", "ToolDiscovery"),
    ("GET", "/tool/deployment/{deployment_id}/health", "check_tool_health", "ToolHealthCheck"),
    ("GET", "/tool/templates/available", "list_available_templates", "List[Dict]"),
    ("GET", "/tool/templates", "list_tool_templates", "List[Dict[str, Any]]"),
    ("GET", "/tool/orchel/status", "get_tool_orchel_status", "Dict[str, Any]"),
    ("GET", "/tool/remote/status", "get_tool_remote_status", "Dict[str, Any]"),
    ("POST", "/tool/remote/sync", "import_new_remote_tools", None),
    ("GET", "/tool/remote/tools", "list_remote_tools", "List[Dict[str, Any]]"),
    ("POST", "/tool/orchel/import", "import_tool_orchel_servers", None),
]
OPEN = {"list_tool_templates", "get_tool_orchel_status", "get_tool_remote_status", "list_remote_tools"}


def type_text(t):
    if t is None or t is inspect.Signature.empty:
        return None
    origin, args = typing.get_origin(t), typing.get_args(t)
    if origin is None:
        return getattr(t, "__name__", None) or t._name
    inner = ", ".join(type_text(a) if a is not typing.Any else "Any" for a in args)
    name = {list: "List", dict: "Dict"}[origin]
    return f"{name}[{inner}]" if args else name


def test_route_table_in_registration_order(castrel):
    router = castrel.tool_router
    got = [(*r.methods, r.path, r.name, type_text(r.response_model)) for r in router.routes]
    assert got == ROUTES
    assert (router.prefix, router.tags, router.dependencies, router.responses) == ("/tool", ["Quenwick"], [], {})
    for route in router.routes:
        assert (route.status_code, route.tags, route.dependencies, route.summary) == (None, ["Quenwick"], [], None)
        assert route.description == inspect.cleandoc(getattr(castrel, route.name).__doc__)


def test_get_delete_and_health_reach_their_own_handlers(castrel, user):
    tools = tool_service(get_tool_deployment=make_deployment(), stop_tool_deployment=True,
                         check_tool_health={"deployment_id": str(ID), "healthy": True, "status": "healthy",
                                            "checked_at": "2025-01-02T03:04:05Z"})
    with client(castrel, user, tools=tools) as c:
        assert c.get(f"/tool/deployment/{ID}").json()["name"] == "search"
        assert c.delete(f"/tool/deployment/{ID}").json() == {"message": f"Tool deployment {ID} stopped successfully"}
        assert c.get(f"/tool/deployment/{ID}/health").json()["status"] == "healthy"
    assert [name for name, *_ in tools.calls] == ["get_tool_deployment", "stop_tool_deployment", "check_tool_health"]


def test_module_objects(castrel):
    from brindlex.serving.orchel.apps.templates import ActiveDeploymentError, TemplateService
    from brindlex.serving.orchel.remote_template_service import get_remote_template_service
    from brindlex.serving.orchel.tool.tool_service import ToolService
    from brindlex.serving.orchel.tool.tool_templates import ToolTemplateLibrary
    from brindlex.serving.schemas.templates import AppTemplate

    assert castrel.logger is logging.getLogger(LOGGER)
    assert isinstance(castrel.tool_router, fastapi.APIRouter)
    assert (castrel.APIRouter, castrel.HTTPException, castrel.Depends, castrel.Path) == (
        fastapi.APIRouter, fastapi.HTTPException, fastapi.Depends, fastapi.Path)
    assert (castrel.List, castrel.Optional, castrel.Dict, castrel.Any) == (
        typing.List, typing.Optional, typing.Dict, typing.Any)
    assert castrel.UUID is uuid.UUID and castrel.logging is logging
    assert (castrel.ToolService, castrel.ToolTemplateLibrary, castrel.TemplateService,
            castrel.ActiveDeploymentError, castrel.get_remote_template_service, castrel.AppTemplate) == (
        ToolService, ToolTemplateLibrary, TemplateService, ActiveDeploymentError, get_remote_template_service,
        AppTemplate)


@pytest.mark.parametrize("factory, cls, doc", [
    ("get_tool_service", "ToolService", "Dependency to get Tool service instance."),
    ("get_tool_template_library", "ToolTemplateLibrary", "Dependency to get Tool template library instance."),
    ("get_template_service", "TemplateService", "Dependency to get Template service instance."),
])
def test_dependency_factories_make_a_new_object_per_call(castrel, monkeypatch, factory, cls, doc):
    fn = getattr(castrel, factory)
    assert fn.__doc__ == doc and not asyncio.iscoroutinefunction(fn)
    sig = inspect.signature(fn)
    assert not sig.parameters and sig.return_annotation is getattr(castrel, cls)
    made = fn(), fn()
    assert isinstance(made[0], getattr(castrel, cls)) and made[0] is not made[1]

    # The class is looked up on the module at each call, and its errors pass through.
    class Refusing:
        def __init__(self):
            raise RuntimeError("no store")

    monkeypatch.setattr(castrel, cls, Refusing)
    with pytest.raises(RuntimeError, match="no store"):
        fn()


def test_two_requests_get_two_service_objects(castrel, user, monkeypatch):
    made = []

    class Recording:
        def __init__(self):
            made.append(self)

        def list_tool_deployments(self):
            return []

        def get_prebuilt_templates(self):
            return []

    monkeypatch.setattr(castrel, "ToolService", Recording)
    monkeypatch.setattr(castrel, "ToolTemplateLibrary", Recording)
    with client(castrel, user) as c:
        for path in ("/tool/deployments", "/tool/deployments", "/tool/templates/available"):
            assert c.get(path).json() == []
    assert len(made) == 3 and len({id(m) for m in made}) == 3


def test_handlers_are_coroutine_functions_to_the_framework(castrel):
    for route in castrel.tool_router.routes:
        fn = route.endpoint
        assert fn is getattr(castrel, route.name)
        assert _is_coroutine_callable(fn) and is_async_callable(fn), route.name
        assert asyncio.iscoroutinefunction(fn) and inspect.isroutine(fn)
        assert fn.__module__ == LOGGER and fn.__qualname__ == route.name


U = "current_user: User = Depends(get_current_user_dependency)"
S = "tool_service: ToolService = Depends(get_tool_service)"
L = "tool_template_library: ToolTemplateLibrary = Depends(get_tool_template_library)"
T = "template_service: TemplateService = Depends(get_template_service)"


def D(text):
    return f"deployment_id: UUID = Path(..., description={text!r})"


@pytest.mark.parametrize("name, params, returns", [
    ("deploy_tool_server", ["request: CreateToolDeployment", U, S], "ToolDeployment"),
    ("deploy_from_template", ["template_name: str", "request: DeployFromTemplateRequest", U, S, L], "ToolDeployment"),
    ("list_tool_deployments", [U, S], "List[ToolDeployment]"),
    ("get_tool_deployment", [D("UUID of the tool deployment"), U, S], "ToolDeployment"),
    ("stop_tool_deployment", [D("UUID of the tool deployment to stop"), U, S], "Dict"),
    ("discover_tool_servers", [U, S], "ToolDiscovery"),
    ("check_tool_health", [D("UUID of the tool deployment"), U, S], "ToolHealthCheck"),
    ("list_available_templates", [U, L], "List[Dict]"),
    ("list_tool_templates", [T], "List[Dict[str, Any]]"),
    ("get_tool_orchel_status", [S], None),
    ("get_tool_remote_status", [T], None),
    ("import_new_remote_tools", [U, T], None),
    ("list_remote_tools", ["force_refresh: bool = False"], None),
    ("import_tool_orchel_servers", [U, S], None),
], ids=lambda v: v if isinstance(v, str) else "")
def test_handler_signatures(castrel, name, params, returns):
    sig = inspect.signature(getattr(castrel, name))

    def text(p):
        out = f"{p.name}: {type_text(p.annotation)}"
        d = p.default
        if d is inspect.Parameter.empty:
            return out
        if isinstance(d, type(fastapi.Depends())):
            return f"{out} = Depends({d.dependency.__name__})"
        if type(d).__name__ == "Path":
            assert d.is_required()
            return f"{out} = Path(..., description={d.description!r})"
        return f"{out} = {d!r}"

    assert [text(p) for p in sig.parameters.values()] == params
    assert type_text(sig.return_annotation) == returns
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_current_user_only_where_declared(castrel):
    from brindlex.services.auth.api import get_current_user_dependency

    for route in castrel.tool_router.routes:
        calls = [d.call for d in route.dependant.dependencies]
        assert (get_current_user_dependency in calls) == (route.name not in OPEN), route.name
    remote_tools = next(r for r in castrel.tool_router.routes if r.name == "list_remote_tools")
    assert remote_tools.dependant.dependencies == []


def everything():
    """Services that answer every handler's calls."""
    from brindlex.serving.orchel.tool.schemas.tool import ToolDiscovery

    tools = tool_service(create_tool_deployment=make_deployment(), list_tool_deployments=[],
                         get_tool_deployment=make_deployment(), stop_tool_deployment=True,
                         discover_tool_servers=ToolDiscovery(), check_tool_health=None)
    library = Stub(get_prebuilt_templates=[{"name": "tool-search"}])
    templates = Stub(list_templates=[], import_new_remote_templates={"success": True})
    return dict(tools=tools, library=library, templates=templates)


def call(c, method, path):
    path = path.format(template_name="tool-search", deployment_id=ID)
    body = {"name": "search", "image": "tools/search:1"} if method == "POST" else None
    return c.request(method, path, json=body)


@pytest.fixture
def remote(castrel, monkeypatch):
    remote = Stub(get_remote_tools=[], get_cache_status={}, clear_cache=None)
    monkeypatch.setattr(castrel, "get_remote_template_service", lambda: remote)
    return remote


@pytest.mark.parametrize("method, path, name, _model", ROUTES, ids=[r[2] for r in ROUTES])
def test_access_without_a_signed_in_user(castrel, remote, method, path, name, _model):
    services = everything()
    with client(castrel, None, **services) as c:
        r = call(c, method, path)
    if name in OPEN:
        assert r.status_code == 200, r.text
    else:
        assert (r.status_code, r.json()) == (401, {"detail": "Not authenticated"})
        assert not any(s.calls for s in services.values())


@pytest.mark.parametrize("method, path, name, _model", [r for r in ROUTES if r[0] == "POST"],
                         ids=[r[2] for r in ROUTES if r[0] == "POST"])
def test_post_routes_answer_200(castrel, user, remote, brindlex_root, method, path, name, _model):
    from support.castrel import write_tools

    write_tools(brindlex_root, [])
    with client(castrel, user, **everything()) as c:
        assert call(c, method, path).status_code == 200


@pytest.mark.parametrize("method, suffix", [("GET", ""), ("DELETE", ""), ("GET", "/health")])
@pytest.mark.parametrize("bad", ["not-a-uuid", "0a1b2c3d", str(ID) + "0"])
def test_malformed_deployment_id_never_reaches_the_service(castrel, user, method, suffix, bad):
    services = everything()
    with client(castrel, user, **services) as c:
        r = c.request(method, f"/tool/deployment/{bad}{suffix}")
    assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["path", "deployment_id"]
    assert services["tools"].calls == []


# ---- POST /deploy ----------------------------------------------------------------------------------

def test_deploy_answers_the_services_record_and_logs_once(castrel, user, caplog):
    tools = tool_service(create_tool_deployment=make_deployment("search"))
    body = {"name": "search", "image": "tools/search:1", "env_vars": {"KEY": "v"}}
    with client(castrel, user, tools=tools) as c:
        r = c.post("/tool/deploy", json=body)
    assert r.status_code == 200 and r.json()["id"] == str(ID) and r.json()["url"] == "https://search.tools.example"
    (name, (request,), kwargs), = tools.calls
    assert (name, kwargs, type(request).__name__) == ("create_tool_deployment", {}, "CreateToolDeployment")
    assert (request.name, request.image, request.env_vars) == ("search", "tools/search:1", {"KEY": "v"})
    assert logs(caplog) == [("INFO", "User alice deployed Tool server search")]


def http_error(status, detail):
    return fastapi.HTTPException(status_code=status, detail=detail)


@pytest.mark.parametrize("error, text", [
    (ValueError("image missing"), "image missing"),
    (http_error(404, "gone"), "404: gone"),
    (http_error(403, "no"), "403: no"),
], ids=["value-error", "http-404", "http-403"])
def test_deploy_failures_become_500(castrel, user, caplog, error, text):
    with client(castrel, user, tools=tool_service(create_tool_deployment=error)) as c:
        r = c.post("/tool/deploy", json={"name": "x"})
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to deploy Tool server: " + text})
    assert logs(caplog) == [("ERROR", "Failed to deploy Tool server: " + text)]


def test_a_created_deployment_without_a_name_is_answered_as_a_failure(castrel, user, caplog):
    class Nameless:
        pass

    tools = tool_service(create_tool_deployment=Nameless())
    with client(castrel, user, tools=tools) as c:
        r = c.post("/tool/deploy", json={"name": "x"})
    text = "Failed to deploy Tool server: 'Nameless' object has no attribute 'name'"
    assert (r.status_code, r.json()["detail"]) == (500, text) and logs(caplog) == [("ERROR", text)]
    assert len(tools.calls) == 1


def test_a_user_name_that_is_not_text_shows_in_its_text_form(castrel, caplog):
    class Odd:
        username = 42
        id = ID

    with client(castrel, Odd(), tools=tool_service(create_tool_deployment=make_deployment())) as c:
        assert c.post("/tool/deploy", json={"name": "x"}).status_code == 200
    assert logs(caplog) == [("INFO", "User 42 deployed Tool server search")]


def test_cancellation_passes_through_the_catch_all(castrel, user, caplog):
    async def cancelled(request):
        raise asyncio.CancelledError()

    tools = tool_service(create_tool_deployment=None)
    tools.create_tool_deployment = cancelled  # an instance attribute wins over __getattr__

    async def run():
        with pytest.raises(asyncio.CancelledError):
            await castrel.deploy_tool_server(object(), current_user=user, tool_service=tools)

    asyncio.run(run())
    assert logs(caplog) == []


# ---- POST /deploy-template/{template_name} --------------------------------------------------------

SEARCH = {"name": "tool-websearch", "image": "tools/search:1", "required_env_vars": ["A", "B"],
          "env_defaults": {"A": "default-a", "REGION": "eu"}}
PLAIN = {"name": "tool-clock", "image": "tools/clock:1", "env_defaults": {"TZ": "UTC"}}
BARE = {"name": "tool-bare", "image": "tools/bare:1"}
LIBRARY = [SEARCH, PLAIN, BARE, {"name": "tool-clock", "env_defaults": {"SECOND": "copy"}}]


def deploy_from(castrel, user, name, body, library=LIBRARY):
    tools = tool_service(create_tool_deployment=make_deployment(body.get("name", "d")))
    with client(castrel, user, tools=tools, library=Stub(get_prebuilt_templates=library)) as c:
        r = c.post(f"/tool/deploy-template/{name}", json=body)
    return r, tools


@pytest.mark.parametrize("name, body, env_vars", [
    ("tool-websearch", {"name": "d", "env_vars": {"A": "1", "B": "2"}}, {"A": "1", "B": "2"}),
    ("tool-clock", {"name": "d", "env_vars": {"X": "1"}}, {"X": "1"}),
    ("tool-clock", {"name": "d"}, {"TZ": "UTC"}),
    ("tool-clock", {"name": "d", "env_vars": {}}, {"TZ": "UTC"}),
    ("tool-clock", {"name": "d", "env_vars": None}, {"TZ": "UTC"}),
    ("tool-bare", {"name": "d"}, {}),
], ids=["required-given", "body-replaces-defaults", "defaults", "empty-body-vars", "null-body-vars",
        "no-defaults"])
def test_deploy_from_template_variables_are_never_merged(castrel, user, caplog, name, body, env_vars):
    r, tools = deploy_from(castrel, user, name, body)
    assert r.status_code == 200, r.text
    (_, (request,), _), = tools.calls
    assert (request.name, request.template_name, request.env_vars) == ("d", name, env_vars)
    assert request.image is None
    assert logs(caplog) == [("INFO", f"User alice deployed {name} as d")]


@pytest.mark.parametrize("body, missing", [
    ({"name": "d"}, "A, B"),
    ({"name": "d", "env_vars": {}}, "A, B"),
    ({"name": "d", "env_vars": {"A": "", "B": "2"}}, "A"),
    ({"name": "d", "env_vars": {"B": "2"}}, "A"),
    ({"name": "d", "env_vars": {"C": "3"}}, "A, B"),
], ids=["no-vars", "empty-vars", "empty-value", "absent", "others-only"])
def test_deploy_from_template_refuses_missing_variables(castrel, user, caplog, body, missing):
    r, tools = deploy_from(castrel, user, "tool-websearch", body)
    assert (r.status_code, r.json()) == (400, {"detail": "Missing required environment variables: " + missing})
    assert tools.calls == [] and logs(caplog) == []


def test_defaults_never_satisfy_a_required_variable_and_duplicates_are_listed_twice(castrel, user):
    library = [{"name": "tool-x", "required_env_vars": ["A", "B", "A"], "env_defaults": {"A": "d", "B": "d"}}]
    r, _ = deploy_from(castrel, user, "tool-x", {"name": "d", "env_vars": {"B": "2"}}, library)
    assert r.json() == {"detail": "Missing required environment variables: A, A"}


def test_falsy_required_values_count_as_missing(castrel, user):
    # The body's record allows only text values; the service sees what the record holds.
    class Body:
        name = "d"
        env_vars = {"A": 0, "B": None, "C": "ok"}

    library = Stub(get_prebuilt_templates=[{"name": "tool-x", "required_env_vars": ["A", "B", "C"]}])

    async def run():
        return await castrel.deploy_from_template("tool-x", Body(), current_user=user,
                                                  tool_service=tool_service(), tool_template_library=library)

    with pytest.raises(fastapi.HTTPException) as err:
        asyncio.run(run())
    assert (err.value.status_code, err.value.detail) == (400, "Missing required environment variables: A, B")


@pytest.mark.parametrize("name", ["Tool-Websearch", "tool-websearch ", "nothing"])
def test_deploy_from_an_unknown_template_is_404(castrel, user, caplog, name):
    r, tools = deploy_from(castrel, user, name, {"name": "d", "env_vars": {"A": "1", "B": "2"}})
    assert (r.status_code, r.json()) == (404, {"detail": f"Template {name} not found"})
    assert tools.calls == [] and logs(caplog) == []


def test_the_first_template_of_a_name_is_deployed_and_later_ones_are_not_read(castrel, user):
    library = [PLAIN, {"no": "name"}]
    r, tools = deploy_from(castrel, user, "tool-clock", {"name": "d"}, library)
    assert r.status_code == 200 and tools.calls[0][1][0].env_vars == {"TZ": "UTC"}


def test_a_template_without_a_name_before_the_match_fails_unhandled(castrel, user, caplog):
    r, tools = deploy_from(castrel, user, "tool-clock", {"name": "d"}, [{"no": "name"}, PLAIN])
    assert (r.status_code, r.text) == (500, "Internal Server Error")
    assert tools.calls == [] and logs(caplog) == []


@pytest.mark.parametrize("error, text", [
    (RuntimeError("engine down"), "engine down"),
    (http_error(409, "taken"), "409: taken"),
], ids=["runtime", "http-409"])
def test_deploy_from_template_failures_become_500(castrel, user, caplog, error, text):
    tools = tool_service(create_tool_deployment=error)
    with client(castrel, user, tools=tools, library=Stub(get_prebuilt_templates=LIBRARY)) as c:
        r = c.post("/tool/deploy-template/tool-clock", json={"name": "d"})
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to deploy from template: " + text})
    assert logs(caplog) == [("ERROR", "Failed to deploy from template: " + text)]


@pytest.mark.parametrize("value, type_name", [(1, "int"), (None, "NoneType"), (b"tool-x", "bytes")])
def test_template_name_must_be_exactly_text(castrel, user, value, type_name):
    class Text(str):
        pass

    library = Stub(get_prebuilt_templates=LIBRARY)
    for bad, name in ((value, type_name), (Text("tool-clock"), "Text")):
        with pytest.raises(TypeError) as err:
            castrel.deploy_from_template(bad, object(), current_user=user, tool_service=tool_service(),
                                         tool_template_library=library)
        assert str(err.value) == f"Argument 'template_name' has incorrect type (expected str, got {name})"
    assert library.calls == []


# ---- deployments: list, get, stop, discover, health --------------------------------------------

def test_list_deployments(castrel, user):
    with client(castrel, user, tools=tool_service(list_tool_deployments=[])) as c:
        assert c.get("/tool/deployments").json() == []
    with client(castrel, user, tools=tool_service(list_tool_deployments=[make_deployment()])) as c:
        assert [d["name"] for d in c.get("/tool/deployments").json()] == ["search"]


@pytest.mark.parametrize("answer, text", [
    ((), "Expected list, got tuple"),
    (RuntimeError("db locked"), "db locked"),
    (http_error(404, "none"), "404: none"),
], ids=["tuple", "runtime", "http"])
def test_list_deployments_failures_become_500(castrel, user, caplog, answer, text):
    with client(castrel, user, tools=tool_service(list_tool_deployments=answer)) as c:
        r = c.get("/tool/deployments")
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to list deployments: " + text})
    assert logs(caplog) == [("ERROR", "Failed to list Tool deployments: " + text)]


def test_list_deployments_passes_none_and_refuses_a_list_subclass(castrel, user):
    class Deployments(list):
        pass

    async def run(answer):
        return await castrel.list_tool_deployments(current_user=user,
                                                   tool_service=tool_service(list_tool_deployments=answer))

    assert asyncio.run(run(None)) is None
    with pytest.raises(fastapi.HTTPException) as err:
        asyncio.run(run(Deployments()))
    assert err.value.detail == "Failed to list deployments: Expected list, got Deployments"


@pytest.mark.parametrize("spelling", [str(ID), ID_UPPER, ID.hex, "{%s}" % ID_UPPER, f"urn:uuid:{ID}"],
                         ids=["canonical", "upper", "hex", "braces", "urn"])
@pytest.mark.parametrize("method", ["GET", "DELETE"])
def test_unknown_deployment_is_404_in_canonical_form(castrel, user, caplog, method, spelling):
    tools = tool_service(get_tool_deployment=None, stop_tool_deployment=False)
    with client(castrel, user, tools=tools) as c:
        r = c.request(method, f"/tool/deployment/{spelling}")
    assert (r.status_code, r.json()) == (404, {"detail": f"Tool deployment {ID} not found"})
    (_, (passed,), _), = tools.calls
    assert passed == ID and isinstance(passed, uuid.UUID)
    assert logs(caplog) == []


@pytest.mark.parametrize("falsy", [None, False, 0, "", {}])
def test_any_false_result_is_not_found(castrel, user, falsy):
    tools = tool_service(get_tool_deployment=falsy, stop_tool_deployment=falsy)
    with client(castrel, user, tools=tools) as c:
        assert c.get(f"/tool/deployment/{ID}").status_code == 404
        assert c.delete(f"/tool/deployment/{ID}").status_code == 404


def test_get_deployment_errors_are_not_handled(castrel, user, caplog):
    with client(castrel, user, tools=tool_service(get_tool_deployment=RuntimeError("db locked"))) as c:
        r = c.get(f"/tool/deployment/{ID}")
    assert (r.status_code, r.text) == (500, "Internal Server Error") and logs(caplog) == []
    with client(castrel, user, tools=tool_service(get_tool_deployment=http_error(403, "no"))) as c:
        assert c.get(f"/tool/deployment/{ID}").json() == {"detail": "no"}


def test_stop_answers_a_message_and_logs_the_user(castrel, user, caplog):
    with client(castrel, user, tools=tool_service(stop_tool_deployment="yes")) as c:
        r = c.delete(f"/tool/deployment/{ID_UPPER}")
    assert (r.status_code, r.json()) == (200, {"message": f"Tool deployment {ID} stopped successfully"})
    assert logs(caplog) == [("INFO", f"User alice stopped tool deployment {ID}")]


@pytest.mark.parametrize("error, text", [
    (RuntimeError("container stuck"), "container stuck"),
    (http_error(404, "gone"), "404: gone"),
], ids=["runtime", "http-404-of-the-service"])
def test_stop_failures_become_500(castrel, user, caplog, error, text):
    with client(castrel, user, tools=tool_service(stop_tool_deployment=error)) as c:
        r = c.delete(f"/tool/deployment/{ID}")
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to stop deployment: " + text})
    assert logs(caplog) == [("ERROR", "Failed to stop tool deployment: " + text)]


def test_a_stop_result_without_a_truth_value_is_a_failure(castrel, user, caplog):
    class Unsure:
        def __bool__(self):
            raise ValueError("cannot tell")

    with client(castrel, user, tools=tool_service(stop_tool_deployment=Unsure())) as c:
        r = c.delete(f"/tool/deployment/{ID}")
    assert r.json() == {"detail": "Failed to stop deployment: cannot tell"}
    assert logs(caplog) == [("ERROR", "Failed to stop tool deployment: cannot tell")]


def test_a_failing_log_after_the_stop_is_a_500(castrel, user, caplog):
    class Odd:
        id = ID

        @property
        def username(self):
            raise LookupError("no name")

    with client(castrel, Odd(), tools=tool_service(stop_tool_deployment=True)) as c:
        r = c.delete(f"/tool/deployment/{ID}")
    assert r.json() == {"detail": "Failed to stop deployment: no name"}
    assert logs(caplog) == [("ERROR", "Failed to stop tool deployment: no name")]


def test_discover(castrel, user, caplog):
    from brindlex.serving.orchel.tool.schemas.tool import ToolDiscovery, ToolServerInfo

    found = ToolDiscovery(servers=[ToolServerInfo(deployment_id=ID, name="s", status="RECORDED",
                                                  capabilities=["search"])], total=1)
    with client(castrel, user, tools=tool_service(discover_tool_servers=found)) as c:
        assert c.get("/tool/discover").json() == found.model_dump(mode="json")
    with client(castrel, user, tools=tool_service(discover_tool_servers=http_error(502, "x"))) as c:
        r = c.get("/tool/discover")
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to discover servers: 502: x"})
    assert logs(caplog) == [("ERROR", "Failed to discover tool servers: 502: x")]


def test_health_answers_the_services_record_unchanged(castrel, user, caplog):
    from brindlex.serving.orchel.tool.schemas.tool import ToolHealthCheck

    health = ToolHealthCheck(deployment_id=ID, healthy=False, status="unreachable", error="refused",
                             checked_at="2025-01-02T03:04:05Z")
    tools = tool_service(check_tool_health=health)
    with client(castrel, user, tools=tools) as c:
        assert c.get(f"/tool/deployment/{ID_UPPER}/health").json() == health.model_dump(mode="json")
    assert tools.calls == [("check_tool_health", (ID,), {})]
    with client(castrel, user, tools=tool_service(check_tool_health=OSError("probe broke"))) as c:
        r = c.get(f"/tool/deployment/{ID}/health")
    assert (r.status_code, r.json()) == (500, {"detail": "Failed to check health: probe broke"})
    assert logs(caplog) == [("ERROR", "Failed to check tool health: probe broke")]


@pytest.mark.parametrize("files, error, message, name", [
    pytest.param({}, "ModuleNotFoundError", "No module named 'brindlex.serving.orchel.tool.tool_service'",
                 "brindlex.serving.orchel.tool.tool_service", id="tool-service-missing"),
    pytest.param({"tool_service.py": '"""Without the service."""\n'}, "ImportError",
                 "cannot import name 'ToolService' from 'brindlex.serving.orchel.tool.tool_service' "
                 "({root}/brindlex.serving.orchel.tool/tool_service.py)",
                 "brindlex.serving.orchel.tool.tool_service", id="service-class-missing"),
])
def test_import_fails_as_a_python_module_would(import_failure, files, error, message, name):
    got = import_failure("brindlex.serving.orchel.tool.castrel", {"brindlex.serving.orchel.tool": files})
    assert got == {"type": error, "message": message, "name": name, "chained": None, "loaded": False}
