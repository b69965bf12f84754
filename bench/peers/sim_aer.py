"""Qiskit Aer: the statevector method in double precision with its default
gate fusion; threads by max_parallel_threads (0 = all cores). With a noise
model the same method runs one trajectory per shot; amplitude damping is
Aer's own error placed in the circuit after each layer, and a noisy
expectation value is save_expectation_value averaged over the shots (every
term evaluated on each trajectory)."""
import numpy as np
import qiskit
import qiskit_aer
from qiskit import QuantumCircuit
from qiskit_aer import AerSimulator
from qiskit.quantum_info import SparsePauliOp
from qiskit_aer.noise import NoiseModel, amplitude_damping_error, depolarizing_error

import circuits


def aer_depolarizing(p, k):
    """Aer's depolarizing_error(lam, k) is (1 - lam) rho + lam I / 2^k: the
    identity is among the 4^k Paulis it draws, so a non-identity Pauli comes
    with probability lam (4^k - 1) / 4^k. That is p for lam = p 4^k / (4^k - 1)."""
    return depolarizing_error(p * 4**k / (4**k - 1), k)


def noise_model(case):
    model = NoiseModel()
    if not case.get("noise"):
        return model
    for name, qs, _ in circuits.ops(case):
        if name not in model.noise_instructions:
            model.add_all_qubit_quantum_error(aer_depolarizing(circuits.depolarizing(case, qs), len(qs)), [name])
    return model


class AerSim:
    def __init__(self, threads):
        self.sim = AerSimulator(method="statevector", precision="double", max_parallel_threads=threads)

    def info(self):
        return {"version": f"qiskit-aer {qiskit_aer.__version__}, qiskit {qiskit.__version__}", "precision": "double"}

    @staticmethod
    def _circuit(case, measure):
        qc = QuantumCircuit(case["n"])  # qubit i is bit i, as in circuits.py
        damping = circuits.damping_after(case)
        for i, (name, qs, t) in enumerate(circuits.ops(case)):
            if t is None:
                getattr(qc, name)(*qs)
            else:
                getattr(qc, name)(t, *qs)
            if i in damping:
                # Aer's param_amp is the decay chance from |1>: the shared meaning.
                error = amplitude_damping_error(damping[i])
                for q in range(case["n"]):
                    qc.append(error, [q])
        if case.get("observe"):
            # Qiskit's labels put qubit 0 last; from_sparse_list takes qubit indices.
            terms = [("".join(c.upper() for _, c in word), [q for q, _ in word], coef)
                     for coef, word in circuits.observable(case)]
            qc.save_expectation_value(SparsePauliOp.from_sparse_list(terms, num_qubits=case["n"]),
                                      range(case["n"]))
        elif measure:
            qc.measure_all()
        return qc

    def runner(self, case):
        qc = self._circuit(case, measure=True)
        shots, run = case["shots"], self.sim.run
        # Repeated copies of one gate are timed gate by gate, not fused.
        opts = {"fusion_enable": False} if case.get("copies") else {}
        if circuits.noisy(case):
            opts["noise_model"] = noise_model(case)
        if case.get("observe"):
            return lambda: float(run(qc, shots=shots, **opts).result().data()["expectation_value"])
        return lambda: run(qc, shots=shots, **opts).result()

    def expectation(self, case):
        return self.runner(case)()

    def counts(self, case):
        # Aer's keys put qubit 0 last.
        return {bits[::-1]: c for bits, c in self.runner(case)().get_counts().items()}

    def state(self, case):
        qc = self._circuit(case, measure=False)
        qc.save_statevector()
        return np.asarray(self.sim.run(qc).result().get_statevector(), dtype=np.complex128)
