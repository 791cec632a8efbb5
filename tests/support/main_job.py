"""main_job.py: `python -m brindlex.server` started on a free loopback port, for smoke tests, and
its installation laid out for tests that drive its application in-process."""
import collections
import contextlib
import http.server
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import httpx

from support.processes import popen, scaled


def _read_lines(stream, lines):
    for line in iter(stream.readline, ""):
        lines.put(line)


def wait_for_line(proc, lines, output, text, timeout):
    """The first line from the queue `lines` (kept in `output`) that holds `text`; fails with
    what `proc` wrote when it ends first or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=0.5)
        except queue.Empty:
            assert proc.poll() is None, f"exited ({proc.returncode}):\n" + "".join(output)
            continue
        output.append(line)
        if text in line:
            return line
    raise AssertionError(f"no {text!r} in {timeout:.0f} s:\n" + "".join(output))


@contextlib.contextmanager
def main_job(root, env_extra=None):
    """`python -m brindlex.server` on a free port under `root`: a client signed in as "admin"
    (its requests without the header show what a stranger gets; its server_output() is what the
    job has written so far), then a clean stop."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUNBUFFERED="1")
    for key in ("BRINDLEX_REMOTE_INDEX_URL", "BRINDLEX_DATABASE_URL", "BRINDLEX_USERS",
                "BRINDLEX_RUNTIME_CONFIG_DB"):
        env.pop(key, None)
    env.update(env_extra or {})
    proc = popen([sys.executable, "-m", "brindlex.server", "--port", "0", "--root", str(root)], "the main job",
                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=_read_lines, args=(proc.stdout, lines), daemon=True)
    reader.start()
    output = []
    try:
        url = wait_for_line(proc, lines, output, "listening on", scaled(120))
        url = url.split("listening on ")[1].split()[0]
        assert url.startswith("http://127.0.0.1:"), "".join(output)

        def server_output():
            """What the job has written so far."""
            while True:
                try:
                    output.append(lines.get_nowait())
                except queue.Empty:
                    return "".join(output)

        # The job says "listening on" once it serves: no waiting for it beyond that line.
        with httpx.Client(base_url=url, timeout=scaled(30)) as c:
            c.server_output = server_output
            assert c.get("/deployments").status_code == 401
            r = c.post("/auth/token", json={"username": "admin", "password": "admin"})
            c.headers["Authorization"] = "Bearer " + r.json()["access_token"]
            yield c
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=scaled(20))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # The pipe ends once the job and whatever it started are gone; the reader then stops.
        reader.join(10)
        if not reader.is_alive():
            proc.stdout.close()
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


class IndexServer:
    """A remote template index on 127.0.0.1 whose paths behave as careless or hostile indexes do:
    /index.json answers the document; /gate.json waits for `gate` (after setting `entered`);
    /drip.json sends a byte now and then; /silent.json never answers; /huge.json declares more than
    any limit; /endless.json streams without a length; /incomplete.json ends early; /away.json
    redirects to another host and /here.json to /index.json on this one. `hits` counts the requests
    per path."""

    def __init__(self, document):
        self.body = json.dumps(document).encode()
        self.stop, self.gate, self.entered = threading.Event(), threading.Event(), threading.Event()
        self.hits = collections.Counter()
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, headers=(), body=b""):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def do_GET(self):  # noqa: N802 - the handler's protocol names it so
                path, port = self.path.split("?")[0], self.server.server_address[1]
                index.hits[path] += 1
                try:
                    if path == "/gate.json":
                        index.entered.set()
                        index.gate.wait(60)
                    if path in ("/index.json", "/gate.json"):
                        self.send(200, [("Content-Length", str(len(index.body)))], index.body)
                    elif path == "/drip.json":
                        self.send(200, [("Content-Length", str(len(index.body)))])
                        for byte in index.body:
                            if index.stop.wait(0.05):
                                break
                            self.wfile.write(bytes([byte]))
                            self.wfile.flush()
                    elif path == "/silent.json":
                        index.stop.wait(60)
                    elif path == "/huge.json":
                        self.send(200, [("Content-Length", str(300 * 1024 * 1024))], b"{" + b" " * 65536)
                    elif path == "/endless.json":
                        self.send(200)
                        while not index.stop.is_set():
                            self.wfile.write(b" " * 65536)
                    elif path == "/incomplete.json":
                        self.send(200, [("Content-Length", "1000")], b'{"apps": [')
                    elif path == "/away.json":
                        self.send(302, [("Location", f"http://localhost:{port}/index.json")])
                    elif path == "/here.json":
                        self.send(302, [("Location", "/index.json")])
                    else:
                        self.send(404)
                except OSError:  # the client gave up, as it should
                    pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def url(self, path="/index.json"):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.stop.set()
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()
