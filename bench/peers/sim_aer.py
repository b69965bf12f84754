"""Qiskit Aer: the statevector method in double precision with its default
gate fusion; threads by max_parallel_threads (0 = all cores)."""
import numpy as np
import qiskit
import qiskit_aer
from qiskit import QuantumCircuit
from qiskit_aer import AerSimulator

import circuits


class AerSim:
    def __init__(self, threads):
        self.sim = AerSimulator(method="statevector", precision="double", max_parallel_threads=threads)

    def info(self):
        return {"version": f"qiskit-aer {qiskit_aer.__version__}, qiskit {qiskit.__version__}", "precision": "double"}

    @staticmethod
    def _circuit(case, measure):
        qc = QuantumCircuit(case["n"])  # qubit i is bit i, as in circuits.py
        for name, qs, t in circuits.ops(case):
            if t is None:
                getattr(qc, name)(*qs)
            else:
                getattr(qc, name)(t, *qs)
        if measure:
            qc.measure_all()
        return qc

    def runner(self, case):
        qc = self._circuit(case, measure=True)
        shots, run = case["shots"], self.sim.run
        # Repeated copies of one gate are timed gate by gate, not fused.
        opts = {"fusion_enable": False} if case.get("copies") else {}
        return lambda: run(qc, shots=shots, **opts).result()

    def state(self, case):
        qc = self._circuit(case, measure=False)
        qc.save_statevector()
        return np.asarray(self.sim.run(qc).result().get_statevector(), dtype=np.complex128)
