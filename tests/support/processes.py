"""processes.py: how long the tests wait, and the servers they start ended with them.

A test waits for readiness (a socket that answers, a log line); where it must give up at some point,
the deadline is `scaled(seconds)`: BRINDLEX_TEST_TIMEOUT_SCALE (default 1) times as long, for a
loaded or slow machine (tools/test's sanitizer step raises it).

Every server a test starts ends with the test process that started it, also when that process is
killed: a direct child gets the parent-death signal (`popen`, or `as_from_a_shell(args, True)`), and
a server that detaches from its starter (PostgreSQL's pg_ctl) is recorded (`record`) so that the
session's end sweeps what a dead worker left behind (`sweep`, run by the controlling pytest).
"""
import contextlib
import os
import random
import shutil
import signal
import socket
import subprocess
import threading
import time

PIDS_DIR = "BRINDLEX_TEST_PIDS_DIR"


def free_port():
    """A port on 127.0.0.1 that nothing listens on now, for a server that a test starts with its
    port given. Taken below the kernel's range for outgoing connections: a port from that range
    goes back to it, and on a busy machine another connection may take it before the server binds
    it (the server's start is still worth a retry when it finds its port taken)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(50):
        port = random.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scale():
    """BRINDLEX_TEST_TIMEOUT_SCALE as a number (at least 1; 1 when unset or not a number)."""
    try:
        value = float(os.environ.get("BRINDLEX_TEST_TIMEOUT_SCALE") or 1)
    except ValueError:
        return 1.0
    return value if value >= 1 and value != float("inf") else 1.0


def scaled(seconds):
    """`seconds` times the timeout scale: a deadline that CI can raise for a slow machine."""
    return seconds * scale()


_ENV, _SETPRIV = shutil.which("env") or "/usr/bin/env", shutil.which("setpriv")


def as_from_a_shell(args, die_with_parent=False):
    """`args` to start as from a shell: Ctrl-C and Ctrl-\\ reach the program as they would from one
    (a library in the test process may ignore them for a while: glibc's system() does,
    process-wide, while its command runs, and an ignored signal stays ignored across exec), and
    with `die_with_parent` it gets SIGKILL when the thread that started it ends (Linux).

    env(1) and setpriv(1) do it in the child, not a preexec_fn: with one, Python runs its at-fork
    handlers between the fork and the exec, and a lock that another thread of the test process held
    at the fork (the sanitizer runtime's allocator's, which it does not take around a fork) is
    never released there: the child hung before it ran the program, and its starter with it."""
    prefix = [_ENV, "--default-signal=INT,QUIT"]
    if die_with_parent and _SETPRIV:
        prefix += [_SETPRIV, "--pdeathsig", "KILL", "--"]
    return [*prefix, *args]


def popen(args, what=None, **kwargs):
    """subprocess.Popen that ends the child with this process (the parent-death signal), recorded
    for the session's sweep as `what` (default: the program): in a session of its own
    (start_new_session=True) the sweep ends its whole process group, grandchildren included."""
    # The signal comes when the starting thread ends: from another thread than the main one, the
    # sweep alone ends the child.
    on_death = threading.current_thread() is threading.main_thread()
    proc = subprocess.Popen(as_from_a_shell(args, on_death), **kwargs)
    _until_past_the_prefix(proc)
    record(proc.pid, what or os.path.basename(str(args[0])), group=bool(kwargs.get("start_new_session")))
    return proc


def _until_past_the_prefix(proc):
    """Wait until `proc` runs its own program: Popen returns once env(1) runs, and the parent-death
    signal is set only when setpriv(1) has run too (a starter killed before would leave it)."""
    deadline = time.monotonic() + scaled(10)
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                program = f.read().split(b"\0", 1)[0].decode(errors="replace")
        except OSError:
            return
        # Empty while an exec replaces the program.
        if program not in ("", _ENV, _SETPRIV):
            return
        time.sleep(0.001)


def _start_time(pid):
    """The start time of `pid` in clock ticks since boot (/proc), or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _record_path(pid):
    folder = os.environ.get(PIDS_DIR)
    return os.path.join(folder, str(pid)) if folder else None


def record(pid, what, sig=signal.SIGKILL, group=False):
    """Note a server that may outlive its starter, to be ended with `sig` at the session's end
    if it still runs then (`group`: its whole process group, which it leads)."""
    path, started = _record_path(pid), _start_time(pid)
    if path is None or started is None:
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{started} {int(sig)} {int(group)} {what}\n")


def forget(pid):
    path = _record_path(pid)
    if path:
        with contextlib.suppress(OSError):
            os.unlink(path)


def sweep(folder):
    """End every recorded server still running (the same process: its start time matches);
    returns what was ended, as "what (pid N)"."""
    ended = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        try:
            with open(path, encoding="utf-8") as f:
                started, sig, group, what = f.read().strip().split(" ", 3)
            pid = int(name)
        except (OSError, ValueError):
            continue
        if _start_time(pid) == started:
            with contextlib.suppress(OSError):
                if group == "1":
                    os.killpg(pid, int(sig))
                else:
                    os.kill(pid, int(sig))
                ended.append(f"{what} (pid {pid})")
        with contextlib.suppress(OSError):
            os.unlink(path)
    return ended
