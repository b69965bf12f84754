"""How many distinct trajectories the noisy cases' shots take, worked out
from the circuit alone, apart from any simulator: every shot draws its
choice at every depolarizing site with a seeded NumPy generator, as a
trajectory simulator would (the identity with 1 - p, else one of the
4^k - 1 other Pauli products, each equally likely). Shots whose draws agree
everywhere reach the same state. Amplitude damping is drawn by the state's
weights, so no count is possible without simulating: a case with it gets
None.

The counts are one seeded sample, not an average: a simulator's own draws
give other numbers of the same size."""
import numpy as np

import circuits

SEED = 28


def sites(case):
    """The depolarizing sites in circuit order: (op index, qubits k, p)."""
    out = []
    for i, (_, qs, _) in enumerate(circuits.ops(case)):
        p = circuits.depolarizing(case, qs)
        if p:
            out.append((i, len(qs), p))
    return out


def draw(case, shots, seed=SEED):
    """Every shot's choice at every site: 0 for the identity, else which of
    the 4^k - 1 non-identity Pauli products (1 … 4^k - 1)."""
    where = sites(case)
    rng = np.random.default_rng([seed, case["n"], shots])
    p = np.array([s[2] for s in where])
    others = np.array([4 ** s[1] - 1 for s in where])
    err = rng.random((shots, len(where))) < p
    which = 1 + np.floor(rng.random((shots, len(where))) * others).astype(np.int16)
    return np.where(err, which, 0).astype(np.int16)


def summary(case, shots=1000, seed=SEED):
    """{"distinct", "noiseless", "runs"} of `shots` shots drawn for the case
    (see count); None where a channel depends on the state."""
    if case.get("damping"):
        return None
    where = sites(case)
    return count(draw(case, shots, seed), [op for op, _, _ in where], len(circuits.ops(case)))


def count(choices, site_ops, length):
    """From every shot's choices (a row per shot, a column per site; the site
    in column j follows op site_ops[j] of `length` ops): distinct
    trajectories, shots that drew no error, and the work of simulating each
    distinct trajectory once where those that agree up to a site share the
    gates up to it, in runs of the whole circuit (as many as there are shots
    without sharing)."""
    rows = np.unique(choices, axis=0)  # sorted: each row shares its longest prefix with the one before
    runs = 1.0
    for prev, row in zip(rows[:-1], rows[1:]):
        part = int(np.argmax(prev != row))
        runs += (length - (site_ops[part] + 1)) / length
    return {"distinct": len(rows), "noiseless": int(np.sum(~choices.any(axis=1))), "runs": runs}


def noiseless_bound(case):
    """For amplitude damping: the chance that a shot never jumps is at least
    (1 - gamma)^(sites), whatever the state (each jump has chance at most
    gamma), times the chance of no depolarizing error."""
    gamma = case.get("damping", 0.0)
    n_damp = len(circuits.damping_after(case)) * case["n"]
    p = (1 - gamma) ** n_damp
    for _, _, q in sites(case):
        p *= 1 - q
    return p
