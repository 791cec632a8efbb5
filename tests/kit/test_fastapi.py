"""A native coroutine endpoint served by the real FastAPI."""
import asyncio
import functools
import logging

import _kitprobe as probe
import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route


@pytest.fixture
def client():
    app = FastAPI()
    app.add_api_route("/items/{item_id}", probe.create_item, methods=["POST"])
    with TestClient(app) as c:
        yield c


def test_endpoint_is_awaited_with_body_path_and_dependency(client, monkeypatch):
    seen = []

    async def store(item_id, item, user):
        seen.append((item_id, item, user))
        return item.model_copy(update={"count": item_id})

    monkeypatch.setattr(probe, "store", store)
    r = client.post("/items/7", json={"name": "lamp", "tags": ["a"]})
    assert r.status_code == 200
    assert r.json() == {"name": "lamp", "tags": ["a"], "child": None, "count": 7}
    (item_id, item, user), = seen
    assert (item_id, type(item), user) == (7, probe.Item, "alice")


def test_validation_errors_come_from_the_framework(client):
    r = client.post("/items/seven", json={"name": "lamp"})
    assert r.status_code == 422
    assert {e["loc"][0] for e in r.json()["detail"]} == {"path"}


def test_error_during_await_reaches_the_catch_all(client, monkeypatch, caplog):
    async def store(item_id, item, user):
        raise RuntimeError("disk full")

    monkeypatch.setattr(probe, "store", store)
    with caplog.at_level(logging.ERROR, logger="_kitprobe"):
        r = client.post("/items/1", json={"name": "lamp"})
    assert (r.status_code, r.json()) == (500, {"detail": "disk full"})
    assert [rec.getMessage() for rec in caplog.records] == ["Failed to store item: disk full"]


def test_openapi_shows_parameters_and_description():
    app = FastAPI()
    app.add_api_route("/items/{item_id}", probe.create_item, methods=["POST"])
    op = app.openapi()["paths"]["/items/{item_id}"]["post"]
    assert op["description"] == "Create an item in the store."
    assert op["summary"] == "Create Item"
    (param,) = op["parameters"]
    assert (param["name"], param["in"], param["description"]) == ("item_id", "path", "The item's id")
    assert param["schema"]["type"] == "integer"
    assert op["requestBody"]["content"]["application/json"]["schema"] == {"$ref": "#/components/schemas/Item"}
    assert op["responses"]["200"]["content"]["application/json"]["schema"] == {"$ref": "#/components/schemas/Item"}


def test_plain_wrapper_of_a_native_coroutine_function_is_a_plain_endpoint():
    @functools.wraps(probe.echo)
    def endpoint(request):  # runs the coroutine to its end itself, in the threadpool
        return PlainTextResponse(str(asyncio.run(probe.echo("hello"))))

    with TestClient(Starlette(routes=[Route("/", endpoint)])) as client:
        r = client.get("/")
    assert (r.status_code, r.text) == (200, "hello")
