"""The plug-in as a CUDA-Q target."""
import os
import subprocess
import sys
import textwrap

import cudaq
import numpy as np


def run_script(folder, text, env=None):
    # Kernels need their source on disk.
    path = folder / "kernel_script.py"
    path.write_text(text)
    done = subprocess.run([sys.executable, str(path)], env=env, cwd=folder, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@cudaq.kernel
def all_zero(n: int):
    q = cudaq.qvector(n)
    mz(q)


def test_target_selects_vorn(target):
    cudaq.set_target(target)
    assert cudaq.get_target().name == target
    counts = cudaq.sample(all_zero, 4, shots_count=500)
    assert dict(counts.items()) == {"0000": 500}


def test_fresh_state_is_all_zero(target):
    # Through the array: the host's indexing of a state wraps around, so
    # iterating it never ends.
    assert np.array(cudaq.get_state(all_zero, 2)).tolist() == [1, 0, 0, 0]


def test_default_simulator_variable_selects_vorn(target, tmp_path):
    script = textwrap.dedent(
        """
        import cudaq
        @cudaq.kernel
        def k():
            q = cudaq.qvector(2)
            x(q[1])
            mz(q)
        print(cudaq.get_target().name)
        print(dict(cudaq.sample(k, shots_count=100).items()))
        """
    )
    env = dict(os.environ, CUDAQ_DEFAULT_SIMULATOR=target)
    out = run_script(tmp_path, script, env).split("\n")
    assert out[0] == target
    assert out[1] == "{'01': 100}"


def test_success_writes_no_log(target, tmp_path):
    script = textwrap.dedent(
        f"""
        import cudaq
        cudaq.set_target("{target}")
        @cudaq.kernel
        def k():
            q = cudaq.qvector(3)
            h(q[0])
            x.ctrl(q[0], q[1])
            mz(q)
        cudaq.sample(k)
        """
    )
    run_script(tmp_path, script)
    assert not (tmp_path / "logs").exists()
