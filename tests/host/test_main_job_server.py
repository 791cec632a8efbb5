"""test_main_job_server.py: the main job's server keeps its limits under slow and numerous clients."""
import asyncio
import logging
import socket
import time

import httpx

from brindlex import server
from support.main_job import main_job


def closed_by_server(sock):
    """Whether the server ends the connection (within a generous wait) without answering."""
    sock.settimeout(60)
    try:
        return sock.recv(1024) == b""
    except ConnectionResetError:
        return True


def served(url, headers=None):
    """A new client's answer to GET /deployments, once the server has let go of the connections
    closed before (it answers 503 while it still counts them)."""
    with httpx.Client(base_url=url, headers=headers, timeout=30) as client:
        for _ in range(600):
            r = client.get("/deployments")
            if r.status_code != 503:
                return r
            time.sleep(0.05)
    return r


def held(port, count):
    """`count` connections, each answered 200 and kept alive (tried again while the server still counts
    connections closed before)."""
    for _ in range(600):
        socks = []
        for _ in range(count):
            socks.append(socket.create_connection(("127.0.0.1", port)))
            socks[-1].sendall(b"GET /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n")
            if socks[-1].recv(12) != b"HTTP/1.1 200":
                break
        else:
            return socks
        for s in socks:
            s.close()
        time.sleep(0.05)
    raise AssertionError("the server never freed its connections")


def test_the_server_keeps_its_limits_against_hostile_clients(tmp_path):
    env = {"BRINDLEX_MAX_CONNECTIONS": "8", "BRINDLEX_HEADER_TIMEOUT": "1", "BRINDLEX_MAX_CONCURRENCY": "4"}
    with main_job(tmp_path, env) as job:
        url, signed_in = str(job.base_url), dict(job.headers)
        port = int(url.rsplit(":", 1)[1].rstrip("/"))
        job.close()  # its kept-alive connection would count below
        # Half-sent requests: the head never ends.
        socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
        try:
            for s in socks:
                s.sendall(b"GET /deployments HTTP/1.1\r\nHost: x\r\n")
            assert all(closed_by_server(s) for s in socks)
        finally:
            for s in socks:
                s.close()
        # The server is free again for a new client.
        assert served(url, signed_in).status_code == 200

        # Beyond the concurrency limit (kept-alive connections count), a request answers 503.
        busy = held(port, 3)
        try:
            with httpx.Client(base_url=url, timeout=30) as client:
                assert client.get("/openapi.json").status_code == 503
        finally:
            for s in busy:
                s.close()
        assert served(url, signed_in).status_code == 200

        # A body declared too large is refused before anything reads it, signed in or not.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"POST /app_templates HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 52428800\r\n\r\n{\"name\": ")
            s.settimeout(30)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        assert answer.startswith(b"HTTP/1.1 413 "), answer
        assert answer.endswith(b'{"detail":"Request body larger than 1048576 bytes"}'), answer

        # A client cannot name itself anew to slip the per-client limit on failed sign-ins.
        with httpx.Client(base_url=url, timeout=30) as client:
            for n in range(20):
                r = client.post("/auth/token", json={"username": f"guess{n}", "password": "pw"},
                                headers={"X-Forwarded-For": f"10.0.0.{n}"})
                assert r.status_code == 401
            assert client.post("/auth/token", json={"username": "admin", "password": "admin"},
                               headers={"X-Forwarded-For": "10.0.1.1"}).status_code == 429
        output = job.server_output()
    refused = [line for line in output.splitlines() if "Refused connection from 127.0.0.1:" in line]
    assert 12 <= len(refused) <= 20, output
    assert "connections are open" in refused[0]
    assert "no complete request within 1 seconds" in output
    assert "Traceback" not in output


def test_running_out_of_file_handles_is_one_line(caplog):
    caplog.set_level(logging.WARNING, logger="brindlex.server")
    loop = asyncio.new_event_loop()
    try:
        server._loop_exception(loop, {"message": "socket.accept() out of system resource",
                                      "exception": OSError(24, "Too many open files")})
    finally:
        loop.close()
    [record] = [r for r in caplog.records if r.name == "brindlex.server"]
    assert record.getMessage() == "socket.accept() out of system resource: [Errno 24] Too many open files"
    assert record.exc_info is None
