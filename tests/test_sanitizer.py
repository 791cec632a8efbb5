"""What the sanitizer run (tools/sanitized) relies on: the modules under test are the
instrumented ones, child interpreters keep the runtime so that their reports count, and
clean_env() takes it away from third-party programs."""
import ctypes
import importlib
import pathlib
import subprocess
import sys

import pytest

from support.modules import MODULES

SANITIZED = getattr(ctypes.CDLL(None), "__asan_init", None) is not None
RUNTIME_CHECK = "import ctypes; print(getattr(ctypes.CDLL(None), '__asan_init', None) is not None)"


@pytest.mark.skipif(not SANITIZED, reason="only under the sanitizer runtime")
@pytest.mark.parametrize("name", MODULES + ["_kitprobe", "_offloadprobe"])
def test_the_modules_under_test_are_instrumented(name):
    so = pathlib.Path(importlib.import_module(name).__file__)
    assert b"__asan_report_" in so.read_bytes(), f"{so} is not a sanitizer build"


def test_a_child_interpreter_keeps_the_runtime(python):
    assert python(RUNTIME_CHECK).strip() == str(SANITIZED)


def test_clean_env_takes_the_runtime_away(clean_env):
    env = clean_env({
        "PATH": "/usr/bin",
        "LD_PRELOAD": "/opt/libasan.so.8 /opt/libubsan.so.1 /opt/libother.so",
        "BRINDLEX_SANITIZER_PRELOAD": "/opt/libasan.so.8 /opt/libubsan.so.1",
        "ASAN_OPTIONS": "log_path=/tmp/x", "UBSAN_OPTIONS": "halt_on_error=1",
        "PYTHONMALLOC": "malloc", "BRINDLEX_SANITIZER_LOGS": "/tmp/x",
    })
    assert env == {"PATH": "/usr/bin", "LD_PRELOAD": "/opt/libother.so"}
    # A program started with it runs without the runtime, whatever this process has.
    r = subprocess.run([sys.executable, "-c", RUNTIME_CHECK], env=clean_env(), capture_output=True, text=True,
                       timeout=60)
    assert r.stdout.strip() == "False", r.stderr
