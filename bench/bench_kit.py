"""Calls per second of a native coroutine endpoint against the same endpoint
written as a Python `async def`, each served by a FastAPI app of its own, in one run.

    python bench/bench_kit.py [--batch N] [--pairs P] [--rounds R]

Through FastAPI the two sides take turns in short batches of requests (the side
going first alternating), so that the machine's drift, which is larger than the
difference measured, falls on both alike; the ratio is the median over the pairs.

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


def make_app(endpoint):
    """An app of its own for each side, so that neither pays for matching the other's route."""
    probe.store = store
    app = FastAPI()
    app.add_api_route("/items/{item_id}", endpoint, methods=["POST"])
    return app


def make_client(endpoint):
    transport = httpx.ASGITransport(app=make_app(endpoint))
    return httpx.AsyncClient(transport=transport, base_url="http://bench")


async def rate(client, n):
    return n / await timed(client, n)


async def timed(client, n):
    body = {"name": "lamp", "tags": ["a", "b"]}
    start = time.perf_counter()
    for i in range(n):
        r = await client.post(f"/items/{i}", json=body)
        assert r.status_code == 200, r.text
    return time.perf_counter() - start


async def direct_rate(fn, n):
    item = probe.Item(name="lamp")
    start = time.perf_counter()
    for i in range(n):
        await fn(item, i, "alice")
    return n / (time.perf_counter() - start)


async def main(batch, pairs, rounds):
    async with make_client(probe.create_item) as native_client, make_client(create_item) as python_client:
        await rate(native_client, 200)
        await rate(python_client, 200)
        native_time = python_time = 0.0
        ratios = []
        for k in range(pairs):
            if k % 2:
                p = await timed(python_client, batch)
                n = await timed(native_client, batch)
            else:
                n = await timed(native_client, batch)
                p = await timed(python_client, batch)
            native_time += n
            python_time += p
            ratios.append(p / n)
    n, p = pairs * batch / native_time, pairs * batch / python_time
    fastapi = statistics.median(ratios)
    print(f"through FastAPI: native {n:,.0f} calls/s, python {p:,.0f} calls/s, native/python {fastapi:.3f}")
    await direct_rate(probe.create_item, 10_000)
    await direct_rate(create_item, 10_000)
    direct_native, direct_python = [], []
    for _ in range(rounds):  # interleaved too
        direct_native.append(await direct_rate(probe.create_item, 100_000))
        direct_python.append(await direct_rate(create_item, 100_000))
    dn, dp = statistics.median(direct_native), statistics.median(direct_python)
    print(f"awaited directly: native {dn:,.0f} calls/s, python {dp:,.0f} calls/s, native/python {dn / dp:.3f}")
    print(f"ratio direct {dn / dp:.2f} fastapi {fastapi:.2f}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--batch", type=int, default=50, help="requests a side makes in each turn")
    ap.add_argument("--pairs", type=int, default=200, help="turns each side takes through FastAPI")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of 100,000 direct awaits a side")
    args = ap.parse_args()
    asyncio.run(main(args.batch, args.pairs, args.rounds))
