"""Bad input through the real host: each case gets a clear error, the same on
vorn and vorn-gpu, never a plausible answer; the next run is right again.
Settings and device problems run in their own processes, since both are
read once per process."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import cudaq
import numpy as np
import pytest
from conftest import CUDAQ_MINOR

spin = cudaq.spin
nan, inf = float("nan"), float("inf")
ROOT = pathlib.Path(__file__).resolve().parents[2]

cudaq.register_operation("vorn_nan_op", np.array([1, nan, 0, 1], dtype=complex))


@cudaq.kernel
def x_on_first():
    q = cudaq.qvector(2)
    x(q[0])


@cudaq.kernel
def rx_then_sample(a: float):
    q = cudaq.qvector(2)
    rx(a, q[0])
    mz(q)


@cudaq.kernel
def rx_then_branch(a: float) -> bool:
    q = cudaq.qvector(2)
    rx(a, q[0])
    b = mz(q[0])
    if b:
        x(q[1])
    return mz(q[1])


@cudaq.kernel
def u3_then_sample(a: float):
    q = cudaq.qvector(1)
    u3(a, 0.0, 0.0, q[0])
    mz(q)


@cudaq.kernel
def custom_nan():
    q = cudaq.qvector(1)
    vorn_nan_op(q[0])
    mz(q)


@cudaq.kernel
def from_amplitudes(v: list[complex]):
    q = cudaq.qvector(v)
    mz(q)


@cudaq.kernel
def wide(n: int):
    q = cudaq.qvector(n)
    mz(q)


@cudaq.kernel
def bell():
    q = cudaq.qvector(2)
    h(q[0])
    x.ctrl(q[0], q[1])
    mz(q)


def outside(pauli, q):
    return f"observe: the operator's {pauli} acts on qubit {q}, which is not in the state of 2 qubits"


def gate(name, what):
    return f"Gate {name}: {what}"


# (case, call, exception, text the message holds). The texts are the same
# on both targets; the memory refusals differ only in whose memory it is.
CASES = [
    ("Z64 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.z(64)), RuntimeError, outside("Z", 64)),
    ("Z5 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.z(5)), RuntimeError, outside("Z", 5)),
    ("Z63 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.z(63)), RuntimeError, outside("Z", 63)),
    ("X5 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.x(5)), RuntimeError, outside("X", 5)),
    ("Y64 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.y(64)), RuntimeError, outside("Y", 64)),
    ("X0 Z64 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.x(0) * spin.z(64)), RuntimeError,
     outside("Z", 64)),
    ("Z0 + Z1000 on 2 qubits", lambda: cudaq.observe(x_on_first, spin.z(0) + spin.z(1000)), RuntimeError,
     outside("Z", 1000)),
    ("Z64 with shots", lambda: cudaq.observe(x_on_first, spin.z(64), shots_count=100), RuntimeError,
     outside("Z", 64)),
    ("rx(nan), sampled", lambda: cudaq.sample(rx_then_sample, nan), RuntimeError,
     gate("rx", "parameter 0 is nan; angles must be finite numbers")),
    ("rx(inf), sampled", lambda: cudaq.sample(rx_then_sample, inf), RuntimeError,
     gate("rx", "parameter 0 is inf; angles must be finite numbers")),
    ("rx(nan), measured mid-circuit", lambda: cudaq.run(rx_then_branch, nan, shots_count=10), RuntimeError,
     gate("rx", "parameter 0 is nan")),
    ("rx(-inf), state read", lambda: cudaq.get_state(rx_then_sample, -inf), RuntimeError,
     gate("rx", "parameter 0 is -inf")),
    ("u3 with a nan angle", lambda: cudaq.sample(u3_then_sample, nan), RuntimeError,
     gate("u3", "parameter 0 is nan")),
    ("custom operation with a nan entry", lambda: cudaq.sample(custom_nan), RuntimeError,
     gate("vorn_nan_op", "matrix entry (0, 1) is (nan, 0); matrix entries must be finite numbers")),
    ("initial amplitudes with nan", lambda: cudaq.sample(from_amplitudes, [complex(nan), 1j]), RuntimeError,
     "amplitude 0 is (nan, 0); amplitudes must be finite numbers"),
    ("state data with inf", lambda: cudaq.State.from_data(np.array([0, complex(0, inf)], dtype=complex)),
     RuntimeError, "amplitude 1 is (0, inf); amplitudes must be finite numbers"),
    ("200 qubits", lambda: cudaq.sample(wide, 200), MemoryError, "200 qubits need 2^204 bytes"),
]


# 0.14's host refuses nan amplitudes itself, before the simulator sees them
# ("Could not successfully apply argument synth.").
HOST_REFUSES = {14: {"initial amplitudes with nan"}}


@pytest.mark.parametrize("call, error, text", [
    pytest.param(*c[1:], id=c[0], marks=pytest.mark.skipif(
        c[0] in HOST_REFUSES.get(CUDAQ_MINOR, ()), reason="this release's host refuses the input itself"))
    for c in CASES])
def test_bad_input_is_a_clear_error_and_the_next_run_is_right(target, call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)
    assert cudaq.observe(x_on_first, spin.z(0) - 2 * spin.z(1)).expectation() == pytest.approx(-3.0, abs=1e-12)
    counts = dict(cudaq.sample(bell, shots_count=200).items())
    assert sum(counts.values()) == 200 and set(counts) <= {"00", "11"}


def run_script(tmp_path, body, env=None, expect_ok=True):
    """Runs `body` in its own process in tmp_path, with `env` added."""
    script = tmp_path / "script.py"
    script.write_text("import ctypes\nimport cudaq\nemu = ctypes.CDLL(None)\n" + textwrap.dedent(body))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})))
    assert done.returncode == 0 or not expect_ok, done.stderr
    return done.stdout


def log_lines(tmp_path, level):
    log = tmp_path / "logs" / "svs_logs.txt"
    return [line for line in log.read_text().splitlines() if f"] [{level}] " in line] if log.exists() else []


def test_refusals_are_logged_at_error_level(target, tmp_path):
    out = run_script(tmp_path, f"""
        cudaq.set_target("{target}")
        @cudaq.kernel
        def k(n: int, a: float):
            q = cudaq.qvector(n)
            rx(a, q[0])
        for call in (lambda: cudaq.sample(k, 40, 0.0), lambda: cudaq.sample(k, 2, float("nan")),
                     lambda: cudaq.observe(k, cudaq.spin.z(64), 2, 0.0)):
            try:
                call()
            except (MemoryError, RuntimeError) as e:
                print("refused:", e)
        """)
    assert out.count("refused:") == 3, out
    errors = log_lines(tmp_path, "error")
    for text in ("40 qubits need 16 TiB", "Gate rx: parameter 0 is nan", "the operator's Z acts on qubit 64"):
        assert len([line for line in errors if text in line]) == 1, (text, errors)


SETTINGS = [
    ("VORN_FUSION", "abc", "use 0 (fusion off) or 1 to 5"),
    ("VORN_FUSION", "-3", "use 0 (fusion off) or 1 to 5"),
    ("VORN_FUSION", "6", "use 0 (fusion off) or 1 to 5"),
    ("VORN_ROTATIONS", "x", "use 0 (rotation passes off) or 1 (on)"),
    ("VORN_SIMD", "sse", "use avx2 (AVX2 kernels only) or avx512"),
    ("VORN_BRANCH_MIB", "2GiB", "use a whole number of MiB from 0 (no branch states kept)"),
]


@pytest.mark.parametrize("name, value, takes", SETTINGS)
def test_a_bad_setting_fails_every_run_on_vorn(name, value, takes, tmp_path):
    out = run_script(tmp_path, """
        cudaq.set_target("vorn")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(2)
            x(q[1])
            mz(q)
        for run in range(2):
            try:
                print(dict(cudaq.sample(k, shots_count=10).items()))
            except ValueError as e:
                print("refused:", e)
        """, env={name: value})
    message = f'refused: {name}="{value}" is not a valid setting: {takes}'
    assert out.count(message) == 2, out
    assert len(log_lines(tmp_path, "error")) == 1, "logged once, when read"


def test_documented_settings_run(tmp_path):
    kernel = """
        cudaq.set_target("vorn")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(16)
            h(q[0])
            for i in range(15):
                x.ctrl(q[i], q[i + 1])
            mz(q)
        print(sorted(dict(cudaq.sample(k, shots_count=100).items())))
        """
    for env in ({"VORN_FUSION": "0"}, {"VORN_FUSION": "3", "VORN_ROTATIONS": "0"}, {"VORN_ROTATIONS": "1"},
                {"VORN_FUSION": ""}, {"VORN_SIMD": "avx2"}, {"VORN_SIMD": ""}):
        assert run_script(tmp_path, kernel, env=env).strip() == "['0000000000000000', '1111111111111111']", env


def test_a_bad_thread_count_falls_back_with_one_warning(tmp_path):
    # 20 qubits: states this large are split over the thread pool.
    out = run_script(tmp_path, """
        cudaq.set_target("vorn")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(20)
            x(q[19])
            mz(q)
        for run in range(2):
            print(dict(cudaq.sample(k, shots_count=10).items()))
        """, env={"OMP_NUM_THREADS": "abc"})
    assert out.count("{'" + "0" * 19 + "1': 10}") == 2, out
    warnings = log_lines(tmp_path, "warning")
    assert len(warnings) == 1, out
    assert re.search(r'OMP_NUM_THREADS="abc" is not a positive whole number .*; Vorn uses \d+ threads?, the cores '
                     r'it may run on', warnings[0])


# What only the GPU plug-in meets: device problems, each with its own message.


@pytest.fixture
def gpu(request):
    if "vorn-gpu" not in request.config.getoption("targets").split(","):
        pytest.skip("needs --targets with vorn-gpu")


GPU_KERNEL = textwrap.dedent("""
    cudaq.set_target("vorn-gpu")
    @cudaq.kernel
    def k():
        q = cudaq.qvector(10)
        h(q[0])
        mz(q)
    def run():
        try:
            print("counts:", sum(dict(cudaq.sample(k, shots_count=10).items()).values()))
        except Exception as e:
            print(type(e).__name__ + ":", e)
    """)

DEVICE_CASES = [
    ("device lost during the process", "run()\nemu.vornemu_set_device_count(0)\nrun()\nrun()",
     ["counts: 10",
      "RuntimeError: GPU StateVector => the CUDA device is no longer available (CUDA error 100 (cudaErrorNoDevice): "
      "no CUDA-capable device is detected, at impl/state/",
      "RuntimeError: GPU StateVector => no CUDA device found (no CUDA-capable device is detected): the vorn-gpu "
      "target needs an NVIDIA GPU; use the vorn target on the CPU"]),
    ("no driver", "emu.vornemu_set_driver_version(0)\nrun()",
     ["RuntimeError: GPU StateVector => the NVIDIA driver cannot run this CUDA runtime (CUDA error 35 "
      "(cudaErrorInsufficientDriver): CUDA driver version is insufficient for CUDA runtime version): no NVIDIA "
      "driver is installed, and the runtime is CUDA "]),
    ("out of device memory", "emu.vornemu_set_device_memory(ctypes.c_uint64(1 << 12))\nrun()",
     ["MemoryError: GPU StateVector => Resize: 10 qubits need 16 KiB of device memory; about 4 KiB is free"]),
]


@pytest.mark.parametrize("steps, lines", [c[1:] for c in DEVICE_CASES], ids=[c[0] for c in DEVICE_CASES])
def test_device_problems_have_their_own_messages_logged_at_error_level(gpu, tmp_path, steps, lines):
    out = run_script(tmp_path, GPU_KERNEL + steps + "\n").splitlines()
    results = [line for line in out if not line.startswith("ORBITRA")]
    assert len(results) == len(lines), out
    for got, want in zip(results, lines):
        assert got.startswith(want), got
    refusals = [line for line in results if not line.startswith("counts")]
    errors = log_lines(tmp_path, "error")
    assert len(errors) == len(refusals), errors
    for line in refusals:
        assert any(line.split(": ", 1)[1] in e for e in errors), (line, errors)


def test_device_errors_name_the_source_relative_to_the_project(gpu, tmp_path):
    out = run_script(tmp_path, GPU_KERNEL + 'run()\nemu.vornemu_fail_call_at(b"custatevecApplyMatrix", 1, 5)\nrun()\n')
    message = [line for line in out.splitlines() if line.startswith("RuntimeError")]
    assert len(message) == 1, out
    assert re.search(r"cuStateVec error at impl/gates/\w+\.h:\d+ code=5 \(", message[0]), message[0]
    assert str(ROOT) not in out and "/impl/" not in message[0]
