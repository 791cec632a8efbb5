"""The route layer (kit/routes.hpp): the route table, the parameter kinds, named arguments and the
catch-all that answers 500."""
import asyncio
import gc
import inspect
import threading
import types
import warnings
import weakref

import _routeprobe as probe
import fastapi
import pytest
from fastapi import HTTPException
from fastapi.testclient import TestClient


def run(coro):
    """Drive a handler that never suspends to its end."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise AssertionError("the handler suspended")


def logged(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "routeprobe"]


# ---- the route table and the parameter kinds -------------------------------------------------------

@pytest.fixture(scope="module")
def client():
    app = fastapi.FastAPI()
    app.include_router(probe.router)
    with TestClient(app) as c:
        yield c


@pytest.mark.parametrize("url, expected", [
    ("/items/3", {"q": None, "user": "alice", "item_id": 3}),
    ("/items/7?q=lamp", {"q": "lamp", "user": "alice", "item_id": 7}),
], ids=["default", "query"])
def test_a_route_reads_its_path_dependency_and_query_by_name(client, url, expected):
    r = client.get(url)
    assert (r.status_code, r.json()) == (200, expected)


def test_a_path_parameter_is_validated_and_described(client):
    assert client.get("/items/lamp").status_code == 422
    (param,) = [p for p in client.get("/openapi.json").json()["paths"]["/items/{item_id}"]["get"]["parameters"]
                if p["name"] == "item_id"]
    assert (param["in"], param["description"], param["schema"]["type"]) == ("path", "The item to show", "integer")


def test_the_route_function_has_the_declared_signature_and_registration():
    sig = inspect.signature(probe.show_item)
    assert list(sig.parameters) == ["item_id", "user", "q"]
    assert isinstance(sig.parameters["item_id"].default, type(fastapi.Path(...)))
    assert sig.parameters["user"].default.dependency is probe.current_user
    assert sig.parameters["q"].default is None
    assert (probe.show_item.__name__, probe.show_item.__doc__) == ("show_item", "Show an item.")
    (route,) = [r for r in probe.router.routes if r.path == "/items/{item_id}"]
    assert (route.methods, route.endpoint, route.response_model) == ({"GET"}, probe.show_item, dict)


# ---- named arguments -----------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: probe.pair(1, 2),
    lambda: probe.pair(1, second=2),
    lambda: probe.pair(second=2, first=1),
], ids=["positional", "mixed", "keywords"])
def test_arguments_are_read_by_name_however_they_are_passed(call):
    assert run(call()) == (1, 2)


@pytest.mark.parametrize("plain", [False, True], ids=["route", "plain-function"])
@pytest.mark.parametrize("declared", [
    ["second", "first"], ["first"], ["first", "second", "third"], ["first", "other"],
], ids=["swapped", "fewer", "more", "renamed"])
def test_a_handler_whose_names_are_not_the_declared_ones_is_refused_at_definition(declared, plain):
    target = types.ModuleType("target")
    target.router = fastapi.APIRouter()
    with pytest.raises(TypeError) as err:
        probe.define_mismatched(target, declared, plain)
    assert str(err.value) == (f"mismatched(): the handler reads the arguments (first, second) "
                              f"but is declared with ({', '.join(declared)})")
    assert not hasattr(target, "mismatched") and target.router.routes == []


@pytest.mark.parametrize("plain, expected, routes", [
    (False, ("a", "b"), 1),
    (True, ("b", "a"), 0),
], ids=["route", "plain-function"])
def test_a_handler_whose_names_are_the_declared_ones_is_defined(plain, expected, routes):
    target = types.ModuleType("target")
    target.router = fastapi.APIRouter()
    probe.define_mismatched(target, ["first", "second"], plain)
    result = target.mismatched(first="a", second="b")
    assert (result if plain else run(result)) == expected
    assert [r.endpoint for r in target.router.routes] == [target.mismatched] * routes


@pytest.mark.parametrize("call", [
    lambda: probe.swap(1, 2), lambda: probe.swap(second=2, first=1),
], ids=["positional", "keywords"])
def test_a_plain_function_reads_its_arguments_by_name(call):
    assert call() == (2, 1)


def test_the_worker_of_a_handler_reads_the_same_names_in_another_thread():
    value, thread = asyncio.run(probe.call_in_thread(lambda: "from the worker"))
    assert value == "from the worker" and thread != threading.get_ident()


def test_the_collector_sees_what_a_handler_coroutine_holds_by_name():
    """A cycle that runs through a named handler's arguments is collected."""
    class Holder:
        pass

    holder = Holder()
    holder.coro = probe.pair(holder, None)
    gone = weakref.ref(holder)
    del holder
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # never awaited
        gc.collect()
    assert gone() is None


# ---- the catch-all -------------------------------------------------------------------------------

def raising(exc, awaited=False):
    """A callable that raises exc; for an awaiting handler, one whose awaitable raises it."""
    async def later():
        raise exc

    def now():
        raise exc

    return later if awaited else now


TEAPOT = HTTPException(status_code=418, detail="teapot")


@pytest.mark.parametrize("handler, exc, detail, log", [
    ("call_guarded", ValueError("bad value"), "bad value", "Call failed: bad value"),
    ("call_guarded", KeyError("k"), "'k'", "Call failed: 'k'"),
    ("call_guarded", TEAPOT, "418: teapot", "Call failed: 418: teapot"),
    ("call_passing", ValueError("bad value"), "bad value", "Call failed: bad value"),
    ("call_detailed", ValueError("bad value"), "Could not call: bad value", "Call failed: bad value"),
    ("call_detailed", TEAPOT, "Could not call: 418: teapot", "Call failed: 418: teapot"),
    ("await_guarded", ValueError("bad value"), "bad value", "Await failed: bad value"),
    ("await_guarded", TEAPOT, "418: teapot", "Await failed: 418: teapot"),
], ids=lambda v: v if isinstance(v, str) and v.isidentifier() else None)
def test_an_exception_is_logged_and_answered_500_with_its_text(caplog, handler, exc, detail, log):
    with pytest.raises(HTTPException) as err:
        run(getattr(probe, handler)(raising(exc, awaited=handler.startswith("await"))))
    assert (err.value.status_code, err.value.detail) == (500, detail)
    assert err.value.__context__ is exc
    assert logged(caplog) == [("ERROR", log)]


@pytest.mark.parametrize("handler, exc", [
    ("call_passing", TEAPOT),
    ("call_guarded", KeyboardInterrupt()),
    ("call_guarded", SystemExit(3)),
    ("call_passing", GeneratorExit()),
    ("call_detailed", asyncio.CancelledError()),
    ("await_guarded", asyncio.CancelledError()),
    ("await_guarded", KeyboardInterrupt()),
    ("try_except_call", KeyboardInterrupt()),
], ids=lambda v: v if isinstance(v, str) else type(v).__name__)
def test_what_passes_the_catch_all_as_itself_unlogged(caplog, handler, exc):
    with pytest.raises(BaseException) as err:
        run(getattr(probe, handler)(raising(exc, awaited=handler.startswith("await"))))
    assert err.value is exc
    assert logged(caplog) == []


@pytest.mark.parametrize("handler", ["call_guarded", "call_passing", "call_detailed", "await_guarded"])
def test_what_the_work_returns_is_the_answer(caplog, handler):
    async def value():
        return "done"

    assert run(getattr(probe, handler)(value if handler.startswith("await") else lambda: "done")) == "done"
    assert logged(caplog) == []


@pytest.mark.parametrize("status", [404, 500])
def test_the_handlers_own_answer_passes_the_catch_all(caplog, status):
    with pytest.raises(HTTPException) as err:
        run(probe.answer_inside(lambda: None, status))
    assert (err.value.status_code, err.value.detail) == (status, "answered by the handler")
    assert logged(caplog) == []


def test_an_error_before_the_own_answer_is_still_answered_500(caplog):
    with pytest.raises(HTTPException) as err:
        run(probe.answer_inside(raising(TEAPOT), 404))
    assert (err.value.status_code, err.value.detail) == (500, "418: teapot")
    assert logged(caplog) == [("ERROR", "Call failed: 418: teapot")]


@pytest.mark.parametrize("fn, expected", [
    (lambda: "fine", "fine"),
    (raising(ValueError("bad value")), ("caught", "bad value")),
    (raising(TEAPOT), ("caught", "418: teapot")),
], ids=["returns", "exception", "http-exception"])
def test_try_except_takes_exceptions_only(fn, expected):
    assert run(probe.try_except_call(fn)) == expected


# An error raised on the C++ side is the Python error it becomes on its way out: pybind11's
# failed cast a RuntimeError, a parameter the handler lacks a KeyError.
CPP_ERRORS = [
    ("cast", "RuntimeError", "Unable to cast Python instance of type <class 'str'> to C++ type"),
    ("key", "KeyError", "'no_such_parameter'"),
    ("runtime", "RuntimeError", "failed in C++"),
]


@pytest.mark.parametrize("kind, error, text", CPP_ERRORS, ids=[k for k, *_ in CPP_ERRORS])
def test_an_error_of_the_cpp_side_is_logged_and_answered_500(caplog, kind, error, text):
    with pytest.raises(HTTPException) as err:
        run(probe.guarded_cpp_error(kind))
    assert (err.value.status_code, type(err.value.__context__).__name__) == (500, error)
    assert err.value.detail.startswith(text)
    assert logged(caplog) == [("ERROR", f"Call failed: {err.value.detail}")]


@pytest.mark.parametrize("kind, error, text", CPP_ERRORS, ids=[k for k, *_ in CPP_ERRORS])
def test_try_except_takes_an_error_of_the_cpp_side(kind, error, text):
    assert run(probe.try_except_cpp_error(kind)) == ("caught", error)
