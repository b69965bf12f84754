"""Python access to the device emulation's test controls (see VornEmu.h).

The emulated libraries must be preloaded into the process before the CUDA-Q
host starts, because the host itself opens the real libcudart.so.12 (or .13)
of the wheel by its full path when it is imported:

    LD_PRELOAD="$EMU/libcudart.so.12 $EMU/libcustatevec.so.1" python -m pytest ...

`preload_env(emulation_dir)` gives that environment for a subprocess.
"""

import ctypes
import glob
import os

_FIELDS = [
    "mallocs", "frees", "pool_allocs", "pool_frees", "live_allocations", "live_bytes", "peak_bytes",
    "h2d_copies", "h2d_bytes", "d2h_copies", "d2h_bytes", "d2d_copies", "d2d_bytes", "h2h_copies",
    "memsets", "memset_bytes",
    "streams_created", "streams_destroyed", "live_streams",
    "handles_created", "handles_destroyed", "live_handles",
    "samplers_created", "samplers_destroyed", "live_samplers",
    "custatevec_calls", "cuda_calls",
    "pool_new_blocks", "pool_idle_bytes", "pools_created", "pools_destroyed",
    "syncs", "work_queued", "work_run", "work_faults",
]


class Counters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in _FIELDS]

    def as_dict(self):
        return {name: getattr(self, name) for name in _FIELDS}


def libraries(emulation_dir):
    """The emulated runtime (built as CUDA 12's or 13's) and cuStateVec."""
    cudart = sorted(glob.glob(os.path.join(emulation_dir, "libcudart.so.[0-9]*")))
    if len(cudart) != 1:
        raise RuntimeError(f"expected one emulated libcudart in {emulation_dir}, found {cudart}")
    return [cudart[0], os.path.join(emulation_dir, "libcustatevec.so.1")]


def preload_env(emulation_dir, env=None):
    """A copy of env (default os.environ) that runs a process on the emulation."""
    env = dict(os.environ if env is None else env)
    libs = " ".join(libraries(emulation_dir))
    env["LD_PRELOAD"] = (libs + " " + env.get("LD_PRELOAD", "")).strip()
    env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (emulation_dir, env.get("LD_LIBRARY_PATH")) if p)
    return env


class Emulation:
    """The controls of the emulation loaded in this process."""

    def __init__(self):
        lib = ctypes.CDLL(None)
        if not hasattr(lib, "vornemu_counters"):
            raise RuntimeError("the device emulation is not loaded in this process (LD_PRELOAD it)")
        self._lib = lib
        u64, i64, cint = ctypes.c_uint64, ctypes.c_int64, ctypes.c_int
        self._sig("vornemu_counters_size", ctypes.c_size_t)
        if lib.vornemu_counters_size() != ctypes.sizeof(Counters):
            raise RuntimeError("vornemu.py's Counters layout differs from VornEmu.h")
        self._sig("vornemu_counters", None, ctypes.POINTER(Counters))
        self._sig("vornemu_calls", u64, ctypes.c_char_p)
        self._sig("vornemu_reset", None)
        self._sig("vornemu_fail_malloc_at", None, u64)
        self._sig("vornemu_fail_pool_alloc_at", None, u64)
        self._sig("vornemu_fail_custatevec_call_at", None, u64, cint)
        self._sig("vornemu_fail_call_at", None, ctypes.c_char_p, u64, cint)
        self._sig("vornemu_set_device_memory", None, u64)
        self._sig("vornemu_set_device_count", None, cint)
        self._sig("vornemu_set_driver_version", None, cint)
        self._sig("vornemu_set_memory_pools_supported", None, cint)
        self._sig("vornemu_set_workspace_sizes", None, i64, i64)
        self._sig("vornemu_fail_work_at", None, u64, cint, cint)
        self._sig("vornemu_synchronize", None)

    def _sig(self, name, restype, *argtypes):
        f = getattr(self._lib, name)
        f.restype = restype
        f.argtypes = list(argtypes)

    def counters(self):
        c = Counters()
        self._lib.vornemu_counters(ctypes.byref(c))
        return c.as_dict()

    def calls(self, function):
        return self._lib.vornemu_calls(function.encode())

    def reset(self):
        self._lib.vornemu_reset()

    def fail_malloc_at(self, k):
        self._lib.vornemu_fail_malloc_at(k)

    def fail_pool_alloc_at(self, k):
        self._lib.vornemu_fail_pool_alloc_at(k)

    def fail_custatevec_call_at(self, k, status):
        self._lib.vornemu_fail_custatevec_call_at(k, status)

    def fail_call_at(self, function, k, status):
        self._lib.vornemu_fail_call_at(function.encode(), k, status)

    def fail_work_at(self, k, error, sticky):
        self._lib.vornemu_fail_work_at(k, error, 1 if sticky else 0)

    def synchronize(self):
        self._lib.vornemu_synchronize()

    def set_device_memory(self, nbytes):
        self._lib.vornemu_set_device_memory(nbytes)

    def set_device_count(self, count):
        self._lib.vornemu_set_device_count(count)

    def set_driver_version(self, version):
        self._lib.vornemu_set_driver_version(version)

    def set_memory_pools_supported(self, supported):
        self._lib.vornemu_set_memory_pools_supported(1 if supported else 0)

    def set_workspace_sizes(self, apply_matrix=-1, sampler=-1):
        self._lib.vornemu_set_workspace_sizes(apply_matrix, sampler)
