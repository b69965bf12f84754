"""The peer benchmark (scripts/bench-peers) hands every simulator the same
circuit, each built with its own API: at 6 qubits each one's final state must
match a plain matrix-vector application of the shared gate list. The peers
need the benchmark's environment (.bench-venv) and are skipped without it."""
import math
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))

import circuits  # noqa: E402

N = 6
CASES = [
    {"kind": "layered", "n": N, "depth": 5, "shots": 1},
    {"kind": "qft", "n": N, "shots": 1},
    {"kind": "ghz", "n": N, "shots": 1},
    {"kind": "gate", "n": N, "shots": 1, "gate": "h", "qubits": [4]},
    {"kind": "gate", "n": N, "shots": 1, "gate": "rx", "qubits": [1], "copies": 3},
]


def matrix(name, t):
    """Two-qubit matrices act on (first, second) with the first as the high bit."""
    if name in ("rx", "ry", "rz"):
        c, s = math.cos(t / 2), math.sin(t / 2)
        return {"rx": np.array([[c, -1j * s], [-1j * s, c]]), "ry": np.array([[c, -s], [s, c]]),
                "rz": np.diag([c - 1j * s, c + 1j * s])}[name]
    if name == "cp":
        return np.diag([1, 1, 1, np.exp(1j * t)])
    return {
        "h": np.array([[1, 1], [1, -1]]) / math.sqrt(2),
        "x": np.array([[0, 1], [1, 0]]),
        "cx": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
        "cz": np.diag([1, 1, 1, -1]),
        "swap": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
    }[name]


def reference_state(case):
    n = case["n"]
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    for name, qs, t in circuits.ops(case):
        # Axis k of the reshaped state is bit n-1-k of the index.
        psi = psi.reshape([2] * n)
        axes = [n - 1 - q for q in qs]
        m = matrix(name, t).reshape([2] * (2 * len(qs)))
        psi = np.moveaxis(np.tensordot(m, psi, axes=(list(range(len(qs), 2 * len(qs))), axes)),
                          list(range(len(qs))), axes)
    return psi.reshape(-1)


def check(sim, states, tol):
    for case, state in zip(CASES, states):
        want = reference_state(case)
        err = np.max(np.abs(np.asarray(state) - want))
        assert err < tol, f"{sim}: {case}: max amplitude error {err:.2e}"


def test_reference_is_the_textbook_circuit():
    # GHZ and a one-qubit X pin the reference's bit order and matrices.
    ghz = reference_state(CASES[2])
    assert np.allclose(ghz[[0, -1]], [1 / math.sqrt(2)] * 2) and np.isclose(np.sum(np.abs(ghz)**2), 1)
    x0 = reference_state({"kind": "gate", "n": 3, "gate": "rx", "qubits": [0]})
    assert abs(x0[1]) > 0.3 and np.allclose(x0[[2, 4]], 0)


def test_cudaq_kernels_build_the_same_circuits():
    # The kernels are the same whatever the target; qpp-cpu hands out its state.
    from sim_cudaq import CudaqSim
    sim = CudaqSim("qpp-cpu", 1)
    check("qpp-cpu", [sim.state(c) for c in CASES], 1e-10)


@pytest.mark.parametrize("sim,tol", [("qsim", 1e-5), ("qulacs", 1e-10), ("aer", 1e-10)])
def test_peers_build_the_same_circuits(sim, tol):
    if not os.path.exists(os.path.join(ROOT, ".bench-venv", "bin", "python")):
        pytest.skip("no .bench-venv (scripts/bench-peers creates it)")
    from bench import WorkerProc
    w = WorkerProc(sim, 1)
    try:
        states = [np.array([complex(*a) for a in w.ask(op="state", case=c)["state"]]) for c in CASES]
    finally:
        w.close()
    check(sim, states, tol)
