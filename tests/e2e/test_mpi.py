"""Vorn under cudaq.mpi: two ranks split a Hamiltonian's terms and gather the
sum, with the host's MPI plug-in built against the machine's MPI by the
host's own activate_custom_mpi.sh, as a user would."""
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

SCRIPT = textwrap.dedent(
    """
    import cudaq
    from cudaq import spin

    cudaq.mpi.initialize()
    cudaq.set_target("vorn")
    rank, size = cudaq.mpi.rank(), cudaq.mpi.num_ranks()

    @cudaq.kernel
    def ansatz(theta: float):
        q = cudaq.qvector(2)
        x(q[0])
        ry(theta, q[1])
        x.ctrl(q[1], q[0])

    h = (5.907 - 2.1433 * spin.x(0) * spin.x(1) - 2.1433 * spin.y(0) * spin.y(1)
         + .21829 * spin.z(0) - 6.125 * spin.z(1))
    # Each term is used as it is reached: on 0.13 the iterator hands out one
    # object that the next step overwrites.
    mine = [cudaq.observe(ansatz, t, 0.59).expectation() for i, t in enumerate(h) if i % size == rank]
    total = sum(cudaq.mpi.all_gather(size, [sum(mine)]))
    # One file per rank: the ranks' standard outputs interleave.
    with open(f"rank{rank}.txt", "w") as out:
        out.write(f"{rank} {size} {len(mine)} {total}")
    cudaq.mpi.finalize()
    """
)


@pytest.mark.skipif(shutil.which("mpiexec") is None or shutil.which("mpicxx") is None,
                    reason="no MPI on this machine (scripts/setup installs Open MPI)")
def test_two_ranks_split_the_terms_and_gather_the_energy(tmp_path):
    activate = Path(sysconfig.get_paths()["platlib"]) / "distributed_interfaces" / "activate_custom_mpi.sh"
    libdir = subprocess.run(["mpicxx", "--showme:libdirs"], capture_output=True, text=True).stdout.split()[0]
    env = dict(os.environ, MPI_PATH=str(Path(libdir).parent), CXX="mpicxx",
               OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    built = subprocess.run(["bash", str(activate)], env=env, capture_output=True, text=True)
    plugin = activate.parent / "libcudaq_distributed_interface_mpi.so"
    assert plugin.exists(), built.stdout + built.stderr
    env["CUDAQ_MPI_COMM_LIB"] = str(plugin)

    (tmp_path / "split.py").write_text(SCRIPT)
    done = subprocess.run(["mpiexec", "-np", "2", "--oversubscribe", sys.executable, "split.py"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = [(tmp_path / f"rank{r}.txt").read_text().split() for r in range(2)]
    assert [line[:3] for line in lines] == [["0", "2", "3"], ["1", "2", "2"]]
    # The deuteron ansatz's energy at 0.59, as qpp-cpu gives it, on each rank.
    for line in lines:
        assert abs(float(line[3]) - (-1.748795)) < 1e-5
