"""Qulacs: a QuantumCircuit applied to a fresh QuantumState, then sampled;
double precision; threads follow OMP_NUM_THREADS. A noisy case adds
Qulacs' depolarizing noise gates and runs through its NoiseSimulator, which
draws the noise of every shot first and simulates each distinct draw once
(shots whose draws coincide share one trajectory); with amplitude damping
each shot is one run of the circuit on a fresh state. Qulacs has no noisy
expectation values: it runs no "observe" case."""
import numpy as np
import qulacs
from qulacs import NoiseSimulator, QuantumCircuit, QuantumState
from qulacs import gate as G

import circuits


def _cp(a, t):
    # Qulacs has no controlled-phase gate of its own; this is the usual way.
    g = G.to_matrix_gate(G.U1(a[1], t))
    g.add_control_qubit(a[0], 1)
    return g


# Qulacs' RX/RY/RZ rotate by the opposite sign; RotX/RotY/RotZ are exp(-i t P / 2).
GATES = {
    "h": lambda a, t: G.H(a[0]),
    "x": lambda a, t: G.X(a[0]),
    "rx": lambda a, t: G.RotX(a[0], t),
    "ry": lambda a, t: G.RotY(a[0], t),
    "rz": lambda a, t: G.RotZ(a[0], t),
    "cx": lambda a, t: G.CNOT(a[0], a[1]),
    "cz": lambda a, t: G.CZ(a[0], a[1]),
    "cp": _cp,
    "swap": lambda a, t: G.SWAP(a[0], a[1]),
}


def _depolarizing(qs, p):
    # Qulacs' prob is the chance of a non-identity Pauli, each prob / (4^k - 1): the shared meaning.
    return G.DepolarizingNoise(qs[0], p) if len(qs) == 1 else G.TwoQubitDepolarizingNoise(qs[0], qs[1], p)


class QulacsSim:
    def __init__(self, threads):
        pass

    def info(self):
        return {"version": f"qulacs {qulacs.__version__}", "precision": "double"}

    @staticmethod
    def _circuit(case):
        n = case["n"]
        c = QuantumCircuit(n)
        damping = circuits.damping_after(case)
        for i, (name, qs, t) in enumerate(circuits.ops(case)):
            c.add_gate(GATES[name](qs, t))
            p = circuits.depolarizing(case, qs)
            if p:
                c.add_gate(_depolarizing(qs, p))
            if i in damping:
                # Qulacs' prob is the decay chance from |1>: the shared meaning.
                for q in range(n):
                    c.add_gate(G.AmplitudeDampingNoise(q, damping[i]))
        return c

    def runner(self, case):
        n, shots, c = case["n"], case["shots"], self._circuit(case)
        if case.get("damping"):
            # NoiseSimulator draws amplitude damping apart from the state (its
            # counts fail the exact-distribution check); a circuit applied to a
            # state draws each Kraus operator by its weight: one run per shot.
            def run_each():
                out = []
                for _ in range(shots):
                    s = QuantumState(n)
                    c.update_quantum_state(s)
                    out += s.sampling(1)
                return out

            return run_each
        if circuits.noisy(case):
            return lambda: NoiseSimulator(c, QuantumState(n)).execute(shots)

        def run():
            s = QuantumState(n)
            c.update_quantum_state(s)
            return s.sampling(shots)

        return run

    def counts(self, case):
        n, out = case["n"], {}
        for x in self.runner(case)():  # bit i is qubit i
            bits = "".join("1" if (x >> i) & 1 else "0" for i in range(n))
            out[bits] = out.get(bits, 0) + 1
        return out

    def state(self, case):
        s = QuantumState(case["n"])
        self._circuit(case).update_quantum_state(s)
        return np.asarray(s.get_vector(), dtype=np.complex128)
