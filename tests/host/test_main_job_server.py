"""test_main_job_server.py: the main job's server keeps its limits under slow and numerous clients."""
import asyncio
import concurrent.futures
import logging
import socket
import time
import types

import httpx
import pytest

from brindlex import server
from support.main_job import IndexServer, main_job


def closed_by_server(sock):
    """Whether the server ends the connection (within a generous wait) without answering."""
    sock.settimeout(60)
    try:
        return sock.recv(1024) == b""
    except ConnectionResetError:
        return True


def served(url, headers=None):
    """A new client's answer to GET /deployments, once the requests still under way are done (it answers
    503 while it serves all it may)."""
    with httpx.Client(base_url=url, headers=headers, timeout=30) as client:
        for _ in range(600):
            r = client.get("/deployments")
            if r.status_code != 503:
                return r
            time.sleep(0.05)
    return r


def test_the_server_keeps_its_limits_against_hostile_clients(tmp_path):
    index = IndexServer(server.SAMPLE_REMOTE_INDEX)
    env = {"BRINDLEX_MAX_CONNECTIONS": "8", "BRINDLEX_HEADER_TIMEOUT": "1", "BRINDLEX_MAX_CONCURRENCY": "2",
           "BRINDLEX_REMOTE_INDEX_URL": index.url("/silent.json"), "BRINDLEX_REMOTE_TIMEOUT": "5",
           "BRINDLEX_WORKER_SHARE": "1", "BRINDLEX_CLIENT_SHARE": "1"}  # one client: the server's limits are its
    try:
        with main_job(tmp_path, env) as job:
            url, signed_in = str(job.base_url), dict(job.headers)
            port = int(url.rsplit(":", 1)[1].rstrip("/"))
            job.close()
            # Half-sent requests: the head never ends. More of them than the server keeps open: the newest
            # take the places of the oldest, and the rest are closed when their time is up.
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

            # Requests received whole count against the limit of those served at once: two that wait on an
            # index that never answers fill it, and a third is answered at once, 503 with Retry-After.
            with concurrent.futures.ThreadPoolExecutor(2) as pool, \
                    httpx.Client(base_url=url, headers=signed_in, timeout=30) as client:
                waiting = [pool.submit(client.get, "/remote/apps?force_refresh=true") for _ in range(2)]
                started = time.monotonic()
                while not index.hits["/silent.json"]:
                    assert time.monotonic() - started < 30, "the index was never asked"
                    time.sleep(0.02)
                time.sleep(0.2)  # the second one reaches the fetch under way
                with httpx.Client(base_url=url, timeout=30) as stranger:
                    r = stranger.get("/openapi.json")
                assert (r.status_code, r.headers["retry-after"]) == (503, "1"), r.text
                assert r.json() == {"detail": "The server is serving all the requests it can; try again shortly"}
                assert [w.result().status_code for w in waiting] == [500, 500]
            assert index.hits["/silent.json"] == 1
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
            # Nor by speaking from another of this machine's loopback addresses: they are one client.
            with httpx.Client(base_url=url, timeout=30,
                              transport=httpx.HTTPTransport(local_address="127.0.0.7")) as other:
                assert other.post("/auth/token", json={"username": "admin", "password": "admin"}).status_code == 429
            output = job.server_output()
    finally:
        index.close()
    # What the server closed is logged a line for the first of a kind, then a count every few seconds.
    closed = [line for line in output.splitlines() if "Closed" in line]
    assert 2 <= len(closed) <= 4, output
    assert any("to make room" in line for line in closed), output
    assert "no complete request within 1 seconds" in output
    assert "Refused connection" not in output and "Traceback" not in output


def test_an_answer_left_unread_is_let_go(monkeypatch, caplog):
    """A connection whose writing stays paused (its client reads nothing) is closed after send_timeout; one
    that resumes in time is kept."""
    import uvicorn
    from uvicorn.server import ServerState

    monkeypatch.setenv("BRINDLEX_SEND_TIMEOUT", "0.2")
    caplog.set_level(logging.WARNING, logger="brindlex.server")
    protocol = server.limited_http_protocol()

    async def main():
        config = uvicorn.Config(server.create_app(), http=protocol, log_level="warning")
        config.load()
        state, made = ServerState(), []

        def make():
            made.append(protocol(config=config, server_state=state, app_state={}))
            return made[-1]

        listening = await asyncio.get_running_loop().create_server(make, "127.0.0.1", 0)
        port = listening.sockets[0].getsockname()[1]
        try:
            unread, unread_writer = await asyncio.open_connection("127.0.0.1", port)
            read, writer = await asyncio.open_connection("127.0.0.1", port)
            while len(made) < 2:
                await asyncio.sleep(0.01)
            for connection in made:
                connection.pause_writing()  # what the transport does once its buffer is full
            made[1].resume_writing()
            try:
                assert await asyncio.wait_for(unread.read(), 10) == b""
            except ConnectionResetError:
                pass
            await asyncio.sleep(0.4)
            assert not made[1].transport.is_closing()
            writer.close()
            unread_writer.close()
        finally:
            listening.close()

    asyncio.run(main())
    [record] = [r for r in caplog.records if r.name == "brindlex.server"]
    assert record.getMessage().endswith(": its answer went unread for 0.2 seconds")


@pytest.mark.parametrize("piece, every, working", [
    (110, 0.1, True),  # 1.1 KB a second in small pieces, as a dripping body or an answer read along
    (1100, 1.0, True),  # the same in one piece a second
    (100, 0.33, False),  # 0.3 KB a second: a byte now and then, not a working rate
], ids=["1.1-KB-small-pieces", "1.1-KB-one-piece", "0.3-KB"])
def test_a_steady_rate_counts_as_working_however_it_comes(piece, every, working):
    """Whether a connection makes progress at a working rate (which keeps it from being closed to make room
    while an idle one can go), looked at between pieces at any moment once the rate is steady."""
    protocol = server.limited_http_protocol()
    connection = types.SimpleNamespace(connected=-10.0, window=-10.0, window_bytes=0, before_bytes=0, since=0.0)
    seen = set()
    for n in range(int(10 / every)):
        protocol._progress(connection, n * every, piece)
        if n * every > 3:
            seen.update(protocol._working(connection, n * every + every * k / 4) for k in (1, 2, 3))
    assert seen == {working}
    # Once it stops, it is idle within two seconds.
    assert not protocol._working(connection, n * every + 2.01)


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
