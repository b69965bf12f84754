"""The benchmark's circuits as plain gate lists, so every simulator is handed
the same circuit. Qubit i is bit i of the amplitude index (little-endian);
each adapter maps that onto its own simulator's qubit labels.

A gate is (name, qubits, angle or None). Names: h, x, rx, ry, rz, cx, cz,
cp (controlled phase diag(1, 1, 1, e^{i angle}), control first), swap.
Every case ends with all qubits measured, `shots` times.

A case with "noise": [p1, p2] has depolarizing noise after every gate on
the gate's qubits: p1 after one-qubit gates, p2 after two-qubit gates. In
each simulator's terms the channel must mean the same: with probability 1 - p
nothing, else one of the 4^k - 1 Pauli products other than the identity on
the gate's k qubits, each equally likely (p/3 each for one qubit, p/15 for
two); each adapter converts p where its library's parameter means something
else.

A case with "damping": gamma (layered circuits only) has amplitude damping
on every qubit after every layer (after the layer's last two-qubit gate):
Kraus operators [[1, 0], [0, sqrt(1 - gamma)]] and [[0, sqrt(gamma)], [0, 0]],
drawn by their weights on the state. A case with "observe": terms asks for
the expectation value of a seeded sum of that many Pauli words
(pauli_terms) instead of samples; its "shots" are trajectories."""
import math
import random

LAYERED_SEED = 7
LAYERED_DEPTH = 20


def layered_params(n, depth=LAYERED_DEPTH, seed=LAYERED_SEED):
    """Per layer and qubit: the rotation's kind (0 = RX, 1 = RY), its angle,
    and the angle of the RZ that follows, drawn from a generator seeded with
    (seed, n), so a circuit depends only on (n, depth)."""
    rng = random.Random(seed * 1000003 + n)
    kinds, angles = [], []
    for _ in range(depth * n):
        kinds.append(rng.randrange(2))
        angles.append(rng.uniform(-math.pi, math.pi))
        angles.append(rng.uniform(-math.pi, math.pi))
    return kinds, angles


def layered(n, depth=LAYERED_DEPTH):
    kinds, angles = layered_params(n, depth)
    ops = []
    a = 0
    for layer in range(depth):
        for i in range(n):
            ops.append(("rx" if kinds[a] == 0 else "ry", (i,), angles[2 * a]))
            ops.append(("rz", (i,), angles[2 * a + 1]))
            a += 1
        for i in range(layer % 2, n - 1, 2):
            ops.append(("cx", (i, i + 1), None))
        for i in range((layer + 1) % 2, n - 1, 2):
            ops.append(("cz", (i, i + 1), None))
    return ops


def qft(n):
    """QFT of |1 0 … 0 1>: controlled phases, then the reversing swaps."""
    ops = [("x", (0,), None), ("x", (n - 1,), None)]
    for j in range(n - 1, -1, -1):
        ops.append(("h", (j,), None))
        for k in range(j):
            ops.append(("cp", (k, j), math.pi / 2.0 ** (j - k)))
    for i in range(n // 2):
        ops.append(("swap", (i, n - 1 - i), None))
    return ops


def ghz(n):
    return [("h", (0,), None)] + [("cx", (i, i + 1), None) for i in range(n - 1)]


# The per-gate sweep's gates; kind numbers are what the CUDA-Q kernel takes.
GATE_KINDS = {"h": 0, "rx": 1, "cx": 2, "cp": 3}
GATE_ANGLE = 0.7


def one_gate(gate, qubits, copies=1):
    """`copies` times the same gate; an empty circuit when gate is None (the
    fixed cost of a run)."""
    if gate is None:
        return []
    angle = GATE_ANGLE if gate in ("rx", "cp") else None
    return [(gate, tuple(qubits), angle)] * copies


def ops(case):
    kind, n = case["kind"], case["n"]
    if kind == "layered":
        return layered(n, case.get("depth", LAYERED_DEPTH))
    if kind == "qft":
        return qft(n)
    if kind == "ghz":
        return ghz(n)
    if kind == "gate":
        return one_gate(case.get("gate"), case.get("qubits", ()), case.get("copies", 1))
    raise ValueError(f"unknown circuit kind {kind!r}")


# The noisy benchmark cases' depolarizing probabilities (p1, p2): today's
# level first, then one ten times lower, where most shots draw no error.
NOISE_P1 = 0.001
NOISE_P2 = 0.01
NOISE_LEVELS = ((NOISE_P1, NOISE_P2), (0.0001, 0.001))
DAMPING_GAMMA = 0.001


def noisy(case):
    return bool(case.get("noise") or case.get("damping"))


def layer_ends(case):
    """Indices into ops(case) of the last gate of each layer (layered only)."""
    n, depth = case["n"], case.get("depth", LAYERED_DEPTH)
    per_layer = 2 * n + (n - 1)
    return set(range(per_layer - 1, per_layer * depth, per_layer))


def damping_after(case):
    """Gamma of the amplitude damping on every qubit after op i, by i."""
    gamma = case.get("damping")
    if not gamma:
        return {}
    if case["kind"] != "layered":
        raise ValueError("amplitude damping is placed after layers: layered circuits only")
    return dict.fromkeys(layer_ends(case), gamma)


def pauli_terms(n, terms, seed):
    """`terms` Pauli words on n qubits, three letters each on distinct qubits,
    with coefficients in [-1, 1), from a generator seeded with `seed`:
    [(coefficient, [(qubit, "x" | "y" | "z"), ...]), ...]."""
    import numpy as np
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(terms):
        word = [(int(q), "xyz"[rng.integers(3)]) for q in rng.choice(n, 3, replace=False)]
        out.append((float(rng.uniform(-1, 1)), word))
    return out


def observable(case):
    """The operator an "observe" case asks for; the seed is the term count,
    so the 1-term operator is not the first term of the 100-term one."""
    return pauli_terms(case["n"], case["observe"], seed=case["observe"])


def depolarizing(case, qubits):
    """The depolarizing probability after a gate on `qubits` (0 without noise)."""
    noise = case.get("noise")
    return noise[len(qubits) - 1] if noise else 0.0


def key(case):
    return tuple(sorted((k, tuple(v) if isinstance(v, list) else v) for k, v in case.items()))
