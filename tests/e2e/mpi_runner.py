"""Runs a Python script on several MPI ranks under the CUDA-Q host, with the
host's MPI plug-in built against the machine's MPI by the host's own
activate_custom_mpi.sh, as a user would.

    @requires_mpi
    def test_something(tmp_path):
        outs = run_ranks(tmp_path, SCRIPT, 2)   # one string per rank

What a rank prints goes to its own file (the ranks' standard outputs would
interleave) and comes back as that rank's string."""
import functools
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

requires_mpi = pytest.mark.skipif(shutil.which("mpiexec") is None or shutil.which("mpicxx") is None,
                                  reason="no MPI on this machine (scripts/setup installs Open MPI)")

# Ahead of the caller's script: the rank's prints into rank<r>.txt. The rank
# is known before MPI starts from what the launcher sets.
_PRELUDE = """\
import os as _os, sys as _sys
_rank = next((_os.environ[v] for v in ("OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK") if v in _os.environ), "0")
_sys.stdout = open(f"rank{_rank}.txt", "w", buffering=1)
del _os, _sys, _rank
"""


@functools.cache
def mpi_environment():
    """The environment that runs ranks on the machine's MPI: the host's MPI
    plug-in built (once per session) and named in CUDAQ_MPI_COMM_LIB, and
    mpiexec allowed to run as root."""
    activate = Path(sysconfig.get_paths()["platlib"]) / "distributed_interfaces" / "activate_custom_mpi.sh"
    libdir = subprocess.run(["mpicxx", "--showme:libdirs"], capture_output=True, text=True).stdout.split()[0]
    env = dict(os.environ, MPI_PATH=str(Path(libdir).parent), CXX="mpicxx",
               OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    built = subprocess.run(["bash", str(activate)], env=env, capture_output=True, text=True)
    plugin = activate.parent / "libcudaq_distributed_interface_mpi.so"
    assert built.returncode == 0 and plugin.exists(), built.stdout + built.stderr
    env["CUDAQ_MPI_COMM_LIB"] = str(plugin)
    return env


def run_ranks(tmp_path, script_text, ranks, timeout=300, check=True, env=None):
    """Runs script_text as `mpiexec -np <ranks> python` in tmp_path and
    returns what each rank printed, by rank ("" for a rank that printed
    nothing). With check, a nonzero exit fails the test with the ranks'
    standard error; a run past `timeout` seconds is ended, ranks and all,
    and fails the test."""
    (tmp_path / "ranks.py").write_text(_PRELUDE + script_text)
    run_env = dict(mpi_environment(), **(env or {}))
    mpi = subprocess.Popen(["mpiexec", "-np", str(ranks), "--oversubscribe", sys.executable, "ranks.py"],
                           cwd=tmp_path, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        _, err = mpi.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        timed_out = True
    if timed_out:
        # mpiexec ends its ranks on SIGTERM (they run in process groups of
        # their own, out of reach of its group's).
        mpi.terminate()
        try:
            _, err = mpi.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(mpi.pid, signal.SIGKILL)
            _, err = mpi.communicate()
        pytest.fail(f"{ranks} ranks still running after {timeout} s; they printed {_outputs(tmp_path, ranks)}\n{err}")
    if check and mpi.returncode != 0:
        pytest.fail(f"{ranks} ranks exited with {mpi.returncode}; they printed {_outputs(tmp_path, ranks)}\n{err}")
    return _outputs(tmp_path, ranks)


def _outputs(tmp_path, ranks):
    return [(tmp_path / f"rank{r}.txt").read_text() if (tmp_path / f"rank{r}.txt").exists() else ""
            for r in range(ranks)]
