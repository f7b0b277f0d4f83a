"""Host memory kept once freed, as CuPy's memory pool keeps device memory, for figures taken on the stand-ins.

CuPy hands out device memory from a pool that keeps what a freed array held, so a frame's temporary arrays
cost no allocation once the first frame has run. The CuPy stand-in's arrays are host memory from glibc's
malloc, which maps every large block afresh and unmaps it when it is freed: each new array then pays a page
fault for every 4 KB it touches, a cost that a GPU run does not have and that varies from run to run. Told to
map no blocks of their own and to give nothing back, malloc reuses freed memory as the pool does.
"""

from __future__ import annotations

import ctypes
import sys

# glibc's mallopt parameters.
_M_TRIM_THRESHOLD = -1
_M_MMAP_MAX = -4
_KEEP_ALL = 2**31 - 1


def keep_freed_host_memory() -> bool:
    """Whether malloc now keeps freed memory for reuse (glibc on Linux only; elsewhere nothing changes)."""
    if not sys.platform.startswith("linux"):
        return False
    mallopt = getattr(ctypes.CDLL(None), "mallopt", None)
    if mallopt is None:
        return False
    return bool(mallopt(_M_MMAP_MAX, 0)) and bool(mallopt(_M_TRIM_THRESHOLD, _KEEP_ALL))
