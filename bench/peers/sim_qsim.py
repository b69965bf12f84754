"""qsim through qsimcirq: Cirq circuits, default gate fusion, threads by its
`t` option (cpu_threads). qsimcirq keeps single-precision amplitudes only.
A circuit with noise channels runs one trajectory per repetition; its
noisy expectation values average ev_noisy_repetitions trajectories, every
observable evaluated on each."""
import cirq
import numpy as np
import qsimcirq

import circuits


class QsimSim:
    def __init__(self, threads):
        self.threads = threads
        self.sim = qsimcirq.QSimSimulator(qsim_options={"t": threads})
        # qsimcirq translates a circuit on every call (0.7 to 0.9 s for the
        # noisy layered circuit, as much as hundreds of its 16-qubit
        # trajectories); noisy runs keep the translation, as the CUDA-Q
        # targets keep their compiled kernel, so a case timed on fewer shots
        # does not scale it up.
        self.noisy_sim = qsimcirq.QSimSimulator(qsim_options={"t": threads}, circuit_memoization_size=64)

    def info(self):
        # qsimcirq loads the widest SIMD build the CPU supports (qsim_avx512, qsim_avx2, …).
        simd = qsimcirq.qsim.__name__.rsplit("_", 1)[-1].upper()
        return {"version": f"qsimcirq {qsimcirq.__version__} ({simd} build), cirq {cirq.__version__}",
                "precision": "single"}

    @staticmethod
    def _circuit(case, measure):
        n = case["n"]
        # Cirq's state vector puts LineQubit(0) in the highest bit; qubit i of
        # circuits.py (bit i) is therefore LineQubit(n - 1 - i).
        q = [cirq.LineQubit(n - 1 - i) for i in range(n)]
        gates = {
            "h": lambda a, t: cirq.H(*a),
            "x": lambda a, t: cirq.X(*a),
            "rx": lambda a, t: cirq.rx(t).on(*a),
            "ry": lambda a, t: cirq.ry(t).on(*a),
            "rz": lambda a, t: cirq.rz(t).on(*a),
            "cx": lambda a, t: cirq.CNOT(*a),
            "cz": lambda a, t: cirq.CZ(*a),
            "cp": lambda a, t: cirq.CZPowGate(exponent=t / np.pi).on(*a),
            "swap": lambda a, t: cirq.SWAP(*a),
        }
        ops = []
        damping = circuits.damping_after(case)
        for i, (name, qs, t) in enumerate(circuits.ops(case)):
            on = [q[i] for i in qs]
            ops.append(gates[name](on, t))
            p = circuits.depolarizing(case, qs)
            if p:
                # Cirq's p is the chance of a non-identity Pauli, each p / (4^k - 1): the shared meaning.
                ops.append(cirq.depolarize(p, n_qubits=len(on)).on(*on))
            if i in damping:
                # Cirq's gamma is the decay chance from |1>: the shared meaning.
                ops += [cirq.amplitude_damp(damping[i]).on(x) for x in q]
        if measure:
            ops.append(cirq.measure(*q, key="m"))
        # Cirq's default placement puts each channel in the moment after its
        # gate (it acts on the same qubits), as compact as the noiseless circuit.
        return cirq.Circuit(ops)

    @staticmethod
    def _observable(case):
        n = case["n"]
        letters = {"x": cirq.X, "y": cirq.Y, "z": cirq.Z}
        return sum(cirq.PauliString({cirq.LineQubit(n - 1 - q): letters[c] for q, c in word}, coefficient=coef)
                   for coef, word in circuits.observable(case))

    def runner(self, case):
        if case.get("observe"):
            circuit, obs = self._circuit(case, measure=False), self._observable(case)
            sim = qsimcirq.QSimSimulator(qsim_options={"t": self.threads, "r": case["shots"]},
                                         circuit_memoization_size=1)
            sim.simulate_expectation_values(circuit, observables=[obs])  # translates it, untimed
            return lambda: sim.simulate_expectation_values(circuit, observables=[obs])[0].real
        circuit = self._circuit(case, measure=True)
        shots, run = case["shots"], self.sim.run
        if circuits.noisy(case):
            run = self.noisy_sim.run
            run(circuit, repetitions=1)  # translates it, untimed
        return lambda: run(circuit, repetitions=shots)

    def expectation(self, case):
        return self.runner(case)()

    def counts(self, case):
        out = {}
        for row in self.runner(case)().measurements["m"]:  # column i is qubit i
            bits = "".join("1" if b else "0" for b in row)
            out[bits] = out.get(bits, 0) + 1
        return out

    def state(self, case):
        circuit = self._circuit(case, measure=False)
        res = self.sim.simulate(circuit, qubit_order=cirq.LineQubit.range(case["n"]))
        return np.asarray(res.final_state_vector, dtype=np.complex128)
