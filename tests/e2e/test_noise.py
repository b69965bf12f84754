"""Noisy sampling and observe on each Vorn target against density-matrix-cpu,
which evolves the exact mixed state: every channel kind of the host's noise
model, attached to gates, to all qubits, to measurements and applied in a
kernel."""
import math

import cudaq
import numpy as np
import pytest
from scipy import stats

import noise_kernels as nk
from conftest import ALPHA, CUDAQ_MINOR, assert_matches_distribution, assert_same_distribution, use_target

SHOTS = 4000
# The noise data reaches the single-precision builds in the host's double
# layout: run it there too.
ALSO_FP32 = True


def dm_probabilities(kernel, noise, *args):
    """Born probabilities by bit string (qubit 0 first) of the exact noisy state."""
    cudaq.set_target("density-matrix-cpu")
    cudaq.set_noise(noise)
    try:
        rho = np.array(cudaq.get_state(kernel, *args))
    finally:
        cudaq.unset_noise()
    n = int(round(math.log2(rho.shape[0])))
    return {"".join("1" if (i >> q) & 1 else "0" for q in range(n)): float(rho[i, i].real)
            for i in range(rho.shape[0]) if rho[i, i].real > 1e-14}


def noisy_counts(target, kernel, noise, *args, shots=SHOTS):
    use_target(target)
    return dict(cudaq.sample(kernel, *args, shots_count=shots, noise_model=noise).items())


def model(*entries):
    m = cudaq.NoiseModel()
    for kind, *rest in entries:
        getattr(m, kind)(*rest)
    return m


CHANNELS = {
    "depolarizing": (nk.layers, lambda: model(("add_all_qubit_channel", "h", cudaq.DepolarizationChannel(0.3)),
                                              ("add_all_qubit_channel", "x", cudaq.DepolarizationChannel(0.1)))),
    # Most shots draw no error and share the noiseless trajectory's state.
    "low-depolarizing": (nk.layers, lambda: model(("add_all_qubit_channel", "h", cudaq.DepolarizationChannel(0.02)),
                                                  ("add_all_qubit_channel", "x", cudaq.DepolarizationChannel(0.01)))),
    "bit-flip": (nk.layers, lambda: model(("add_channel", "x", [1], cudaq.BitFlipChannel(0.2)))),
    "phase-flip": (nk.phase_visible, lambda: model(("add_all_qubit_channel", "s", cudaq.PhaseFlipChannel(0.3)),
                                                   ("add_channel", "t", [1], cudaq.PhaseFlipChannel(0.1)))),
    "amplitude-damping": (nk.layers, lambda: model(("add_channel", "ry", [2], cudaq.AmplitudeDampingChannel(0.4)),
                                                   ("add_channel", "x", [2], cudaq.AmplitudeDampingChannel(0.3)))),
    "phase-damping": (nk.phase_visible, lambda: model(("add_all_qubit_channel", "s", cudaq.PhaseDamping(0.5)),
                                                      ("add_all_qubit_channel", "t", cudaq.PhaseDamping(0.7)))),
    "pauli1": (nk.layers, lambda: model(("add_all_qubit_channel", "x", cudaq.Pauli1([0.1, 0.05, 0.2])))),
    "xyz-errors": (nk.phase_visible, lambda: model(("add_channel", "s", [0], cudaq.XError(0.2)),
                                                   ("add_channel", "t", [1], cudaq.YError(0.3)),
                                                   ("add_channel", "h", [0], cudaq.ZError(0.1)))),
    "pauli2-on-cx": (nk.two_qubit, lambda: model(("add_channel", "x", [0, 1],
                                                  cudaq.Pauli2([0.005 * i for i in range(1, 16)])))),
    "depolarization2": (nk.layers, lambda: model(("add_all_qubit_channel", "x", cudaq.Depolarization2(0.3), 1))),
    "custom-two-qubit-mixture": (nk.two_qubit, lambda: model(("add_channel", "x", [0, 1], nk.asymmetric_two_qubit()))),
    "custom-two-qubit-kraus": (nk.two_qubit, lambda: model(("add_channel", "x", [2, 0], nk.damping_on_first(0.6)))),
    "custom-one-qubit-kraus": (nk.layers, lambda: model(("add_channel", "ry", [2], nk.damping_on_first(0.5, 1)))),
    "custom-three-qubit-kraus": (nk.toffoli, lambda: model(("add_channel", "x", [0, 1, 2],
                                                            nk.damping_on_first(0.5, 3)))),
}


@pytest.mark.parametrize("name", list(CHANNELS))
def test_noisy_sampling_matches_the_exact_mixed_state(target, name):
    kernel, make = CHANNELS[name]
    noise = make()
    assert_matches_distribution(noisy_counts(target, kernel, noise), dm_probabilities(kernel, noise))


def test_a_wrong_kraus_choice_shows(target):
    # Full damping after x: only |0> can remain.
    noise = model(("add_all_qubit_channel", "x", cudaq.AmplitudeDampingChannel(1.0)))
    assert noisy_counts(target, nk.damped_one, noise, shots=500) == {"0": 500}


def test_readout_noise_on_mz(target):
    noise = model(("add_channel", "mz", [0], cudaq.BitFlipChannel(0.25)))
    assert_matches_distribution(noisy_counts(target, nk.measured, noise), {"10": 0.75, "00": 0.25})


def test_apply_noise_in_a_kernel(target):
    noise = cudaq.NoiseModel()  # apply_noise needs a noise model to be set
    p = 0.2
    counts = noisy_counts(target, nk.noise_in_kernel, noise, p)
    assert_matches_distribution(counts, dm_probabilities(nk.noise_in_kernel, noise, p))


def hoeffding_bound(trajectories, terms):
    # Each term's estimate is a mean of values in [-1, 1]: with probability
    # at least 1 - ALPHA all terms are within this of their expectation.
    return terms * math.sqrt(2.0 * math.log(2.0 * terms / ALPHA) / trajectories)


def test_noisy_observe_matches_the_exact_mixed_state(target):
    noise, _ = CHANNELS["amplitude-damping"][1](), None
    noise.add_all_qubit_channel("h", cudaq.DepolarizationChannel(0.2))
    ham = cudaq.spin.z(0) * cudaq.spin.z(1) + cudaq.spin.z(2) - cudaq.spin.x(0)
    values = dm_pauli_values(nk.layers, noise, [("ZZI", None), ("IIZ", None), ("XII", None)])
    exact = values["ZZI"] + values["IIZ"] - values["XII"]
    use_target(target)
    noiseless = cudaq.observe(nk.layers, ham).expectation()
    assert abs(noiseless - exact) > 0.3  # the noise is visible
    trajectories = 4000
    got = cudaq.observe(nk.layers, ham, noise_model=noise, num_trajectories=trajectories).expectation()
    assert abs(got - exact) < hoeffding_bound(trajectories, 3)
    with_shots = cudaq.observe(nk.layers, ham, noise_model=noise, shots_count=trajectories).expectation()
    assert abs(with_shots - exact) < hoeffding_bound(trajectories, 3)


PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def pauli_words(n, count, seed):
    """`count` distinct non-identity Pauli words on n qubits (letter q on
    qubit q), each with its spin operator."""
    rng = np.random.default_rng(seed)
    make = {"X": cudaq.spin.x, "Y": cudaq.spin.y, "Z": cudaq.spin.z}
    words = []
    for w in rng.choice(4 ** n - 1, count, replace=False) + 1:
        word = "".join("IXYZ"[(w >> (2 * q)) & 3] for q in range(n))
        op = None
        for q, letter in enumerate(word):
            if letter != "I":
                op = make[letter](q) if op is None else op * make[letter](q)
        words.append((word, op))
    return words


def dm_pauli_values(kernel, noise, words):
    """tr(rho P) of each word on the exact noisy state: the kernel's channels
    only (the host's observe on density-matrix-cpu also fires them on the
    gates that change basis for a term, and keeps that noise for the next)."""
    cudaq.set_target("density-matrix-cpu")
    cudaq.set_noise(noise)
    try:
        # The host hands the matrix over transposed: on a noiseless kernel,
        # tr(rho P) for a word with one Y has the sign opposite to <psi|P|psi>
        # from qpp-cpu's state, and tr(rho^T P) agrees.
        rho = np.array(cudaq.get_state(kernel)).T
    finally:
        cudaq.unset_noise()
    values = {}
    for word, _ in words:
        m = np.eye(1)
        for letter in reversed(word):  # qubit 0 is the low bit of the index
            m = np.kron(m, PAULI[letter])
        values[word] = float(np.real(np.trace(rho @ m)))
    return values


# A hundred terms from one set of trajectories: each term's estimate is a
# mean of trajectories' (or shots') values in [-1, 1], checked against
# tr(rho P) to within Hoeffding's bound for all terms at once. Depolarizing
# noise on h would show on every X term if it fired on the basis changes; a
# term read from another term's value would show too.
@pytest.mark.parametrize("shots", [0, 2000])
def test_noisy_observe_of_many_terms_matches_the_exact_mixed_state(target, shots):
    noise = model(("add_all_qubit_channel", "h", cudaq.DepolarizationChannel(0.3)),
                  ("add_channel", "ry", [1], cudaq.AmplitudeDampingChannel(0.4)),
                  ("add_all_qubit_channel", "rx", cudaq.BitFlipChannel(0.2)))
    words = pauli_words(4, 100, seed=28)
    exact = dm_pauli_values(nk.spread, noise, words)
    assert sum(abs(v) > 0.1 for v in exact.values()) >= 5  # terms the noise shrinks but leaves visible
    rng = np.random.default_rng(29)
    coefficients = rng.uniform(-1, 1, len(words))
    ham = 0.5 * cudaq.spin.i(0)
    for c, (_, op) in zip(coefficients, words):
        ham += float(c) * op
    use_target(target)
    n = shots or 10000
    asked = {"shots_count": shots} if shots else {"num_trajectories": n}
    result = cudaq.observe(nk.spread, ham, noise_model=noise, **asked)
    bound = hoeffding_bound(n, len(words)) / len(words)
    for word, op in words:
        assert abs(result.expectation(op) - exact[word]) < bound, word
        if shots:
            counts = result.counts(op)
            assert sum(counts.count(bits) for bits in counts) == shots, word
    want = 0.5 + sum(c * exact[w] for c, (w, _) in zip(coefficients, words))
    assert abs(result.expectation() - want) < bound * float(np.sum(np.abs(coefficients)))


def test_refused_requests_are_errors_not_results(target):
    use_target(target)
    # A general channel wider than the engines weigh by reduced state.
    wide = nk.kraus(*[np.kron(np.kron(np.kron(a, nk.I2), nk.I2), nk.I2) for a in
                      (np.diag([1.0, np.sqrt(0.5)]), np.array([[0, np.sqrt(0.5)], [0, 0]]))])
    noise = model(("add_all_qubit_channel", "x", wide, 3))
    with pytest.raises((RuntimeError, ValueError), match="at most 3 qubits"):
        cudaq.sample(nk.wide, noise_model=noise)
    # The simulator is usable afterwards.
    assert dict(cudaq.sample(nk.damped_one, shots_count=10).items()) == {"1": 10}


def test_run_and_mid_circuit_measurement_take_the_noise(target):
    noise = model(("add_all_qubit_channel", "x", cudaq.BitFlipChannel(0.3)))
    use_target(target)
    ones = sum(cudaq.run(nk.returns_measurement, shots_count=SHOTS, noise_model=noise))
    # Binomial(SHOTS, 0.7): two-sided test at ALPHA.
    assert stats.binomtest(ones, SHOTS, 0.7).pvalue > ALPHA
    if CUDAQ_MINOR >= 14:
        return
    cudaq.set_target("density-matrix-cpu")
    exact = dict(cudaq.sample(nk.branches_on_measurement, shots_count=SHOTS, noise_model=noise).items())
    assert_same_distribution(noisy_counts(target, nk.branches_on_measurement, noise), exact)


@pytest.mark.skipif(CUDAQ_MINOR < 14, reason="cudaq.ptsbe, the host's own trajectory sampling, comes with 0.14")
def test_the_hosts_own_trajectory_sampling_runs_on_vorn(target):
    kernel, make_noise = CHANNELS["pauli1"]
    noise = make_noise()
    probs = dm_probabilities(kernel, noise)
    use_target(target)
    counts = dict(cudaq.ptsbe.sample(kernel, noise_model=noise, shots_count=SHOTS).items())
    assert_matches_distribution(counts, probs)


@cudaq.kernel
def flips_then_cx():
    q = cudaq.qvector(3)
    x(q[0])
    x(q[1])
    x(q[2])
    x.ctrl(q[0], q[1])
    mz(q)


@pytest.mark.skipif(CUDAQ_MINOR < 14, reason="cudaq.ptsbe, the host's own trajectory sampling, comes with 0.14")
def test_each_presampled_trajectory_gets_its_own_outcome(target):
    # Vorn takes the host's batch itself. With bit flips alone every
    # trajectory has one outcome, fixed by the flips it chose: q0 = 1 ^ f0,
    # q1 = f1 ^ f0 (after the CX), q2 = 1 ^ f2.
    noise = model(("add_all_qubit_channel", "x", cudaq.BitFlipChannel(0.3)))
    use_target(target)
    result = cudaq.ptsbe.sample(flips_then_cx, noise_model=noise, shots_count=2000, return_execution_data=True)
    data = result.ptsbe_execution_data
    assert len(data.trajectories) == 8
    for trajectory in data.trajectories:
        flips = {}
        for selection in trajectory.kraus_selections:
            assert data.instructions[selection.circuit_location].name == "bit_flip_channel"
            flips[selection.qubits[0]] = selection.kraus_operator_index
        want = f"{1 ^ flips[0]}{flips[1] ^ flips[0]}{1 ^ flips[2]}"
        assert dict(trajectory.measurement_counts.items()) == {want: trajectory.num_shots}
    assert sum(count for _, count in result.items()) == 2000
