"""Calls per second of a native coroutine endpoint against the same endpoint
written as a Python `async def`, each served by FastAPI apps of its own, in one run.

    python bench/bench_kit.py [--batch N] [--pairs P] [--rounds R] [--calls C]

Through FastAPI, and awaited directly, the two sides take turns in short batches
(the side going first alternating), so that the machine's drift, which is larger
than the difference measured, falls on both alike; each ratio is the median over
the pairs.

Needs the kit's probe module (built with BRINDLEX_TEST_MODULES=ON, as the
test command does).
"""
import argparse
import asyncio
import contextlib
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
    """Apps of its own for each side, so that neither pays for matching the other's route."""
    probe.store = store
    app = FastAPI()
    app.add_api_route("/items/{item_id}", endpoint, methods=["POST"])
    return app


def make_client(endpoint):
    transport = httpx.ASGITransport(app=make_app(endpoint))
    return httpx.AsyncClient(transport=transport, base_url="http://bench")


async def rate(clients, n):
    return n / await timed(clients, n)


async def timed(clients, n):
    """Times n requests, made to the side's apps in turn."""
    body = {"name": "lamp", "tags": ["a", "b"]}
    start = time.perf_counter()
    for i in range(n):
        r = await clients[i % len(clients)].post(f"/items/{i}", json=body)
        assert r.status_code == 200, r.text
    return time.perf_counter() - start


async def direct_time(fn, n):
    item = probe.Item(name="lamp")
    start = time.perf_counter()
    for i in range(n):
        await fn(item, i, "alice")
    return time.perf_counter() - start


async def take_turns(native, python, turns, per_turn):
    """Times the two sides turn about, the side going first alternating: each
    side's calls per second and the median of the pairs' ratios."""
    native_time = python_time = 0.0
    ratios = []
    for k in range(turns):
        if k % 2:
            p = await python()
            n = await native()
        else:
            n = await native()
            p = await python()
        native_time += n
        python_time += p
        ratios.append(p / n)
    return turns * per_turn / native_time, turns * per_turn / python_time, statistics.median(ratios)


async def main(batch, pairs, rounds, calls):
    # Of two apps serving one Python endpoint, the one made first measures some 0.3%
    # slower (where its objects lie in memory, most likely): each side serves from two
    # apps, made in the order native, python, python, native, its requests taking turns.
    async with contextlib.AsyncExitStack() as stack:
        native_clients, python_clients = [], []
        for clients, endpoint in [
            (native_clients, probe.create_item),
            (python_clients, create_item),
            (python_clients, create_item),
            (native_clients, probe.create_item),
        ]:
            clients.append(await stack.enter_async_context(make_client(endpoint)))
        await rate(native_clients, 200)
        await rate(python_clients, 200)
        n, p, fastapi = await take_turns(
            lambda: timed(native_clients, batch), lambda: timed(python_clients, batch), pairs, batch
        )
    print(f"through FastAPI: native {n:,.0f} calls/s, python {p:,.0f} calls/s, native/python {fastapi:.3f}")
    await direct_time(probe.create_item, 10_000)
    await direct_time(create_item, 10_000)
    n, p, direct = await take_turns(
        lambda: direct_time(probe.create_item, calls), lambda: direct_time(create_item, calls), rounds, calls
    )
    print(f"awaited directly: native {n:,.0f} calls/s, python {p:,.0f} calls/s, native/python {direct:.3f}")
    print(f"ratio direct {direct:.2f} fastapi {fastapi:.2f}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--batch", type=int, default=50, help="requests a side makes in each turn")
    ap.add_argument("--pairs", type=int, default=200, help="turns each side takes through FastAPI")
    ap.add_argument("--rounds", type=int, default=51, help="turns each side takes awaited directly")
    ap.add_argument("--calls", type=int, default=20_000, help="direct awaits a side makes in each turn")
    args = ap.parse_args()
    asyncio.run(main(args.batch, args.pairs, args.rounds, args.calls))
