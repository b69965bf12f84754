"""The host benchmark kernels on vorn-gpu beside the host's own GPU target
in fp64 (nvidia, option fp64), each in its own process; prints medians and
the ratio. Needs an NVIDIA GPU: without one it says so and does nothing."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import host_bench  # noqa: E402

HOST_GPU = "nvidia:fp64"


def device_count():
    # The host counts devices the same way before it offers its GPU targets.
    try:
        out = subprocess.run(["nvidia-smi", "-L"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return 0
    if out.returncode != 0:
        return 0
    return sum(1 for line in out.stdout.splitlines() if line.startswith("GPU "))


def main():
    if device_count() == 0:
        print("bench-gpu: no CUDA device found (nvidia-smi lists none); nothing measured. "
              "Run it on a machine with an NVIDIA GPU.")
        return
    print(f"median of up to {host_bench.REPEATS} runs; ratio = nvidia fp64 time / vorn-gpu time")
    for case in host_bench.CASES:
        vorn = host_bench.measure("vorn-gpu", case, 0)
        host = host_bench.measure(HOST_GPU, case, 0)
        print(f"{case}:")
        print(f"  vorn-gpu             {vorn:9.3f} s")
        print(f"  nvidia (fp64)        {host:9.3f} s   ratio {host / vorn:6.2f}")


if __name__ == "__main__":
    main()
