"""HostMpiComm, the ranks' communication of a split state, on real MPI ranks
through the host's own MPI plug-in, without the engine: a test library
(tests/host/host_mpi_probe.cpp) that each rank loads after importing cudaq.
It is found in VORN_MPI_PROBE, else in build/ as scripts/build leaves it."""
import os
import textwrap
from pathlib import Path

import pytest

from mpi_runner import requires_mpi, run_ranks

PROBE = Path(os.environ.get("VORN_MPI_PROBE") or
             Path(__file__).resolve().parents[2] / "build" / "tests" / "host" / "libvorn_mpi_probe.so")

pytestmark = [requires_mpi, pytest.mark.skipif(not PROBE.exists(), reason=f"no {PROBE} (build vorn_mpi_probe)")]

# Each call prints "<0 or 1> <the probe's report>"; `steps` says when.
SCRIPT = textwrap.dedent(
    """
    import ctypes
    import cudaq

    probe = ctypes.CDLL({probe!r})
    probe.vorn_mpi_probe.argtypes = [ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]

    def call(max_message_bytes):
        out = ctypes.create_string_buffer(4096)
        code = probe.vorn_mpi_probe(max_message_bytes, out, len(out))
        print(code, out.value.decode())

    {steps}
    """
)


def script(steps):
    return SCRIPT.format(probe=str(PROBE), steps=textwrap.dedent(steps).strip())


@pytest.mark.parametrize("ranks", [1, 2, 4])
def test_every_call_carries_the_data_and_every_rank_sums_to_the_same_bits(tmp_path, ranks):
    # At the default message size, then cut into pieces of 24 bytes.
    outs = run_ranks(tmp_path, script("""
        cudaq.mpi.initialize()
        call(0)
        call(24)
        cudaq.mpi.finalize()
    """), ranks)
    lines = [out.splitlines() for out in outs]
    for rank, got in enumerate(lines):
        assert len(got) == 2 and all(line.startswith("0 ok ") for line in got), f"rank {rank}: {got}"
    assert len({line for got in lines for line in got}) == 1, lines


@pytest.mark.parametrize("ranks, steps, message", [
    (3, "cudaq.mpi.initialize()\ncall(0)\ncudaq.mpi.finalize()",
     "power-of-two number of MPI ranks, and this run has 3"),
    (1, "call(0)", "MPI is not initialised: call cudaq.mpi.initialize() first"),
    (2, "cudaq.mpi.initialize()\ncudaq.mpi.finalize()\ncall(0)", "MPI has been finalized"),
], ids=["three-ranks", "not-initialised", "finalized"])
def test_every_rank_refuses_alike_and_none_hangs(tmp_path, ranks, steps, message):
    outs = run_ranks(tmp_path, script(steps), ranks, timeout=120)
    for rank, out in enumerate(outs):
        assert out.startswith("1 ") and message in out, f"rank {rank}: {out}"
