"""Vorn, qpp-cpu and density-matrix-cpu through the CUDA-Q host (runs in the
project's .venv). Threads follow OMP_NUM_THREADS, which the driver sets for
the process. Noisy cases pass a cudaq.NoiseModel to cudaq.sample (or to
cudaq.observe with num_trajectories); amplitude damping is applied in the
kernel by cudaq.apply_noise, after every layer."""
import numpy as np

import circuits

# How the host names each gate of circuits.py to a noise model: the base
# gate and its number of controls ("cx" is "x" with one control).
NOISE_NAMES = {"h": ("h", 0), "x": ("x", 0), "rx": ("rx", 0), "ry": ("ry", 0), "rz": ("rz", 0),
               "cx": ("x", 1), "cz": ("z", 1), "cp": ("r1", 1), "swap": ("swap", 0)}


def noise_model(cudaq, case):
    """Depolarizing noise after every gate of the case, as circuits.py means
    it. A case with amplitude damping only gets an empty model: the kernel's
    apply_noise needs one to be set."""
    model = cudaq.NoiseModel()
    if not case.get("noise"):
        return model
    for name in sorted({name for name, _, _ in circuits.ops(case)}):
        gate, controls = NOISE_NAMES[name]
        qubits = controls + (2 if name == "swap" else 1)
        p = circuits.depolarizing(case, range(qubits))
        # Not Depolarization2: in CUDA-Q 0.13 that is two independent
        # one-qubit depolarizing channels (each Pauli with p/3 on each qubit),
        # not the two-qubit channel with p/15 on each of the 15 Paulis.
        channel = cudaq.DepolarizationChannel(p) if qubits == 1 else cudaq.Pauli2([p / 15] * 15)
        model.add_all_qubit_channel(gate, channel, controls)
    return model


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
            if case.get("damping"):
                return k.layered_damped, (n, depth, kinds, angles, float(case["damping"]))
            return k.layered, (n, depth, kinds, angles)
        if kind == "qft":
            return k.qft, (n,)
        if kind == "ghz":
            return k.ghz, (n,)
        gate = case.get("gate")
        qubits = list(case.get("qubits", ())) + [0, 0]
        kind_no = -1 if gate is None else circuits.GATE_KINDS[gate]
        return k.one_gate, (n, kind_no, qubits[0], qubits[1], circuits.GATE_ANGLE, case.get("copies", 1))

    def spin_op(self, case):
        make = {"x": self.cudaq.spin.x, "y": self.cudaq.spin.y, "z": self.cudaq.spin.z}
        op = None
        for coef, word in circuits.observable(case):
            term = coef * self._word(make, word)
            op = term if op is None else op + term
        return op

    @staticmethod
    def _word(make, word):
        out = None
        for q, letter in word:
            f = make[letter](q)
            out = f if out is None else out * f
        return out

    def runner(self, case):
        kernel, args = self._call(case)
        shots = case["shots"]
        sample = self.cudaq.sample
        if case.get("observe"):
            op, observe = self.spin_op(case), self.cudaq.observe
            if not circuits.noisy(case):
                return lambda: observe(kernel, op, *args).expectation()
            model = noise_model(self.cudaq, case)
            return lambda: observe(kernel, op, *args, noise_model=model, num_trajectories=shots).expectation()
        if circuits.noisy(case):
            model = noise_model(self.cudaq, case)
            return lambda: sample(kernel, *args, shots_count=shots, noise_model=model)
        return lambda: sample(kernel, *args, shots_count=shots)

    def expectation(self, case):
        return self.runner(case)()

    def counts(self, case):
        """Counts by bit string, qubit 0 first."""
        return dict(self.runner(case)().items())

    def state(self, case):
        kernel, args = self._call(case)
        # Amplitude index bit q is qubit q, as in circuits.py.
        return np.array(self.cudaq.get_state(kernel, *args), dtype=np.complex128)
