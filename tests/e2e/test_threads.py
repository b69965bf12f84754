"""States large enough to split over threads (20 qubits), run through the
host on one thread and on two: sweeps, a mid-circuit measurement, a reset and
sampling all take the threaded paths."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import assert_matches_distribution, samples_branching_kernels

# The GHZ kernel is the host benchmark's own.
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")

SCRIPT = textwrap.dedent("""
    import json
    import sys
    import cudaq

    sys.path.insert(0, BENCH_DIR)
    from host_kernels import ghz

    @cudaq.kernel
    def ghz_reset(n: int):
        q = cudaq.qvector(n)
        h(q[0])
        for i in range(n - 1):
            x.ctrl(q[i], q[i + 1])
        reset(q[0])
        if mz(q[n - 1]):
            x(q[0])
        mz(q)

    cudaq.set_target("vorn")
    print(json.dumps([dict(cudaq.sample(ghz_reset, 20, shots_count=100).items()),
                      dict(cudaq.sample(ghz, 22, shots_count=20000).items())]))
""").replace("BENCH_DIR", repr(BENCH))


@samples_branching_kernels
@pytest.mark.parametrize("threads", ["1", "2"])
def test_large_states_give_the_same_distributions_on_one_and_two_threads(tmp_path, threads):
    path = tmp_path / "threads_script.py"
    path.write_text(SCRIPT)
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    done = subprocess.run([sys.executable, str(path)], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    per_shot, sampled = json.loads(done.stdout.strip().split("\n")[-1])
    # After the reset q[0] copies q[19]: every qubit reads alike.
    assert_matches_distribution(per_shot, {"0" * 20: 0.5, "1" * 20: 0.5})
    assert_matches_distribution(sampled, {"0" * 22: 0.5, "1" * 22: 0.5})
