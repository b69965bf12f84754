"""Vorn under cudaq.mpi: two ranks split a Hamiltonian's terms and gather the
sum, with the host's MPI plug-in built against the machine's MPI by the
host's own activate_custom_mpi.sh, as a user would."""
import textwrap

from mpi_runner import requires_mpi, run_ranks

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
    print(rank, size, len(mine), total)
    cudaq.mpi.finalize()
    """
)


@requires_mpi
def test_two_ranks_split_the_terms_and_gather_the_energy(tmp_path):
    lines = [out.split() for out in run_ranks(tmp_path, SCRIPT, 2)]
    assert [line[:3] for line in lines] == [["0", "2", "3"], ["1", "2", "2"]]
    # The deuteron ansatz's energy at 0.59, as qpp-cpu gives it, on each rank.
    for line in lines:
        assert abs(float(line[3]) - (-1.748795)) < 1e-5
