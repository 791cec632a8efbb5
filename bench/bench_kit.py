"""Calls per second of a native coroutine endpoint against the same endpoint
written as a Python `async def`, both served by one FastAPI app in one run.

    python bench/bench_kit.py [--requests N] [--rounds R]

Needs the kit's probe module (built with BRINDLEX_TEST_MODULES=ON, as the
test command does).
"""
import argparse
import asyncio
import logging
import statistics
import time

import httpx
from fastapi import Depends, FastAPI, HTTPException, Path

import _kitprobe as probe

logger = logging.getLogger("bench")


async def store(item_id, item, user):
    return item


def current_user():
    return "alice"


async def create_item(
    item: probe.Item,
    item_id: int = Path(..., description="The item's id"),
    user: str = Depends(current_user),
) -> probe.Item:
    """Create an item in the store."""
    try:
        stored = await store(item_id, item, user)
    except Exception as exc:
        logger.error("Failed to store item: " + str(exc))
        raise HTTPException(500, str(exc))
    return stored


def make_app():
    probe.store = store
    app = FastAPI()
    app.add_api_route("/native/{item_id}", probe.create_item, methods=["POST"])
    app.add_api_route("/python/{item_id}", create_item, methods=["POST"])
    return app


async def rate(client, path, n):
    body = {"name": "lamp", "tags": ["a", "b"]}
    start = time.perf_counter()
    for i in range(n):
        r = await client.post(f"{path}/{i}", json=body)
        assert r.status_code == 200, r.text
    return n / (time.perf_counter() - start)


async def direct_rate(fn, n):
    item = probe.Item(name="lamp")
    start = time.perf_counter()
    for i in range(n):
        await fn(item, i, "alice")
    return n / (time.perf_counter() - start)


async def main(requests, rounds):
    transport = httpx.ASGITransport(app=make_app())
    async with httpx.AsyncClient(transport=transport, base_url="http://bench") as client:
        await rate(client, "/native", 200)
        await rate(client, "/python", 200)
        native, python = [], []
        for _ in range(rounds):  # interleaved, so drift hits both sides alike
            native.append(await rate(client, "/native", requests))
            python.append(await rate(client, "/python", requests))
    n, p = statistics.median(native), statistics.median(python)
    print(f"through FastAPI: native {n:,.0f} calls/s, python {p:,.0f} calls/s, native/python {n / p:.3f}")
    await direct_rate(probe.create_item, 10_000)
    await direct_rate(create_item, 10_000)
    direct_native, direct_python = [], []
    for _ in range(rounds):  # interleaved too
        direct_native.append(await direct_rate(probe.create_item, 100_000))
        direct_python.append(await direct_rate(create_item, 100_000))
    dn, dp = statistics.median(direct_native), statistics.median(direct_python)
    print(f"awaited directly: native {dn:,.0f} calls/s, python {dp:,.0f} calls/s, native/python {dn / dp:.3f}")
    print(f"ratio direct {dn / dp:.2f} fastapi {n / p:.2f}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    asyncio.run(main(args.requests, args.rounds))
