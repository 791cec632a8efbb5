"""test_main_job_server.py: the main job's server keeps its limits under slow and numerous clients."""
import asyncio
import logging
import socket

import httpx
from main_job_support import main_job

from brindlex import server


def closed_by_server(sock):
    """Whether the server ends the connection (within a generous wait) without answering."""
    sock.settimeout(60)
    try:
        return sock.recv(1024) == b""
    except ConnectionResetError:
        return True


def test_the_server_keeps_its_limits_against_hostile_clients(tmp_path):
    env = {"BRINDLEX_MAX_CONNECTIONS": "8", "BRINDLEX_HEADER_TIMEOUT": "1"}
    with main_job(tmp_path, env) as c:
        port = int(str(c.base_url).rsplit(":", 1)[1].rstrip("/"))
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
        with httpx.Client(base_url=str(c.base_url), headers=c.headers, timeout=30) as fresh:
            assert fresh.get("/deployments").status_code == 200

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
        for n in range(20):
            r = c.post("/auth/token", json={"username": f"guess{n}", "password": "pw"},
                       headers={"X-Forwarded-For": f"10.0.0.{n}"})
            assert r.status_code == 401
        assert c.post("/auth/token", json={"username": "admin", "password": "admin"},
                      headers={"X-Forwarded-For": "10.0.1.1"}).status_code == 429
        output = c.server_output()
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
