"""Runs real kernels on the Vorn CPU simulator through CUDA-Q."""
import math
import sys

import cudaq


@cudaq.kernel
def ghz(n: int):
    q = cudaq.qvector(n)
    h(q[0])
    for i in range(n - 1):
        x.ctrl(q[i], q[i + 1])
    mz(q)


@cudaq.kernel
def qft_of_basis_state(n: int, value: int):
    q = cudaq.qvector(n)
    for i in range(n):
        if (value >> i) & 1:
            x(q[i])
    for i in range(n):
        j = n - 1 - i
        h(q[j])
        for k in range(j):
            r1.ctrl(math.pi / 2 ** (j - k), q[k], q[j])
    # Inverse rotation of the phases back to the value, then measure.
    for i in range(n):
        j = n - 1 - i
        for k in range(j):
            r1.ctrl(-math.pi / 2 ** (j - k), q[k], q[j])
        h(q[j])
    mz(q)


def main():
    cudaq.set_target("vorn")
    shots = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    print(f"target: {cudaq.get_target().name}")
    print(f"GHZ on 5 qubits, {shots} shots:")
    print(cudaq.sample(ghz, 5, shots_count=shots))
    print(f"QFT and its inverse on 4 qubits from |0101>, {shots} shots:")
    print(cudaq.sample(qft_of_basis_state, 4, 5, shots_count=shots))


if __name__ == "__main__":
    main()
