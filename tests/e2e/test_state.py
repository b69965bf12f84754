"""The state on each Vorn target against qpp-cpu: get_state and its accessors,
kernels started from amplitudes or a state, seeded runs, and correct runs
after every kind of failure. Memory experiments run in a subprocess under an
address-space cap, so they can never drive the machine out of memory; they
measure host memory, so they run on vorn."""
import subprocess
import sys
import textwrap

import cudaq
import numpy as np
import pytest

import state_kernels as sk
from conftest import CUDAQ_MINOR, assert_matches_distribution, state_on

spin = cudaq.spin
# The deuteron Hamiltonian of the CUDA-Q examples.
DEUTERON = (5.907 - 2.1433 * spin.x(0) * spin.x(1) - 2.1433 * spin.y(0) * spin.y(1) + 0.21829 * spin.z(0) -
            6.125 * spin.z(1))


def builder_from_amplitudes():
    kernel, v = cudaq.make_kernel(list[complex])
    q = kernel.qalloc(v)
    kernel.h(q[0])
    kernel.cx(q[0], q[1])
    kernel.ry(0.3, q[1])
    return kernel


def builder_entangled():
    kernel, theta = cudaq.make_kernel(float)
    q = kernel.qalloc(3)
    kernel.h(q[0])
    kernel.cx(q[0], q[2])
    kernel.ry(theta, q[1])
    kernel.cz(q[1], q[2])
    return kernel


AMPS2 = [0.6, 0.0, 0.0, 0.8j]
CASES = [
    ("product", sk.product, (0.3, 1.9)),
    ("entangled", sk.entangled, (0.8,)),
    ("from amplitudes", sk.from_amplitudes, (AMPS2,)),
    ("amplitudes after live qubits", sk.amplitudes_after_live, ([0.6, 0.8j, 0.0, 0.0],)),
    ("builder, entangled", builder_entangled(), (1.2,)),
    ("builder, from amplitudes", builder_from_amplitudes(), ([0.0, 0.6j, 0.8, 0.0],)),
]


@pytest.mark.parametrize("name,kernel,args", CASES, ids=[c[0] for c in CASES])
def test_get_state_equals_qpp(target, name, kernel, args):
    vorn = state_on(target, kernel, *args)
    qpp = state_on("qpp-cpu", kernel, *args)
    assert vorn.shape == qpp.shape
    np.testing.assert_allclose(vorn, qpp, rtol=0, atol=1e-12)


def test_state_after_mid_circuit_measurement_is_one_of_qpps_branches(target):
    # The two branches of the measurement, as qpp-cpu produces them.
    branches = []
    for seed in range(1, 40):
        cudaq.set_random_seed(seed)
        s = state_on("qpp-cpu", sk.after_measurement)
        if not any(np.allclose(s, b, atol=1e-12) for b in branches):
            branches.append(s)
    assert len(branches) == 2
    seen = set()
    for seed in range(1, 40):
        cudaq.set_random_seed(seed)
        s = state_on(target, sk.after_measurement)
        match = [i for i, b in enumerate(branches) if np.allclose(s, b, rtol=0, atol=1e-12)]
        assert match, s
        seen.add(match[0])
    assert seen == {0, 1}


def test_state_accessors(target, capfd):
    s = cudaq.get_state(sk.entangled, 0.8)
    ref = state_on("qpp-cpu", sk.entangled, 0.8)
    assert s.num_qubits() == 4 and not s.is_on_gpu()
    # amplitude([b0, b1, ...]) names qubit q's value at position q.
    bits = [1, 1, 0, 1]
    index = sum(b << q for q, b in enumerate(bits))
    assert abs(s.amplitude(bits) - ref[index]) < 1e-12
    assert np.allclose(s.amplitudes([[0, 0, 0, 0], bits]), [ref[0], ref[index]], atol=1e-12)
    assert abs(s[index] - ref[index]) < 1e-12
    other = cudaq.get_state(sk.entangled, 2.0)
    assert abs(s.overlap(other) - abs(np.vdot(ref, state_on("qpp-cpu", sk.entangled, 2.0)))) < 1e-12
    assert abs(s.overlap(s) - 1) < 1e-12
    # Overlap with plain data goes through the simulator's state from data.
    assert abs(s.overlap(ref) - 1) < 1e-12
    capfd.readouterr()
    s.dump()
    lines = capfd.readouterr().out.split()
    assert len(lines) == 16
    assert np.allclose([complex(*map(float, line.strip("()").split(","))) for line in lines], ref, atol=1e-5)
    for bad in ([1, 0], [0, 2, 0, 0]):
        with pytest.raises(RuntimeError, match=r"\[vorn-state\] getAmplitude"):
            s.amplitude(bad)
    with pytest.raises(RuntimeError, match="must hold 2\\^n amplitudes, got 3"):
        cudaq.State.from_data(np.array([1, 0, 0], dtype=complex))


def test_start_from_a_state_of_either_origin(target):
    vorn_target = target
    for target in (vorn_target, "qpp-cpu"):
        cudaq.set_target(target)
        made = cudaq.get_state(sk.entangled, 0.8)
        given = cudaq.State.from_data(np.array([0.6, 0.8j], dtype=complex))
        got = (np.array(cudaq.get_state(sk.from_state, made)), np.array(cudaq.get_state(sk.state_after_live, given)))
        if target == vorn_target:
            vorn = got
        else:
            qpp = got
    cudaq.set_target(vorn_target)
    for a, b in zip(vorn, qpp):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-12)


def test_sampling_a_kernel_started_from_amplitudes(target):
    counts = dict(cudaq.sample(sk.from_amplitudes, AMPS2, shots_count=20000).items())
    probs = {}
    for i, a in enumerate(state_on("qpp-cpu", sk.from_amplitudes, AMPS2)):
        if abs(a)**2 > 1e-14:
            probs[format(i, "02b")[::-1]] = abs(a)**2
    assert_matches_distribution(counts, probs)


def test_seeded_runs_repeat_and_other_seeds_differ(target):

    # From 0.14 the host refuses to sample a kernel that branches on a
    # measurement: the bell pair stands in for it there.
    branching = sk.mid_circuit_sampled if CUDAQ_MINOR < 14 else sk.bell

    def run():
        return (str(cudaq.sample(branching, shots_count=300)), str(cudaq.sample(sk.bell, shots_count=300)),
                tuple(np.array(cudaq.get_state(sk.after_measurement))))

    cudaq.set_random_seed(13)
    first = run()
    cudaq.set_random_seed(13)
    assert run() == first
    cudaq.set_random_seed(14)
    assert run()[:2] != first[:2]


# A kernel that measures nothing gets the simulator's own shot list; one that
# measures gets a list the host builds from the simulator's counts.
@pytest.mark.parametrize("kernel", [sk.bell, sk.bell_measured], ids=["unmeasured", "measured"])
def test_sequential_data_lists_every_shot(target, kernel):
    for shots in (1, 300):
        result = cudaq.sample(kernel, shots_count=shots)
        seq = result.get_sequential_data()
        assert len(seq) == shots
        assert {b: seq.count(b) for b in set(seq)} == dict(result.items())


# --- failures, each followed by correct runs ------------------------------

FAILURES = [
    ("rejected operation", lambda: cudaq.sample(sk.rejected_gate, 3), RuntimeError, "named twice"),
    ("exception in a kernel", lambda: cudaq.sample(sk.wrong_pauli_word), RuntimeError, "exp_pauli"),
    ("too many qubits", lambda: cudaq.sample(sk.too_many_qubits, 70), MemoryError, "72 qubits need 2\\^76 bytes( of device memory)?; about"),
    ("failure while the state is read out", lambda: cudaq.get_state(sk.rejected_gate, 3), RuntimeError, "named twice"),
    ("failure in a direct call", lambda: sk.wrong_pauli_word(), RuntimeError, "exp_pauli"),
    ("observe of a failing kernel", lambda: cudaq.observe(sk.wrong_pauli_word, DEUTERON), RuntimeError, "exp_pauli"),
]


def assert_correct_runs(target):
    cudaq.set_target("qpp-cpu")
    exact = cudaq.observe(sk.ansatz, DEUTERON, 0.59).expectation()
    bell = np.array(cudaq.get_state(sk.bell))
    cudaq.set_target(target)
    assert abs(exact - -1.7488) < 1e-4
    assert abs(cudaq.observe(sk.ansatz, DEUTERON, 0.59).expectation() - exact) < 1e-10
    np.testing.assert_allclose(np.array(cudaq.get_state(sk.bell)), bell, rtol=0, atol=1e-12)
    counts = dict(cudaq.sample(sk.bell, shots_count=4000).items())
    assert_matches_distribution(counts, {"00": 0.5, "11": 0.5})
    # The failed run's qubits are gone: the kernel draws on two wires.
    assert "q2" not in cudaq.draw(sk.bell)


@pytest.mark.parametrize("name,fail,error,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_correct_runs_after_a_failure(target, name, fail, error, text):
    with pytest.raises(error, match=text):
        fail()
    assert_correct_runs(target)


def test_correct_runs_after_every_failure_in_a_row(target):
    for _, fail, error, _ in FAILURES:
        with pytest.raises(error):
            fail()
    assert_correct_runs(target)


# --- memory, in a subprocess under an address-space cap -------------------

MEMORY_PRELUDE = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, {tests!r})
    import cudaq
    import state_kernels as sk

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    # The soft limit only, so a script can tighten and loosen it.
    def cap(headroom):
        limit = status("VmSize") + headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

    # Failures are also logged on standard output: results go on lines of their own.
    def report(key, value):
        print("=" + key + "=" + str(value))

    spin = cudaq.spin
    H = (5.907 - 2.1433 * spin.x(0) * spin.x(1) - 2.1433 * spin.y(0) * spin.y(1) + 0.21829 * spin.z(0)
         - 6.125 * spin.z(1))
    cudaq.set_target("vorn")
    """)


def run_capped(body, tmp_path):
    tests = str(__import__("pathlib").Path(__file__).parent)
    script = tmp_path / "memory.py"
    script.write_text(MEMORY_PRELUDE.format(tests=tests) + textwrap.dedent(body))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    results = {}
    for line in done.stdout.splitlines():
        if line.startswith("="):
            key, value = line[1:].split("=", 1)
            results.setdefault(key, []).append(value)
    return results


def test_refused_allocations_keep_memory_flat(tmp_path):
    out = run_capped(
        """
        cap(1 << 30)
        cudaq.observe(sk.ansatz, H, 0.59)
        before = status("VmRSS")
        for n in (38, 31, 70):
            try:
                cudaq.sample(sk.too_many_qubits, n)
            except MemoryError as e:
                report("refused", e)
        # 24 qubits (256 MiB) fit; a second copy of them for get_state does not.
        cap(384 << 20)
        try:
            cudaq.get_state(sk.too_many_qubits, 22)
        except MemoryError as e:
            report("refused", e)
        report("observe", cudaq.observe(sk.ansatz, H, 0.59).expectation())
        report("growth", (status("VmRSS") - before) >> 20)
        """, tmp_path)
    refused = out["refused"]
    assert refused[0].startswith("40 qubits need 16 TiB; about ") and refused[0].endswith(" is available")
    assert refused[1].startswith("33 qubits need 128 GiB; about ")
    assert refused[2].startswith("72 qubits need 2^76 bytes; about ")
    assert refused[3].startswith("Copying out the state of 24 qubits needs 256 MiB; about ")
    assert abs(float(out["observe"][0]) - -1.7488) < 1e-4
    assert int(out["growth"][0]) < 32, f"resident memory grew by {out['growth'][0]} MiB"


def test_get_state_takes_one_copy_of_the_state(tmp_path):
    out = run_capped(
        """
        cap(1 << 30)
        cudaq.get_state(sk.wide, 4)
        open("/proc/self/clear_refs", "w").write("5")  # restart the peak
        before = status("VmHWM")
        state = cudaq.get_state(sk.wide, 22)
        report("peak", (status("VmHWM") - before) >> 20)
        report("norm", state.overlap(state))
        """, tmp_path)
    # 22 qubits take 64 MiB in the simulator and 64 MiB in the state handed out.
    assert int(out["peak"][0]) <= 140, f"peak grew by {out['peak'][0]} MiB"
    assert abs(complex(out["norm"][0]) - 1) < 1e-12


def test_target_selection_keeps_memory_flat_and_lets_go_of_the_state(tmp_path):
    out = run_capped(
        """
        cap(1 << 30)
        cudaq.sample(sk.bell, shots_count=10)
        for i in range(100):
            cudaq.set_target("vorn")
        before = status("VmRSS")
        for i in range(1000):
            cudaq.set_target("vorn")
        report("growth", (status("VmRSS") - before) >> 10)
        # A failed run leaves a 22-qubit state (64 MiB) in the simulator; the
        # next selection of the target hands the simulator back empty.
        try:
            cudaq.sample(sk.rejected_gate, 22)
        except RuntimeError:
            pass
        held = status("VmRSS")
        cudaq.set_target("vorn")
        report("freed", (held - status("VmRSS")) >> 20)
        """, tmp_path)
    # A new simulator per selection kept about 5 kB each: 5 MB here.
    growth, freed = int(out["growth"][0]), int(out["freed"][0])
    assert growth < 1024, f"resident memory grew by {growth} kB over 1000 selections"
    assert freed >= 60, f"selecting the target let go of {freed} MiB of a 64 MiB state"
