"""What the kit's tests share: the memory a process holds."""
import ctypes
import resource


def rss_kib():
    """Memory this process holds, in KiB: resident size, or under ASan
    (tools/sanitized), whose quarantine holds freed memory back on purpose so
    that resident size only grows, what its allocator has live."""
    allocated = getattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes", None)
    if allocated is not None:
        allocated.restype = ctypes.c_size_t
        return allocated() // 1024
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024
