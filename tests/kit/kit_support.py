"""What the kit's tests share: resident memory, and when it can be measured."""
import os
import resource

import pytest

# A sanitizer's quarantine keeps freed memory: resident size says nothing then.
memory_measured = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="freed memory is held by the sanitizer"
)


def rss_kib():
    """Resident memory of this process, in KiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024
