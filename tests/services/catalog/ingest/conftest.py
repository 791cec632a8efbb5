"""conftest.py: an S3 server (moto) on 127.0.0.1, started once per test session, and boto3
clients for it."""
import socket
import subprocess
import sys
import time
import uuid

import pytest

from support.brasque import make_client
from support.processes import free_port, popen, scaled


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


@pytest.fixture(scope="session")
def s3_endpoint(tmp_path_factory, clean_env):
    """URL of a moto S3 server running for this test session (a third-party server: without the
    sanitizer runtime)."""
    log_path = tmp_path_factory.mktemp("moto") / "server.log"
    env = dict(clean_env(), AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing")
    env.pop("MOTO_PORT", None)
    # The port is free when picked but may be taken before the server binds it: retry.
    for _ in range(5):
        port = free_port()
        with open(log_path, "w") as log:
            server = popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)], "moto",
                           stdout=log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + scaled(60)
        while server.poll() is None and time.monotonic() < deadline and not _listening(port):
            time.sleep(0.1)
        if server.poll() is None and _listening(port):
            break
        server.kill()
        server.wait()
    else:
        pytest.fail(f"the S3 server did not start:\n{log_path.read_text()}", pytrace=False)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        try:
            server.wait(timeout=scaled(10))
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@pytest.fixture
def s3(s3_endpoint):
    """A boto3 client of the session's server."""
    return make_client(s3_endpoint)


@pytest.fixture
def bucket(s3):
    """A fresh, empty bucket."""
    name = f"b-{uuid.uuid4().hex[:16]}"
    s3.create_bucket(Bucket=name)
    return name
