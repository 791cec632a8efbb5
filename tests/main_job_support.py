"""main_job_support.py: `python -m brindlex.server` started on a free loopback port, for smoke tests, and
its installation laid out for tests that drive its application in-process."""
import contextlib
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import httpx


def _read_lines(stream, lines):
    for line in iter(stream.readline, ""):
        lines.put(line)


@contextlib.contextmanager
def main_job(root, env_extra=None):
    """`python -m brindlex.server` on a free port under `root`: a client signed in as "admin"
    (its requests without the header show what a stranger gets), then a clean stop."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUNBUFFERED="1")
    for key in ("BRINDLEX_REMOTE_INDEX_URL", "BRINDLEX_DATABASE_URL", "BRINDLEX_USERS",
                "BRINDLEX_RUNTIME_CONFIG_DB"):
        env.pop(key, None)
    env.update(env_extra or {})
    proc = subprocess.Popen([sys.executable, "-m", "brindlex.server", "--port", "0", "--root", str(root)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=_read_lines, args=(proc.stdout, lines), daemon=True).start()
    output = []
    try:
        url = None
        deadline = time.monotonic() + 60
        while url is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                assert proc.poll() is None, "".join(output)
                continue
            output.append(line)
            if "listening on" in line:
                url = line.split("listening on ")[1].split()[0]
        assert url and url.startswith("http://127.0.0.1:"), "".join(output)
        with httpx.Client(base_url=url, timeout=30) as c:
            for _ in range(100):  # uvicorn may still be starting after the line is out
                try:
                    c.get("/openapi.json")
                    break
                except httpx.TransportError:
                    time.sleep(0.05)
            assert c.get("/deployments").status_code == 401
            r = c.post("/auth/token", json={"username": "admin", "password": "admin"})
            c.headers["Authorization"] = "Bearer " + r.json()["access_token"]
            yield c
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0


def lay_out(folder, monkeypatch, index_url):
    """A fresh installation root, database and remote index under `folder`, as `tools/run` lays them out."""
    from brindlex import server

    root = folder / "root"
    monkeypatch.setenv("BRINDLEX_ROOT", str(root))
    monkeypatch.setenv("BRINDLEX_DATABASE_URL", f"sqlite:///{folder / 'brindlex.db'}")
    monkeypatch.setenv("BRINDLEX_REMOTE_INDEX_URL", index_url)
    for key in ("BRINDLEX_USERS", "BRINDLEX_ADMIN_PASSWORD", "BRINDLEX_SECRET_KEY"):
        monkeypatch.delenv(key, raising=False)
    server.write_sample_catalogue(str(root))
    server.seed_templates()
    return root
