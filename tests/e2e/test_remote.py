"""Vorn as the simulator behind the host's REST servers (cudaq-qpud): the
remote-mqpu platform starts two servers on this machine, one per QPU, and
spreads observe terms and asynchronous samples over them. The server loads
libnvqir-<backend>.so and resolves the generic getCircuitSimulator."""
import os
import signal
import subprocess
import sys
import textwrap

import cudaq
import pytest


@pytest.mark.skipif(not cudaq.has_target("remote-mqpu"), reason="this CUDA-Q release has no remote-mqpu target")
def test_parallel_observe_and_sample_async_over_two_servers(tmp_path):
    script = textwrap.dedent(
        """
        import cudaq
        from cudaq import spin

        cudaq.set_target("remote-mqpu", backend="Vorn", auto_launch="2")
        print(cudaq.get_target().num_qpus())

        @cudaq.kernel
        def ansatz(theta: float):
            q = cudaq.qvector(2)
            x(q[0])
            ry(theta, q[1])
            x.ctrl(q[1], q[0])

        @cudaq.kernel
        def flips(n: int):
            q = cudaq.qvector(n)
            x(q[n - 1])
            mz(q)

        h = (5.907 - 2.1433 * spin.x(0) * spin.x(1) - 2.1433 * spin.y(0) * spin.y(1)
             + .21829 * spin.z(0) - 6.125 * spin.z(1))
        print(cudaq.observe(ansatz, h, 0.59, execution=cudaq.parallel.thread).expectation())
        futures = [cudaq.sample_async(flips, n + 2, shots_count=100, qpu_id=n) for n in range(2)]
        print([dict(f.get().items()) for f in futures])
        """
    )
    path = tmp_path / "kernel_script.py"
    path.write_text(script)
    # The servers are the script's children: on a hang or a crash they are
    # ended with it, so none outlives the test.
    proc = subprocess.Popen([sys.executable, str(path)], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=180)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert proc.returncode == 0, stderr
    out = stdout.split("\n")
    assert out[0] == "2"
    # The deuteron ansatz's energy at 0.59, as qpp-cpu gives it.
    assert abs(float(out[1]) - (-1.748795)) < 1e-5
    assert out[2] == "[{'01': 100}, {'001': 100}]"
