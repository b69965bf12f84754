"""option="fp32" of targets vorn and vorn-gpu: the same simulator on complex
floats, checked against the double-precision CPU plug-in. Each runs when
--targets names its target (vorn-gpu on the device emulation)."""
import math
import random
import subprocess
import sys

import pathlib

import cudaq
import numpy as np
import pytest

import dynamic_kernels as dk
from conftest import assert_matches_distribution, exact_probabilities
from kernels import make_kernel
from test_programs import random_body

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "emulation"))
import vornemu  # noqa: E402

# Float amplitudes carry about 6e-8 relative rounding per operation; a few
# hundred gates stay far inside this (of a state of norm 1).
FLOAT_TOL = 1e-5


@pytest.fixture(params=["vorn", "vorn-gpu"])
def fp32(request):
    if request.param not in request.config.getoption("targets").split(","):
        pytest.skip(f"needs --targets with {request.param}")
    cudaq.set_target(request.param, option="fp32")
    yield request.param
    cudaq.reset_target()


def state_of(kernel, *args):
    return np.array(cudaq.get_state(kernel, *args), dtype=complex)


def on_vorn(fn):
    previous = cudaq.get_target()
    cudaq.set_target("vorn")
    try:
        return fn()
    finally:
        cudaq.set_target(previous.name, option="fp32")


def test_fp32_selects_single_precision(fp32):
    target = cudaq.get_target()
    assert target.name == fp32
    # The host reads the library name's dash as an underscore.
    assert target.simulator == {"vorn": "Vorn_fp32", "vorn-gpu": "VornGPU_fp32"}[fp32]
    assert target.get_precision() == cudaq.SimulationPrecision.fp32
    ghz = make_kernel("q = cudaq.qvector(3)\nh(q[0])\nx.ctrl(q[0], q[1])\nx.ctrl(q[1], q[2])")
    state = cudaq.get_state(ghz)
    assert np.array(state).dtype == np.complex64
    np.testing.assert_allclose(np.array(state), [2**-0.5, 0, 0, 0, 0, 0, 0, 2**-0.5], atol=1e-7)


@pytest.mark.parametrize("option, amplitude_bytes", [("fp64", 16), ("fp32", 8)])
def test_a_float_state_takes_half_the_device_memory(request, option, amplitude_bytes):
    if "vorn-gpu" not in request.config.getoption("targets").split(","):
        pytest.skip("needs --targets with vorn-gpu")
    cudaq.set_target("vorn-gpu", option=option)
    try:
        emu = vornemu.Emulation()
        kernel = make_kernel("q = cudaq.qvector(12)\nh(q)\nmz(q)")
        emu.reset()
        base = emu.counters()["live_bytes"]
        state = cudaq.get_state(kernel)
        # The host's copy of the amplitudes holds the state's device buffer.
        assert emu.counters()["peak_bytes"] - base >= amplitude_bytes << 12
        assert emu.counters()["peak_bytes"] - base < (amplitude_bytes << 12) * 5 // 4, "nothing else as large"
        del state
    finally:
        cudaq.reset_target()


@pytest.mark.parametrize("seed", range(6))
def test_fp32_states_match_double_within_float_rounding(fp32, seed):
    rng = random.Random(500 + seed)
    body = random_body(rng, 2 + seed, with_measurement=False).replace("\nmz(q)", "")
    kernel = make_kernel(body)
    single = state_of(kernel)
    double = on_vorn(lambda: state_of(kernel))
    np.testing.assert_allclose(single, double, atol=FLOAT_TOL)


# From 12 qubits on the CPU plug-in fuses gates into products, and above 16
# it applies them chunk by chunk: layers of random gates there, deep enough
# that every product width occurs.
@pytest.mark.parametrize("n, seed", [(12, 0), (14, 1), (18, 2)])
def test_fp32_fused_circuits_match_double(fp32, n, seed):
    rng = random.Random(900 + seed)
    lines = [f"q = cudaq.qvector({n})"]
    for layer in range(12):
        for i in range(n):
            lines.append(f"{rng.choice(['rx', 'ry', 'rz'])}({rng.uniform(-math.pi, math.pi):.6f}, q[{i}])")
        for i in range(layer % 2, n - 1, 2):
            lines.append(f"{rng.choice(['x', 'z'])}.ctrl(q[{i}], q[{i + 1}])")
        lines.append(f"h(q[{rng.randrange(n)}])")
        lines.append(f"swap(q[{rng.randrange(n // 2)}], q[{n // 2 + rng.randrange(n // 2)}])")
    kernel = make_kernel("\n".join(lines))
    single = state_of(kernel)
    double = on_vorn(lambda: state_of(kernel))
    assert np.max(np.abs(single - double)) < FLOAT_TOL
    expectation = cudaq.observe(kernel, cudaq.spin.z(0) * cudaq.spin.x(n - 1) + 0.5 * cudaq.spin.y(1)).expectation()
    assert abs(expectation - on_vorn(lambda: cudaq.observe(
        kernel, cudaq.spin.z(0) * cudaq.spin.x(n - 1) + 0.5 * cudaq.spin.y(1)).expectation())) < 1e-4


def test_fp32_starts_from_a_state_of_either_precision(fp32):
    prep = make_kernel("q = cudaq.qvector(3)\nh(q[0])\nx.ctrl(q[0], q[1])\nry(0.3, q[2])")
    cont = make_kernel("q = cudaq.qvector(s)\nh(q[2])\nrx(0.7, q[1])", "s: cudaq.State")
    single = cudaq.get_state(prep)
    double = on_vorn(lambda: cudaq.get_state(prep))
    want = on_vorn(lambda: state_of(cont, double))
    for start in (single, double):
        np.testing.assert_allclose(state_of(cont, start), want, atol=FLOAT_TOL)


def test_fp32_samples_follow_the_exact_distribution(fp32):
    body = random_body(random.Random(77), 5, with_measurement=False)
    counts = dict(cudaq.sample(make_kernel(body), shots_count=20000).items())
    probs = on_vorn(lambda: exact_probabilities(make_kernel(body.replace("\nmz(q)", ""))))
    assert_matches_distribution(counts, probs)


def test_fp32_observe_and_reset(fp32):
    spin = cudaq.spin
    hamiltonian = 5.907 - 2.1433 * spin.x(0) * spin.x(1) - 2.1433 * spin.y(0) * spin.y(1) + 0.21829 * spin.z(0) - \
        6.125 * spin.z(1)
    ansatz = make_kernel("q = cudaq.qvector(2)\nx(q[0])\nry(theta, q[1])\nx.ctrl(q[1], q[0])", "theta: float")
    single = cudaq.observe(ansatz, hamiltonian, 0.59).expectation()
    double = on_vorn(lambda: cudaq.observe(ansatz, hamiltonian, 0.59).expectation())
    assert abs(single - double) < 1e-4
    # A measurement, a reset of the measured qubit, then its Bell partner:
    # both records agree on every shot.
    counts = dict(cudaq.sample(dk.entangled_measure_reset, shots_count=2000, explicit_measurements=True).items())
    assert set(counts) == {"00", "11"}, counts


@pytest.mark.parametrize("option, says", [("mgpu", "not supported"), ("fp16", "Unknown")])
def test_options_other_than_the_precisions_are_refused(request, tmp_path, option, says):
    # The host checks the option against the target file and stops the
    # process before any simulator is loaded.
    if "vorn-gpu" not in request.config.getoption("targets").split(","):
        pytest.skip("needs --targets with vorn-gpu")
    script = tmp_path / "bad_option.py"
    script.write_text(f'import cudaq\ncudaq.set_target("vorn-gpu", option="{option}")\nprint("accepted")\n')
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert "accepted" not in done.stdout
    assert done.returncode != 0
    assert says in done.stderr, done.stderr
