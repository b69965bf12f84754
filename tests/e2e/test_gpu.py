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

from kernels import make_kernel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "emulation"))
import vornemu  # noqa: E402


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
    assert emu.calls("custatevecApplyMatrix") - applies == 12  # one per gate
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
    reductions = emu.calls("custatevecAbs2SumOnZBasis")
    assert abs(cudaq.observe(kernel, hamiltonian, 0.7).expectation() - exact) < 1e-10
    cudaq.observe(kernel, hamiltonian, 0.7, shots_count=1000)
    after = emu.counters()
    assert emu.calls("custatevecAbs2SumOnZBasis") > reductions
    assert after["h2d_copies"] == before["h2d_copies"] and after["d2h_copies"] == before["d2h_copies"]
    assert after["live_allocations"] - before["live_allocations"] <= 1, "at most the buffer kept for the next run"
    print("observe runs:", delta(before, after))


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
