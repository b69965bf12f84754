"""The peer benchmark (scripts/bench-peers) hands every simulator the same
circuit, each built with its own API: at 6 qubits each one's final state must
match a plain matrix-vector application of the shared gate list. With noise,
each one's channels must mean the same: samples of a small noisy circuit
must follow the exact distribution of a plain density-matrix evolution, with
depolarizing noise and with amplitude damping, and noisy expectation values
must agree with the same density matrix. The peers need the benchmark's
environment (.bench-venv) and are skipped without it."""
import itertools
import math
import os
import sys

import cudaq
import numpy as np
import pytest

from conftest import ALPHA, assert_matches_distribution

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))

import circuits  # noqa: E402
import trajectories  # noqa: E402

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


def apply(m, qs, psi, n):
    """Matrix m on qubits qs (the first as its high bit) of the n-qubit psi."""
    # Axis k of the reshaped state is bit n-1-k of the index.
    psi = psi.reshape([2] * n)
    axes = [n - 1 - q for q in qs]
    m = m.reshape([2] * (2 * len(qs)))
    psi = np.moveaxis(np.tensordot(m, psi, axes=(list(range(len(qs), 2 * len(qs))), axes)),
                      list(range(len(qs))), axes)
    return psi.reshape(-1)


def reference_state(case):
    n = case["n"]
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    for name, qs, t in circuits.ops(case):
        psi = apply(matrix(name, t), qs, psi, n)
    return psi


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


# Noise strong enough, and a circuit shallow enough, that the channels show:
# with 20 000 shots a one-qubit error chance of 3/4 p (Aer's parameter left
# unconverted) or CUDA-Q's Depolarization2 in place of the two-qubit channel
# moves the chi-square statistic by about 180, which the test at a false-alarm
# rate of 1e-9 (threshold 74 on 15 degrees of freedom) misses with
# probability below 1e-7.
NOISY = {"kind": "layered", "n": 4, "depth": 2, "shots": 20000, "noise": [0.1, 0.2]}

PAULI = {"i": np.eye(2), "x": np.array([[0, 1], [1, 0]]), "y": np.array([[0, -1j], [1j, 0]]), "z": np.diag([1, -1])}


def reference_density_matrix(case):
    """The gate list with noise as circuits.py means it: after a gate on k
    qubits, each Pauli product but the identity with p / (4^k - 1); after a
    layer, amplitude damping on every qubit."""
    n = case["n"]

    def operator(m, qs):
        return np.stack([apply(m, qs, col, n) for col in np.eye(2**n, dtype=complex)], axis=1)

    rho = np.zeros((2**n, 2**n), dtype=complex)
    rho[0, 0] = 1
    damping = circuits.damping_after(case)
    for i, (name, qs, t) in enumerate(circuits.ops(case)):
        u = operator(matrix(name, t), qs)
        rho = u @ rho @ u.conj().T
        p = circuits.depolarizing(case, qs)
        errors = [operator(np.array(np.kron(*[PAULI[c] for c in w]) if len(w) > 1 else PAULI[w[0]]), qs)
                  for w in itertools.product("ixyz", repeat=len(qs)) if set(w) != {"i"}]
        rho = (1 - p) * rho + p / len(errors) * sum(e @ rho @ e.conj().T for e in errors)
        if i in damping:
            g = damping[i]
            for q in range(n):
                kraus = [operator(np.array([[1, 0], [0, math.sqrt(1 - g)]]), (q,)),
                         operator(np.array([[0, math.sqrt(g)], [0, 0]]), (q,))]
                rho = sum(k @ rho @ k.conj().T for k in kraus)
    return rho


def probabilities(rho):
    """By bit string, qubit 0 first."""
    n = int(round(math.log2(rho.shape[0])))
    return {"".join("1" if (i >> q) & 1 else "0" for q in range(n)): rho[i, i].real for i in range(2**n)}


# Amplitude damping strong enough to show: gamma read as 1 - gamma, as
# sqrt(gamma), or the channel after every gate instead of every layer, or
# drawn with fixed chances in place of the state's weights, each moves the
# distribution far beyond the test's threshold at 20 000 shots.
DAMPED = {"kind": "layered", "n": 4, "depth": 2, "shots": 20000, "damping": 0.3}


def test_noisy_reference_is_the_depolarizing_channel():
    # No noise is the pure state; p = 3/4 and 15/16 depolarize completely.
    psi = reference_state(NOISY)
    assert np.allclose(reference_density_matrix(dict(NOISY, noise=[0, 0])), np.outer(psi, psi.conj()))
    assert np.allclose(reference_density_matrix(dict(NOISY, noise=[3 / 4, 15 / 16])), np.eye(16) / 16)


def test_damping_reference_decays_after_each_layer():
    # gamma = 1 leaves |0…0> after the last layer; only layer ends get the channel.
    rho = reference_density_matrix(dict(DAMPED, damping=1.0))
    assert np.isclose(rho[0, 0].real, 1)
    assert circuits.layer_ends(DAMPED) == {10, 21} and len(circuits.ops(DAMPED)) == 22


@pytest.mark.parametrize("case", [NOISY, DAMPED], ids=["depolarizing", "damping"])
def test_density_matrix_cpu_gets_the_same_channels(case):
    # The host's exact mixed state under the benchmark's noise model.
    from sim_cudaq import CudaqSim, noise_model
    sim = CudaqSim("density-matrix-cpu", 1)
    model = noise_model(cudaq, case)  # the host keeps only a reference to it
    cudaq.set_noise(model)
    try:
        rho = sim.state(case)
    finally:
        cudaq.unset_noise()
    # The host hands the matrix out column by column: it reads as the transpose.
    assert np.max(np.abs(rho.T - reference_density_matrix(case))) < 1e-10


def ask(sim, op, case):
    if sim != "vorn" and not os.path.exists(os.path.join(ROOT, ".bench-venv", "bin", "python")):
        pytest.skip("no .bench-venv (scripts/bench-peers creates it)")
    from bench import WorkerProc
    w = WorkerProc(sim, 1)
    try:
        return w.ask(op=op, case=case)
    finally:
        w.close()


@pytest.mark.parametrize("case", [NOISY, DAMPED], ids=["depolarizing", "damping"])
@pytest.mark.parametrize("sim", ["vorn", "qsim", "qulacs", "aer"])
def test_noisy_samples_follow_the_exact_distribution(sim, case):
    counts = ask(sim, "counts", case)["counts"]
    assert_matches_distribution(counts, probabilities(reference_density_matrix(case)))


def expectation(rho, case):
    """tr(rho H) for the case's operator."""
    n, h = case["n"], 0
    for coef, word in circuits.observable(case):
        letters = dict(word)
        m = np.array([[1]])
        for q in range(n - 1, -1, -1):  # the highest qubit is the leftmost factor
            m = np.kron(m, PAULI[letters.get(q, "i")])
        h = h + coef * m
    return np.trace(rho @ h).real


OBSERVED = {"kind": "layered", "n": N, "depth": 5, "shots": 1, "observe": 100}


@pytest.mark.parametrize("sim,tol", [("vorn", 1e-10), ("qsim", 1e-4), ("aer", 1e-10)])
def test_observe_takes_the_same_operator(sim, tol):
    # Noiseless: the 100-term operator's exact value; a qubit order or a
    # Pauli letter mixed up in a simulator's terms changes it.
    psi = reference_state(OBSERVED)
    want = expectation(np.outer(psi, psi.conj()), OBSERVED)
    assert abs(ask(sim, "expectation", OBSERVED)["value"] - want) < tol


# Each trajectory's value of the one-term operator lies in [-|c|, |c|], so
# by Hoeffding's inequality the mean of T trajectories is off by more than
# |c| sqrt(2 ln(2 / ALPHA) / T) with chance below ALPHA.
NOISY_OBSERVED = dict(NOISY, depth=1, shots=20000, observe=1)


@pytest.mark.parametrize("sim", ["vorn", "qsim", "aer"])
def test_noisy_observe_is_the_mixed_states_value(sim):
    (coef, _), = circuits.observable(NOISY_OBSERVED)
    bound = abs(coef) * math.sqrt(2 * math.log(2 / ALPHA) / NOISY_OBSERVED["shots"])
    want = expectation(reference_density_matrix(NOISY_OBSERVED), NOISY_OBSERVED)
    psi = reference_state(NOISY_OBSERVED)
    # The test tells the noisy value from the noiseless one.
    assert abs(expectation(np.outer(psi, psi.conj()), NOISY_OBSERVED) - want) > 3 * bound
    assert abs(ask(sim, "expectation", NOISY_OBSERVED)["value"] - want) < bound


def test_trajectory_count_shares_prefixes():
    # Sites after ops 0, 1 and 2 of 4. Two shots draw nothing; one parts from
    # them at site 1 and one more from that one at site 2; one parts at site 0.
    choices = np.array([[0, 0, 0], [0, 0, 0], [0, 1, 0], [0, 1, 2], [3, 0, 0]])
    assert trajectories.count(choices, [0, 1, 2], 4) == {"distinct": 4, "noiseless": 2, "runs": 1 + 2 / 4 + 1 / 4 + 3 / 4}


def test_trajectory_draws_have_the_channels_chances():
    # With p1 and p2 swapped, or the identity among the drawn errors, the
    # share of shots without an error moves far outside the binomial test.
    from scipy import stats
    case = {"kind": "layered", "n": 4, "depth": 2, "shots": 1, "noise": [0.05, 0.1]}
    sites = trajectories.sites(case)
    choices = trajectories.draw(case, 20000)
    p0 = math.prod(1 - p for _, _, p in sites)
    assert stats.binomtest(int(np.sum(~choices.any(axis=1))), len(choices), p0).pvalue > ALPHA
    pairs = choices[:, [j for j, (_, k, _) in enumerate(sites) if k == 2]]
    drawn = pairs[pairs > 0]
    assert_matches_distribution({str(v): int(np.sum(drawn == v)) for v in range(1, 16)},
                                {str(v): 1 / 15 for v in range(1, 16)})
