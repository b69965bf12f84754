"""One state over MPI ranks (option "mgpu" of vorn) against the same kernels
on one process: each rank runs every kernel twice, split over the ranks and
whole on target vorn, with the same seed, and reports how far apart they
are; every rank must report the same results."""
import json
import pathlib
import textwrap

import pytest

from conftest import CUDAQ_MINOR
from mpi_runner import requires_mpi, run_ranks

E2E = pathlib.Path(__file__).resolve().parent

# Split from 6 qubits on: the kernels below have 8 to 11, so every state is
# split, with room for 2 and 4 ranks.
SPLIT = {"VORN_SPLIT_QUBITS": "6"}

SCRIPT = textwrap.dedent(
    """
    import json, random, sys
    sys.path.insert(0, {e2e!r})
    import cudaq
    import numpy as np
    from cudaq import spin
    cudaq.mpi.initialize()
    from kernels import make_kernel
    from test_programs import random_body

    def on(option, f):
        if option:
            cudaq.set_target("vorn", option=option)
        else:
            cudaq.set_target("vorn")
        cudaq.set_random_seed(17)
        return f()

    report = {{"rank": cudaq.mpi.rank(), "simulator": on("mgpu", lambda: cudaq.get_target().simulator)}}
    worst_state = worst_observe = 0.0
    same_counts = []
    for seed in range(6):
        rng = random.Random(7000 + seed)
        n = 8 + seed % 4
        body = random_body(rng, n, with_measurement=False)
        sampled, unitary = make_kernel(body), make_kernel(body.replace("\\nmz(q)", ""))
        ham = spin.x(0) * spin.z(n - 1) + 0.5 * spin.y(n - 2) * spin.y(1) - spin.z(n - 1) + 0.25 * spin.x(n - 1)
        got = {{}}
        for option in ("mgpu", None):
            got[option] = on(option, lambda: (
                np.array(cudaq.get_state(unitary)),
                dict(cudaq.sample(sampled, shots_count=3000).items()),
                cudaq.observe(unitary, ham).expectation()))
        worst_state = max(worst_state, float(np.max(np.abs(got["mgpu"][0] - got[None][0]))))
        same_counts.append(got["mgpu"][1] == got[None][1])
        worst_observe = max(worst_observe, abs(got["mgpu"][2] - got[None][2]))
        report.setdefault("counts", []).append(sorted(got["mgpu"][1].items()))
    report.update(worst_state=worst_state, same_counts=same_counts, worst_observe=worst_observe)

    @cudaq.kernel
    def branching() -> int:
        q = cudaq.qvector(10)
        h(q[0])
        for i in range(9):
            x.ctrl(q[i], q[i + 1])
        ry(0.4, q[9])
        r = 0
        if mz(q[9]):
            x(q[3])
            r += 1
        reset(q[0])
        h(q[0])
        if mz(q[0]):
            r += 2
        if mz(q[3]):
            r += 4
        return r

    # exp_pauli, and a kernel that starts from a given state.
    start = np.random.default_rng(3).normal(size=2 ** 9) + 1j * np.random.default_rng(4).normal(size=2 ** 9)
    start /= np.linalg.norm(start)
    from_state = make_kernel("q = cudaq.qvector(initial)\\nexp_pauli(0.3, q, 'XYZIIIIZX')\\nx.ctrl(q[8], q[0])",
                             params="initial: cudaq.State")
    finals = {{o: on(o, lambda: np.array(cudaq.get_state(from_state, cudaq.State.from_data(start))))
              for o in ("mgpu", None)}}
    report["worst_from_state"] = float(np.max(np.abs(finals["mgpu"] - finals[None])))

    if hasattr(cudaq, "run"):
        runs = {{o: on(o, lambda: list(cudaq.run(branching, shots_count=300))) for o in ("mgpu", None)}}
        report["runs_equal"] = runs["mgpu"] == runs[None]
        report["runs"] = runs["mgpu"]

    @cudaq.kernel
    def noisy():
        q = cudaq.qvector(9)
        h(q[0])
        for i in range(8):
            x.ctrl(q[i], q[i + 1])
        ry(0.8, q[8])
        x(q[4])

    noise = cudaq.NoiseModel()
    noise.add_all_qubit_channel("h", cudaq.DepolarizationChannel(0.2))
    noise.add_channel("ry", [8], cudaq.AmplitudeDampingChannel(0.3))
    noise.add_all_qubit_channel("x", cudaq.BitFlipChannel(0.05))
    noisy_counts = {{o: on(o, lambda: dict(cudaq.sample(noisy, shots_count=2000, noise_model=noise).items()))
                    for o in ("mgpu", None)}}
    report["noise_equal"] = noisy_counts["mgpu"] == noisy_counts[None]
    print(json.dumps(report))
    cudaq.mpi.finalize()
    """
)


@requires_mpi
@pytest.mark.parametrize("ranks", [2, 4])
def test_a_split_state_gives_what_one_process_gives(tmp_path, ranks):
    outs = run_ranks(tmp_path, SCRIPT.format(e2e=str(E2E)), ranks, env=SPLIT)
    reports = [json.loads(o) for o in outs]
    for r in reports:
        assert r["simulator"] == "VornMPI"
        assert r["worst_state"] < 1e-12, r
        assert all(r["same_counts"]), r
        assert r["worst_observe"] < 1e-12, r
        assert r["noise_equal"], r
        assert r["worst_from_state"] < 1e-12, r
        if CUDAQ_MINOR >= 14:
            assert r["runs_equal"], r
    # Every rank drew the same outcomes.
    for r in reports[1:]:
        assert r["counts"] == reports[0]["counts"]
        assert r.get("runs") == reports[0].get("runs")


REFUSED = textwrap.dedent(
    """
    import cudaq
    if {initialize}:
        cudaq.mpi.initialize()
    cudaq.set_target("vorn", option="mgpu")
    kernel = cudaq.make_kernel()
    kernel.qalloc(3)
    try:
        cudaq.sample(kernel)
        print("ran")
    except Exception as e:
        print("refused:", e)
    if {initialize}:
        cudaq.mpi.finalize()
    """
)


@requires_mpi
@pytest.mark.parametrize("ranks, initialize, says", [
    (3, True, "power-of-two number of MPI ranks"),
    (1, False, "call cudaq.mpi.initialize() first"),
])
def test_what_cannot_be_split_is_refused_on_every_rank(tmp_path, ranks, initialize, says):
    outs = run_ranks(tmp_path, REFUSED.format(initialize=initialize), ranks, timeout=120)
    for out in outs:
        assert out.startswith("refused:") and says in out, outs


# Rank 1 lowers its address-space limit so that only it cannot hold its
# slice of 26 qubits (512 MiB): both ranks must refuse, with the same text,
# and both run the next kernel.
ONE_RANK_SHORT = textwrap.dedent(
    """
    import resource
    import cudaq
    cudaq.mpi.initialize()
    cudaq.set_target("vorn", option="mgpu")
    if cudaq.mpi.rank() == 1:
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
    big = cudaq.make_kernel()
    big.qalloc(26)
    try:
        cudaq.sample(big, shots_count=10)
        print("ran")
    except Exception as e:
        print("refused:", e)
    small = cudaq.make_kernel()
    q = small.qalloc(8)
    small.x(q[7])
    print(dict(cudaq.sample(small, shots_count=10).items()))
    cudaq.mpi.finalize()
    """
)


@requires_mpi
def test_an_allocation_one_rank_cannot_make_is_refused_on_all(tmp_path):
    outs = run_ranks(tmp_path, ONE_RANK_SHORT, 2, env=SPLIT, timeout=120)
    lines = [o.splitlines() for o in outs]
    assert lines[0][0].startswith("refused:") and lines[0][0] == lines[1][0], outs
    assert all(l[1] == "{'00000001': 10}" for l in lines), outs
