"""What only the GPU plug-in does, through the real host on the device
emulation: the "Control for GPU" line, the device work a run costs (from the
emulation's counters), and a machine without a device. Runs when --targets
names vorn-gpu; the emulation is then first on the library path."""
import ctypes
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import cudaq
import numpy as np
import pytest

from conftest import CUDAQ_MINOR, term_count
from kernels import make_kernel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "emulation"))
import vornemu  # noqa: E402

# Before 0.15 the host changes basis and measures term by term itself.
observes_on_device = pytest.mark.skipif(CUDAQ_MINOR < 15, reason="the host hands the whole operator over from 0.15")


@pytest.fixture
def emu(request):
    if "vorn-gpu" not in request.config.getoption("targets").split(","):
        pytest.skip("needs --targets with vorn-gpu")
    cudaq.set_target("vorn-gpu")
    emulation = vornemu.Emulation()
    emulation.reset()
    yield emulation
    emulation.reset()


def delta(before, after):
    return {k: after[k] - before[k] for k in after if after[k] != before[k]}


def flushed_stdout(capfd):
    ctypes.CDLL(None).fflush(None)
    return capfd.readouterr().out


cudaq.register_operation("vorn_gpu_2q", np.array([
    1, 0, 0, 0,
    0, 1, 0, 0,
    0, 0, 0, 1,
    0, 0, 1, 0], dtype=complex))


def test_control_line_per_controlled_two_qubit_application(emu, capfd):
    kernel = make_kernel("q = cudaq.qvector(4)\nx(q[0])\nx.ctrl(q[0], q[1])\n"
                         "vorn_gpu_2q.ctrl(q[0], q[1], q[2])\nswap.ctrl(q[0], q[2], q[3])\nmz(q)")
    flushed_stdout(capfd)
    counts = dict(cudaq.sample(kernel, shots_count=50).items())
    assert counts == {"1101": 50}
    assert flushed_stdout(capfd).count("Control for GPU\n") == 2


def test_sampling_run_keeps_the_amplitudes_on_the_device(emu):
    kernel = make_kernel("q = cudaq.qvector(6)\nh(q[0])\nfor i in range(5):\n    x.ctrl(q[i], q[i + 1])\n"
                         "for i in range(6):\n    rx(0.3, q[i])\nmz(q)")
    cudaq.sample(kernel, shots_count=10)  # the simulator's handle and stream, kept from run to run
    before = emu.counters()
    applies = emu.calls("custatevecApplyMatrix")
    counts = dict(cudaq.sample(kernel, shots_count=1000).items())
    after = emu.counters()
    assert sum(counts.values()) == 1000
    assert after["h2d_copies"] == before["h2d_copies"] and after["d2h_copies"] == before["d2h_copies"]
    assert emu.calls("custatevecApplyMatrix") - applies <= 12  # at most one per gate (products of several)
    # At most the state's buffer once per qubit the host adds, and the
    # sampler's workspace: nothing per gate.
    assert after["mallocs"] - before["mallocs"] <= 6 + 1
    assert after["live_allocations"] == before["live_allocations"], "the state goes with its qubits"
    assert after["live_handles"] == before["live_handles"] and after["live_samplers"] == before["live_samplers"]
    print("sampling run:", delta(before, after))


@cudaq.kernel
def measure_then_branch() -> bool:
    q = cudaq.qvector(2)
    h(q[0])
    b = mz(q[0])
    if b:
        x(q[1])
    return mz(q[1])


@pytest.mark.skipif(not hasattr(cudaq, "run"), reason="cudaq.run is newer than this host")
def test_a_kernel_run_once_per_shot_allocates_once(emu):
    # cudaq.run runs the kernel once per shot. The handle, stream, pool and
    # amplitude buffer are kept from shot to shot: no cudaMalloc / cudaFree
    # (each a device synchronisation) and no new pool memory per shot.
    cudaq.run(measure_then_branch, shots_count=2)  # the simulator's first state
    before = emu.counters()
    created = emu.calls("custatevecCreate")
    results = cudaq.run(measure_then_branch, shots_count=200)
    after = emu.counters()
    assert len(results) == 200 and 0 < sum(results) < 200
    assert emu.calls("custatevecBatchMeasure") >= 400  # a run per shot
    assert emu.calls("custatevecCreate") == created
    assert after["mallocs"] == before["mallocs"] and after["frees"] == before["frees"]
    assert after["pool_new_blocks"] == before["pool_new_blocks"]
    assert after["live_handles"] == before["live_handles"]
    print("200 shots of a measuring kernel:", delta(before, after))


def test_a_target_selection_gives_the_device_back(emu):
    # Kept between runs (handle, stream, pool, buffer), all of it goes when
    # the target is selected again: the host asks for the simulator anew.
    base = emu.counters()
    cudaq.sample(make_kernel("q = cudaq.qvector(3)\nh(q[0])\nmz(q)"), shots_count=10)
    kept = emu.counters()
    assert kept["live_allocations"] - base["live_allocations"] == 1
    assert kept["live_handles"] - base["live_handles"] == 1 and kept["live_streams"] - base["live_streams"] == 1
    cudaq.set_target("vorn-gpu")
    emu.synchronize()
    after = emu.counters()
    for key in ("live_allocations", "live_bytes", "live_handles", "live_streams", "pool_idle_bytes"):
        assert after[key] == base[key], key
    assert after["pools_destroyed"] - kept["pools_destroyed"] == 1


def test_observe_runs_keep_the_amplitudes_on_the_device(emu):
    spin = cudaq.spin
    hamiltonian = 0.5 * spin.z(0) * spin.z(1) - 1.5 * spin.x(0) + 0.25 * spin.y(1)
    kernel = make_kernel("q = cudaq.qvector(2)\nry(theta, q[0])\nx.ctrl(q[0], q[1])", "theta: float")
    cudaq.set_target("qpp-cpu")
    exact = cudaq.observe(kernel, hamiltonian, 0.7).expectation()
    cudaq.set_target("vorn-gpu")
    before = emu.counters()
    reductions = emu.calls("custatevecComputeExpectationsOnPauliBasis") + emu.calls("custatevecAbs2SumOnZBasis")
    assert abs(cudaq.observe(kernel, hamiltonian, 0.7).expectation() - exact) < 1e-10
    cudaq.observe(kernel, hamiltonian, 0.7, shots_count=1000)
    after = emu.counters()
    assert emu.calls("custatevecComputeExpectationsOnPauliBasis") + emu.calls("custatevecAbs2SumOnZBasis") > reductions
    assert after["h2d_copies"] == before["h2d_copies"] and after["d2h_copies"] == before["d2h_copies"]
    assert after["live_allocations"] - before["live_allocations"] <= 1, "at most the buffer kept for the next run"
    print("observe runs:", delta(before, after))


# --- observe and exp_pauli on the device -----------------------------------

DEVICE_CALLS = ("custatevecApplyMatrix", "custatevecComputeExpectationsOnPauliBasis", "custatevecAbs2SumOnZBasis",
                "custatevecSamplerCreate", "custatevecApplyPauliRotation")


def device_calls(emu):
    return {f: emu.calls(f) for f in DEVICE_CALLS}


def random_hamiltonian(n, count, seed):
    rng = np.random.default_rng(seed)
    spin = cudaq.spin
    make = {"X": spin.x, "Y": spin.y, "Z": spin.z}
    h = 0.75 * spin.i(0)
    while term_count(h) < count + 1:  # equal words merge
        qubits = rng.choice(n, size=rng.integers(1, 7), replace=False)
        term = float(rng.normal())
        for q in qubits:
            term = term * make["XYZ"[rng.integers(3)]](int(q))
        h += term
    return h


@observes_on_device
def test_observe_of_a_thousand_terms_at_20_qubits_is_one_device_call(emu):
    # A product state, each qubit at its own point of the Bloch sphere, so
    # every term's expectation is a product of Bloch components.
    n = 20
    rng = np.random.default_rng(18)
    theta, phi = rng.uniform(0.2, 3.0, n), rng.uniform(-3.0, 3.0, n)
    body = "q = cudaq.qvector(20)\n" + "".join(
        f"ry({theta[i]!r}, q[{i}])\nrz({phi[i]!r}, q[{i}])\n" for i in range(n))
    kernel = make_kernel(body)
    hamiltonian = random_hamiltonian(n, 1000, seed=19)
    assert term_count(hamiltonian) == 1001
    bloch = {"X": np.sin(theta) * np.cos(phi), "Y": np.sin(theta) * np.sin(phi), "Z": np.cos(theta)}
    calls, before = device_calls(emu), emu.counters()
    result = cudaq.observe(kernel, hamiltonian)
    after = emu.counters()
    used = {f: c - calls[f] for f, c in device_calls(emu).items()}
    print("1000-term observe at 20 qubits:", used, delta(before, after))
    # One product per qubit (its two rotations), one call for all terms.
    assert used == {"custatevecApplyMatrix": n, "custatevecComputeExpectationsOnPauliBasis": 1,
                    "custatevecAbs2SumOnZBasis": 0, "custatevecSamplerCreate": 0, "custatevecApplyPauliRotation": 0}
    assert after["custatevec_calls"] - before["custatevec_calls"] <= n + 5
    for kind in ("h2d", "d2h", "d2d"):
        assert after[f"{kind}_copies"] == before[f"{kind}_copies"], kind
    total = 0.0
    for term in hamiltonian:
        word = term.get_pauli_word(n)
        want = np.prod([bloch[p][q] for q, p in enumerate(word) if p != "I"])
        coefficient = term.evaluate_coefficient().real
        total += coefficient * want
        if not term.is_identity():
            assert abs(result.expectation(term) - want) < 1e-12, word
    assert abs(result.expectation() - total) < 1e-9


OBSERVE_KERNEL = ("q = cudaq.qvector(4)\nry(theta, q[0])\nx.ctrl(q[0], q[1])\nh(q[2])\nrx(0.4, q[3])\n"
                  "x.ctrl(q[2], q[3])\nrz(0.9, q[1])")


def six_terms():
    spin = cudaq.spin
    return (0.5 * spin.z(0) * spin.z(1) - 1.5 * spin.x(0) + 0.25 * spin.y(1) * spin.x(3) + 2.0
            + 0.7 * spin.x(2) * spin.y(3) - 0.3 * spin.y(0) * spin.z(2))


@pytest.mark.parametrize("host_path", [pytest.param(False, marks=observes_on_device), True],
                         ids=["device", "host term by term"])
def test_observe_terms_agree_with_vorn(emu, monkeypatch, host_path):
    kernel, hamiltonian = make_kernel(OBSERVE_KERNEL, "theta: float"), six_terms()
    cudaq.set_target("vorn")
    want = cudaq.observe(kernel, hamiltonian, 0.7)
    cudaq.set_target("vorn-gpu")
    if host_path:
        monkeypatch.setenv("CUDAQ_OBSERVE_FROM_SAMPLING", "1")
    calls = device_calls(emu)
    got = cudaq.observe(kernel, hamiltonian, 0.7)
    used = {f: c - calls[f] for f, c in device_calls(emu).items()}
    print("6-term observe,", "host" if host_path else "device", "path:", used)
    assert abs(got.expectation() - want.expectation()) < 1e-12
    for term in hamiltonian:
        if not term.is_identity():
            assert abs(got.expectation(term) - want.expectation(term)) < 1e-12, term.get_pauli_word(4)
    # The kernel's six gates are two products (qubits 0 and 1, 2 and 3);
    # the host's path adds its basis changes.
    if host_path:
        assert used["custatevecApplyMatrix"] > 2 and used["custatevecComputeExpectationsOnPauliBasis"] == 0
    else:
        assert used["custatevecApplyMatrix"] == 2 and used["custatevecComputeExpectationsOnPauliBasis"] == 1


@observes_on_device
def test_observe_with_shots_samples_each_term_in_its_basis(emu):
    # Each term sampled on its own in its basis, as the host does, its basis
    # change one product each way. Each estimate within 5.3 standard errors
    # of the exact value (false alarm below 1e-7 per term).
    kernel, hamiltonian = make_kernel(OBSERVE_KERNEL, "theta: float"), six_terms()
    cudaq.set_target("vorn")
    exact = cudaq.observe(kernel, hamiltonian, 0.7)
    cudaq.set_target("vorn-gpu")
    shots = 20000
    calls = device_calls(emu)
    result = cudaq.observe(kernel, hamiltonian, 0.7, shots_count=shots)
    used = {f: c - calls[f] for f, c in device_calls(emu).items()}
    print("6-term observe with shots:", used)
    # Two products for the kernel, and for the four terms with X or Y one
    # basis change each way.
    assert used["custatevecApplyMatrix"] == 2 + 2 * 4 and used["custatevecSamplerCreate"] == 5
    assert used["custatevecComputeExpectationsOnPauliBasis"] == 0
    for term in hamiltonian:
        if term.is_identity():
            continue
        counts = dict(result.counts(term).items())
        assert sum(counts.values()) == shots
        assert {len(bits) for bits in counts} == {4 - term.get_pauli_word(4).count("I")}
        parity = sum((-1) ** bits.count("1") * c for bits, c in counts.items()) / shots
        assert abs(result.expectation(term) - parity) < 1e-12
        want = exact.expectation(term)
        assert abs(parity - want) <= 5.3 * np.sqrt(max(1 - want * want, 1e-12) / shots), term.get_pauli_word(4)


EXP_PAULI_CASES = [
    ("one word", "", 'exp_pauli(theta, q, "XYZIZX")', 1),
    ("two words", "", 'exp_pauli(theta, q, "ZZIIII")\nexp_pauli(-0.4, q, "IYXIII")', 2),
    ("controlled", "cudaq.control(inner, [c[0], c[1]], q, theta)", "", 1),
]


@pytest.mark.parametrize("case", EXP_PAULI_CASES, ids=[c[0] for c in EXP_PAULI_CASES])
def test_exp_pauli_is_one_pauli_rotation(emu, case):
    _, control, words, rotations = case
    prep = "h(q[0])\nry(0.3, q[1])\nrx(1.1, q[2])\nh(q[4])\nx.ctrl(q[4], q[5])\n"
    if control:
        preamble = ("@cudaq.kernel\ndef inner(q: cudaq.qview, theta: float):\n"
                    '    exp_pauli(theta, q, "XZYIXY")\n')
        kernel = make_kernel("c = cudaq.qvector(2)\nq = cudaq.qvector(6)\nh(c[0])\nx(c[1])\n" + prep + control,
                             "theta: float", preamble=preamble)
        gates = 7
    else:
        kernel = make_kernel("q = cudaq.qvector(6)\n" + prep + words, "theta: float")
        gates = 5
    cudaq.set_target("qpp-cpu")
    want = np.array(cudaq.get_state(kernel, 0.37))
    cudaq.set_target("vorn")
    cpu = np.array(cudaq.get_state(kernel, 0.37))
    cudaq.set_target("vorn-gpu")
    calls = device_calls(emu)
    got = np.array(cudaq.get_state(kernel, 0.37))
    used = {f: c - calls[f] for f, c in device_calls(emu).items()}
    print("exp_pauli", case[0], used)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(cpu, want, rtol=0, atol=1e-12)
    assert used["custatevecApplyPauliRotation"] == rotations
    assert used["custatevecApplyMatrix"] <= gates  # no basis changes


def test_exp_pauli_keeps_the_hosts_gates_where_they_matter(emu):
    kernel = make_kernel('q = cudaq.qvector(3)\nh(q[0])\nexp_pauli(0.25, q, "XYZ")\nmz(q)')
    # Drawn: the host's decomposition is what the kernel is shown as.
    assert "rz" in cudaq.draw(kernel)
    # A noise model may attach channels to the decomposition's gates.
    noise = cudaq.NoiseModel()
    noise.add_all_qubit_channel("rz", cudaq.DepolarizationChannel(0.0))
    cudaq.sample(kernel, shots_count=10, noise_model=noise)
    assert emu.calls("custatevecApplyPauliRotation") == 0
    cudaq.sample(kernel, shots_count=10)
    assert emu.calls("custatevecApplyPauliRotation") == 1


def test_noisy_sampling_runs_each_distinct_trajectory_once_on_the_device(emu):
    # A bit flip and two amplitude dampings (weighed by the state): at most
    # 8 distinct trajectories, however many shots.
    kernel = make_kernel("q = cudaq.qvector(6)\nx(q[0])\nh(q[1])\nh(q[2])\n"
                         + "".join(f"ry(0.{i + 1}, q[{i}])\n" for i in range(6)) + "mz(q)")
    noise = cudaq.NoiseModel()
    noise.add_channel("x", [0], cudaq.BitFlipChannel(0.3))
    noise.add_channel("h", [1], cudaq.AmplitudeDampingChannel(0.4))
    noise.add_channel("h", [2], cudaq.AmplitudeDampingChannel(0.4))
    cudaq.set_random_seed(29)
    calls = device_calls(emu)
    counts = cudaq.sample(kernel, shots_count=2000, noise_model=noise)
    used = {f: c - calls[f] for f, c in device_calls(emu).items()}
    print("noisy sample, 2000 shots:", used)
    assert sum(count for _, count in counts.items()) == 2000
    # One sampler per distinct trajectory; each trajectory's gates once.
    assert 4 <= used["custatevecSamplerCreate"] <= 8
    assert used["custatevecApplyMatrix"] <= 8 * 10
    # q[0] flipped back to 0 in 30% of the shots (5 sigma at 2000 shots is 0.051).
    zeros = sum(count for bits, count in counts.items() if bits[0] == "0")
    assert abs(zeros / 2000 - 0.3 * np.cos(0.05) ** 2 - 0.7 * np.sin(0.05) ** 2) < 0.06


# --- fusion ------------------------------------------------------------------

def random_circuit(n, layers, seed):
    rng = np.random.default_rng(seed)
    lines, gates = [f"q = cudaq.qvector({n})"], 0
    for _ in range(layers):
        for i in range(n):
            g = ["h", "rx", "ry", "rz", "t", "s"][rng.integers(6)]
            angle = f"{rng.uniform(-3, 3)!r}, " if g.startswith("r") else ""
            lines.append(f"{g}({angle}q[{i}])")
            gates += 1
        for i in range(int(rng.integers(2)), n - 1, 2):
            a, b = (i, i + 1) if rng.integers(2) else (i + 1, i)
            g = ["x.ctrl", "z.ctrl", "swap", "rx.ctrl"][rng.integers(4)]
            if g == "rx.ctrl":
                lines.append(f"rx.ctrl({rng.uniform(-3, 3)!r}, q[{a}], q[{b}])")
            else:
                lines.append(f"{g}(q[{a}], q[{b}])")
            gates += 1
    lines.append("vorn_gpu_3q(q[0], q[3], q[1])")
    return "\n".join(lines), gates + 1


cudaq.register_operation("vorn_gpu_3q", np.array(
    [np.exp(1j * 0.3 * k) if k % 3 else 1.0 for k in range(8)]) * np.eye(8)[[0, 2, 1, 3, 5, 4, 7, 6]])


def test_fused_gates_give_vorns_state_in_fewer_calls(emu):
    body, gates = random_circuit(8, 6, seed=23)
    kernel = make_kernel(body)
    cudaq.set_target("vorn")
    want = np.array(cudaq.get_state(kernel))
    cudaq.set_target("vorn-gpu")
    applies = emu.calls("custatevecApplyMatrix")
    got = np.array(cudaq.get_state(kernel))
    used = emu.calls("custatevecApplyMatrix") - applies
    print(f"random circuit, {gates} gates: {used} ApplyMatrix calls")
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    assert used <= gates // 3


def run_with_env(tmp_path, env, body):
    script = tmp_path / "script.py"
    script.write_text("import ctypes\nimport cudaq\nemu = ctypes.CDLL(None)\n"
                      "emu.vornemu_calls.restype = ctypes.c_uint64\n" + textwrap.dedent(body))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, **env))
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("setting, calls", [("0", 8), ("1", 8), ("2", 7), ("", 3), ("4", 3), ("6", 2)])
def test_fusion_width_is_a_setting(emu, tmp_path, setting, calls):
    # GHZ on 8 qubits: a chain of CX; a product of k qubits takes k - 1 of them.
    out = run_with_env(tmp_path, {"VORN_GPU_FUSION": setting}, """
        cudaq.set_target("vorn-gpu")
        @cudaq.kernel
        def ghz():
            q = cudaq.qvector(8)
            h(q[0])
            for i in range(7):
                x.ctrl(q[i], q[i + 1])
        state = cudaq.get_state(ghz)
        print(emu.vornemu_calls(b"custatevecApplyMatrix"), abs(state[0]) ** 2, abs(state[255]) ** 2)
        """)
    used, p0, p1 = out.split()
    assert int(used) == calls
    assert abs(float(p0) - 0.5) < 1e-12 and abs(float(p1) - 0.5) < 1e-12


def test_a_bad_fusion_setting_fails_the_run(emu, tmp_path):
    out = run_with_env(tmp_path, {"VORN_GPU_FUSION": "9"}, """
        cudaq.set_target("vorn-gpu")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(2)
            h(q[0])
        try:
            cudaq.get_state(k)
        except ValueError as e:
            print(e)
        """)
    assert 'VORN_GPU_FUSION="9" is not a valid setting: use 0 (fusion off) or 1 to 6' in out


def run_on_emulation(tmp_path, body):
    """Runs a script in its own process, so a failed run's leftovers in the
    host stay there."""
    script = tmp_path / "script.py"
    script.write_text("import ctypes\nimport cudaq\nemu = ctypes.CDLL(None)\n" + textwrap.dedent(body))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_device_out_of_memory_is_an_error_not_a_crash(emu, tmp_path):
    out = run_on_emulation(tmp_path, """
        emu.vornemu_set_device_memory(ctypes.c_uint64(1 << 12))
        cudaq.set_target("vorn-gpu")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(9)
            h(q[0])
            mz(q)
        try:
            cudaq.sample(k)
        except MemoryError as e:
            print(e)
        """)
    assert re.search(r"GPU StateVector => Resize: [89] qubits need [48] KiB of device memory; about .* is free", out), out


def test_a_machine_without_a_device_gets_a_clear_message(emu, tmp_path):
    out = run_on_emulation(tmp_path, """
        emu.vornemu_set_device_count(0)
        cudaq.set_target("vorn-gpu")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(2)
            mz(q)
        try:
            cudaq.sample(k)
        except RuntimeError as e:
            print(e)
        """)
    assert "no CUDA device found" in out
    assert "the vorn-gpu target needs an NVIDIA GPU" in out


def test_missing_cublas_is_named_when_the_target_is_selected(emu, tmp_path):
    # The real cuStateVec of the wheel, without the emulation: it needs cuBLAS.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "CUDAQ_DYNLIBS", "LD_LIBRARY_PATH")}
    real = pathlib.Path(cudaq.__file__).parents[1] / "cuquantum" / "lib" / "libcustatevec.so.1"
    probe = subprocess.run([sys.executable, "-c", f"import ctypes; ctypes.CDLL({str(real)!r})"], env=env,
                           capture_output=True)
    if probe.returncode == 0:
        pytest.skip("cuStateVec and cuBLAS are installed here")
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent("""
        import cudaq
        for options in ({}, {"option": "fp32"}):
            try:
                cudaq.set_target("vorn-gpu", **options)
            except RuntimeError as e:
                print("refused:", e)
        """))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    refusals = [line for line in done.stdout.splitlines() if line.startswith("refused: ")]
    assert len(refusals) == 2, done.stdout
    for line in refusals:
        assert line.startswith("refused: GPU StateVector => the vorn-gpu target cannot load cuStateVec "
                               "(libcustatevec.so.1): libcublas"), line
        assert "install it (pip install nvidia-cublas-cu12)" in line
    assert "Invalid simulator requested" not in done.stdout + done.stderr


def test_vorn_target_stays_on_the_cpu_after_vorn_gpu(emu, tmp_path):
    # Both libraries export getCircuitSimulator_Vorn and the host resolves
    # entry points across every library it has loaded; in a fresh process
    # that loads the GPU plug-in first, target vorn must still reach nothing
    # on the device.
    script = tmp_path / "cpu_after_gpu.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(vornemu.__file__).parent)!r})
        import cudaq, vornemu
        @cudaq.kernel
        def k():
            q = cudaq.qvector(3)
            h(q[0])
            x.ctrl(q[0], q[1])
            x(q[2])
            mz(q)
        emu = vornemu.Emulation()
        cudaq.set_target("vorn-gpu")
        cudaq.sample(k, shots_count=10)
        cudaq.set_target("vorn")
        before = emu.calls("custatevecApplyMatrix")
        print(sorted(dict(cudaq.sample(k, shots_count=200).items())))
        print(cudaq.get_target().simulator, emu.calls("custatevecApplyMatrix") - before)
        """))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["['001', '111']", "Vorn 0"], done.stdout
