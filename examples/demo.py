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
def qft_round_trip(n: int, value: int):
    q = cudaq.qvector(n)
    for i in range(n):
        if (value >> i) & 1:
            x(q[i])
    # Fourier transform (without the final reversal of qubits) ...
    for i in range(n):
        j = n - 1 - i
        h(q[j])
        for k in range(j):
            r1.ctrl(math.pi / 2 ** (j - k), q[k], q[j])
    # ... and its inverse: the same gates in reverse order, angles negated.
    for j in range(n):
        for i in range(j):
            k = j - 1 - i
            r1.ctrl(-math.pi / 2 ** (j - k), q[k], q[j])
        h(q[j])
    mz(q)


def main():
    cudaq.set_target("vorn")
    shots = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    print(f"target: {cudaq.get_target().name}")
    print(f"GHZ on 5 qubits, {shots} shots:")
    print(cudaq.sample(ghz, 5, shots_count=shots))
    print(f"Fourier transform and its inverse on 6 qubits from the value 37, {shots} shots")
    print("(bit strings list qubit 0 first, so 37 reads 101001):")
    print(cudaq.sample(qft_round_trip, 6, 37, shots_count=shots))


if __name__ == "__main__":
    main()
