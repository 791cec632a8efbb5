"""bench_velmora.py: deploy + list through the native handlers against the same handlers in Python.

Both sides build the listing on a worker of the template store (brindlex.serving.workers), off the
request loop. Run with the built tree and the host stand-ins on the path:
    PYTHONPATH=build/dev-NAME/pkg:host .venv/bin/python bench/bench_velmora.py [--rounds N]

Two measurements, both sides interleaved in one run:
  1. one HTTP round trip (POST /deploy_app, then GET /deployments) through FastAPI's
     test client on the SQLite-backed app service stand-in;
  2. the same two handlers awaited directly on an in-memory service, which shows
     the handlers' own cost without the framework and the database.
"""
import argparse
import asyncio
import logging
import os
import statistics
import sys
import tempfile
import time
import uuid
import warnings
from datetime import datetime
from typing import List

tmp = tempfile.mkdtemp(prefix="bench-velmora-")
os.environ["BRINDLEX_ROOT"] = tmp
os.environ["BRINDLEX_DATABASE_URL"] = f"sqlite:///{tmp}/bench.db"

from fastapi import APIRouter, FastAPI, HTTPException  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from fastapi.testclient import TestClient  # noqa: E402

from brindlex.serving.orchel.apps import velmora  # noqa: E402
from brindlex.serving.workers import pool  # noqa: E402
from brindlex.serving.schemas.serving import AppDeployment, CreateAppDeployment  # noqa: E402

logger = logging.getLogger("bench.velmora")
app_service = velmora.app_service


# ---- the same two handlers, written in Python --------------------------------------------------

async def deploy_app(create_app_request: CreateAppDeployment) -> AppDeployment:
    """Deploy a new application."""
    try:
        return await app_service.create_deployment(create_app_request)
    except Exception as e:
        logger.error(f"Failed to deploy app: {str(e)}")
        raise HTTPException(status_code=500, detail=str(e))


async def list_deployments() -> List[AppDeployment]:
    """List all app deployments (built on a worker of the template store, as the native handler does)."""
    def work():
        try:
            deployments = app_service.list_deployments()
            return [d for d in deployments if not d.name.startswith("tool-")]
        except Exception as e:
            logger.error(f"Failed to list deployments: {str(e)}")
            raise HTTPException(status_code=500, detail=str(e))

    return await pool("store").run(work)


python_router = APIRouter()
python_router.post("/deploy_app", response_model=AppDeployment)(deploy_app)
python_router.get("/deployments", response_model=List[AppDeployment])(list_deployments)


def make_client(router):
    app = FastAPI()
    app.include_router(router)
    return TestClient(app)


def forget_deployments(service):
    """Drop every deployment row, untimed, so that each round lists the same amount."""
    from brindlex.serving.models.models import DBAppDeployment, DBAppInstance

    with service._session() as s:
        s.query(DBAppInstance).delete()
        s.query(DBAppDeployment).delete()
        s.commit()


def bench_http(rounds, seed):
    clients = {"native": make_client(velmora.app_router), "python": make_client(python_router)}
    times = {k: [] for k in clients}
    for i in range(rounds + 20):
        for side, client in (clients.items() if i % 2 else reversed(clients.items())):
            for j in range(seed):  # a few others in the list, one of them a tool
                client.post("/deploy_app", json={"name": f"{'tool-' if j == 0 else ''}seed-{j}"})
            start = time.perf_counter_ns()
            r1 = client.post("/deploy_app", json={"name": f"{side}-{i}", "starting_copies": 1})
            r2 = client.get("/deployments")
            elapsed = time.perf_counter_ns() - start
            assert r1.status_code == 200 and r2.status_code == 200 and len(r2.json()) == seed, r2.text
            forget_deployments(app_service)
            if i >= 20:
                times[side].append(elapsed)
    return times


class MemoryAppService:
    def __init__(self, seed):
        now = datetime.now()
        self.records = [AppDeployment(id=uuid.uuid4(), name=("tool-" if j == 0 else "") + f"app-{j}",
                                      requested_at=now, created_at=now) for j in range(seed)]

    async def create_deployment(self, request):
        return self.records[-1]

    def list_deployments(self):
        return self.records


def bench_direct(rounds, seed):
    global app_service
    memory = MemoryAppService(seed)
    saved, velmora.app_service, app_service = app_service, memory, memory
    request = CreateAppDeployment(name="web")
    sides = {"native": (velmora.deploy_app, velmora.list_deployments), "python": (deploy_app, list_deployments)}
    inner = 200
    times = {k: [] for k in sides}

    async def run():
        for i in range(rounds + 20):
            for side, (deploy, listing) in sides.items() if i % 2 else reversed(sides.items()):
                start = time.perf_counter_ns()
                for _ in range(inner):
                    await deploy(request)
                    await listing()
                elapsed = (time.perf_counter_ns() - start) / inner
                if i >= 20:
                    times[side].append(elapsed)

    try:
        asyncio.run(run())
    finally:
        velmora.app_service = app_service = saved
    return times


def report(title, times, unit, scale):
    print(title)
    for side in ("native", "python"):
        t = times[side]
        print(f"  {side:7s} median {statistics.median(t) / scale:9.2f} {unit}   mean {statistics.fmean(t) / scale:9.2f} {unit}")
    ratio = statistics.median(times["native"]) / statistics.median(times["python"])
    print(f"  ratio native/python (median): {ratio:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seed", type=int, default=5, help="deployments in each listing")
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}, {args.rounds} rounds per side, {args.seed} deployments listed")
    report("deploy + list over HTTP (TestClient, SQLite stand-in):",
           bench_http(args.rounds, args.seed), "ms", 1e6)
    report("deploy + list awaited directly (in-memory service):",
           bench_direct(args.rounds, args.seed + 1), "us", 1e3)


if __name__ == "__main__":
    main()
