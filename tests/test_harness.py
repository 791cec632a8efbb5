"""test_harness.py: the tests' own waiting and clean-up (support.processes): deadlines that CI can
lengthen, and servers that end with the test process that started them, also when it is killed."""
import os
import signal
import subprocess
import sys
import time

import pytest

from support import processes
from support.processes import scaled

SLEEPER = [sys.executable, "-c", "import time; time.sleep(600)"]


def gone(pid):
    """Whether `pid` has ended (a zombie counts: it runs no more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(*pids):
    deadline = time.monotonic() + scaled(30)
    while not all(gone(p) for p in pids):
        assert time.monotonic() < deadline, f"still running: {[p for p in pids if not gone(p)]}"
        time.sleep(0.05)


@pytest.mark.parametrize("value, expected", [(None, 10), ("3", 30), ("1.5", 15), ("0.5", 10), ("x", 10),
                                             ("inf", 10), ("", 10)])
def test_deadlines_scale_with_the_setting(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("BRINDLEX_TEST_TIMEOUT_SCALE", raising=False)
    else:
        monkeypatch.setenv("BRINDLEX_TEST_TIMEOUT_SCALE", value)
    assert scaled(10) == expected


STARTER = """
import sys, time
from support.processes import popen
child = popen(SLEEPER, "a sleeper")
print(child.pid, flush=True)
time.sleep(600)
"""


def test_a_server_ends_when_its_test_process_is_killed(tmp_path, monkeypatch):
    monkeypatch.setenv(processes.PIDS_DIR, str(tmp_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    starter = subprocess.Popen([sys.executable, "-c", f"SLEEPER = {SLEEPER!r}\n" + STARTER], env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        child = int(starter.stdout.readline())
        assert not gone(child) and os.listdir(tmp_path) == [str(child)]
        starter.kill()
        wait_gone(child)
    finally:
        starter.kill()
        starter.wait()
        starter.stdout.close()


def test_the_sweep_ends_what_was_left_and_only_that(tmp_path, monkeypatch):
    monkeypatch.setenv(processes.PIDS_DIR, str(tmp_path))
    # A server in a session of its own, with a process of its own, as uvicorn's workers or the hub's proxy.
    leader = processes.popen([sys.executable, "-c", "import subprocess, sys, time\n"
                              f"subprocess.Popen({SLEEPER!r}); print('up', flush=True); time.sleep(600)"],
                             "a server", start_new_session=True, stdout=subprocess.PIPE, text=True)
    ended = processes.popen(SLEEPER, "a server that stopped")
    try:
        assert leader.stdout.readline() == "up\n"
        members = [int(p) for p in os.listdir("/proc") if p.isdigit() and p != str(leader.pid)
                   and os.path.exists(f"/proc/{p}") and _group(int(p)) == leader.pid]
        assert members
        ended.kill()
        ended.wait()
        assert processes.sweep(str(tmp_path)) == [f"a server (pid {leader.pid})"]
        assert leader.wait(scaled(30)) == -signal.SIGKILL
        wait_gone(*members)
        assert os.listdir(tmp_path) == []
    finally:
        leader.kill()
        leader.wait()
        leader.stdout.close()


def _group(pid):
    try:
        return os.getpgid(pid)
    except OSError:
        return None
