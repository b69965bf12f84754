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
# The noise data reaches the single-precision build in the host's double
# layout: run it there too.
ALSO_FP32_GPU = True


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
    cudaq.set_target("density-matrix-cpu")
    exact = cudaq.observe(nk.layers, ham, noise_model=noise).expectation()
    use_target(target)
    noiseless = cudaq.observe(nk.layers, ham).expectation()
    assert abs(noiseless - exact) > 0.3  # the noise is visible
    trajectories = 4000
    got = cudaq.observe(nk.layers, ham, noise_model=noise, num_trajectories=trajectories).expectation()
    assert abs(got - exact) < hoeffding_bound(trajectories, 3)
    with_shots = cudaq.observe(nk.layers, ham, noise_model=noise, shots_count=trajectories).expectation()
    assert abs(with_shots - exact) < hoeffding_bound(trajectories, 3)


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
