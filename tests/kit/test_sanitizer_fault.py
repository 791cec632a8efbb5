"""Deliberate faults in the probe module: the sanitizer run (tools/sanitized) must fail on each,
also when the fault happens in a child interpreter. Skipped unless BRINDLEX_SANITIZER_FAULT=1.
A normal build does not notice them: these tests pass there."""
import os
import subprocess
import sys

import _kitprobe as probe
import pytest

pytestmark = pytest.mark.skipif(os.environ.get("BRINDLEX_SANITIZER_FAULT") != "1",
                                reason="a deliberate fault; BRINDLEX_SANITIZER_FAULT=1 runs it")


def test_signed_overflow_in_a_child_interpreter():
    # The child aborts on the report and its exit status is not looked at:
    # only its log file tells tools/sanitized.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-c", "import _kitprobe; _kitprobe.fault_signed_overflow(2**31 - 1, 1)"],
                   env=env, capture_output=True, timeout=120)


def test_heap_overflow_in_this_interpreter():
    probe.fault_heap_overflow(16)
