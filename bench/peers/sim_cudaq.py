"""Vorn and qpp-cpu through the CUDA-Q host (runs in the project's .venv).
Threads follow OMP_NUM_THREADS, which the driver sets for the process."""
import numpy as np

import circuits


class CudaqSim:
    def __init__(self, target, threads):
        import cudaq
        import cudaq_kernels
        self.cudaq = cudaq
        self.k = cudaq_kernels
        self.target = target
        cudaq.set_target(target)

    def info(self):
        from importlib.metadata import version
        host = f"CUDA-Q {version('cuda-quantum-cu12')}"
        what = "libnvqir-Vorn through " + host if self.target == "vorn" else "the host's own simulator, " + host
        return {"version": what, "precision": "double"}

    def _call(self, case):
        k, n = self.k, case["n"]
        kind = case["kind"]
        if kind == "layered":
            depth = case.get("depth", circuits.LAYERED_DEPTH)
            kinds, angles = circuits.layered_params(n, depth)
            return k.layered, (n, depth, kinds, angles)
        if kind == "qft":
            return k.qft, (n,)
        if kind == "ghz":
            return k.ghz, (n,)
        gate = case.get("gate")
        qubits = list(case.get("qubits", ())) + [0, 0]
        kind_no = -1 if gate is None else circuits.GATE_KINDS[gate]
        return k.one_gate, (n, kind_no, qubits[0], qubits[1], circuits.GATE_ANGLE, case.get("copies", 1))

    def runner(self, case):
        kernel, args = self._call(case)
        shots = case["shots"]
        sample = self.cudaq.sample
        return lambda: sample(kernel, *args, shots_count=shots)

    def state(self, case):
        kernel, args = self._call(case)
        # Amplitude index bit q is qubit q, as in circuits.py.
        return np.array(self.cudaq.get_state(kernel, *args), dtype=np.complex128)
