"""Shared helpers for the end-to-end tests: they drive the real CUDA-Q host
on Vorn's targets and compare with the host's own CPU simulator, qpp-cpu.

Every test taking the `target` fixture runs once per target named by
--targets (default "vorn"); "vorn,vorn-gpu" runs them on both plug-ins."""
import math

import cudaq
import numpy as np
import pytest
from scipy import stats

# The host's minor release ("CUDA-Q Version 0.14.2 (...)"): from 0.14 it
# refuses to sample kernels that branch on measurements (cudaq.run takes them).
CUDAQ_MINOR = int(cudaq.__version__.split()[2].split(".")[1])
samples_branching_kernels = pytest.mark.skipif(
    CUDAQ_MINOR >= 14, reason="from 0.14 the host refuses to sample kernels that branch on measurements")


def term_count(op):
    """Terms of a spin operator: a property from 0.14, a method before, and
    nothing on 0.13's single term."""
    count = getattr(op, "term_count", None)
    if isinstance(count, int):
        return count
    return op.get_term_count() if hasattr(op, "get_term_count") else 1


# Each statistical check may raise a false alarm with probability at most
# ALPHA; with well under a thousand checks in the suite the chance of any
# false alarm in a run stays below one in a million.
ALPHA = 1e-9


def use_target(spec):
    """Selects a target named "name" or "name:option" (as "vorn-gpu:fp32")."""
    name, _, option = spec.partition(":")
    if option:
        cudaq.set_target(name, option=option)
    else:
        cudaq.set_target(name)


def sample(target, kernel, *args, shots=20000):
    previous = cudaq.get_target().name
    use_target(target)
    try:
        return dict(cudaq.sample(kernel, *args, shots_count=shots).items())
    finally:
        cudaq.set_target(previous)


def state_on(target, kernel, *args):
    """The kernel's final state on the target, as a NumPy vector."""
    previous = cudaq.get_target().name
    use_target(target)
    try:
        return np.array(cudaq.get_state(kernel, *args), dtype=complex)
    finally:
        cudaq.set_target(previous)


def exact_probabilities(kernel, *args):
    """Born probabilities by bit string (qubit 0 first), from qpp-cpu's state."""
    state = state_on("qpp-cpu", kernel, *args)
    n = int(round(math.log2(len(state))))
    probs = {}
    for i, a in enumerate(state):
        p = abs(a) ** 2
        if p > 1e-14:
            # State index bit q is qubit q; bit strings list qubit 0 first.
            probs["".join("1" if (i >> q) & 1 else "0" for q in range(n))] = p
    return probs


def assert_matches_distribution(counts, probs, alpha=ALPHA):
    """Pearson chi-square goodness of fit; bins with small expectation are
    pooled so the chi-square approximation holds. Outcomes of probability
    zero must never appear."""
    shots = sum(counts.values())
    impossible = {k: v for k, v in counts.items() if probs.get(k, 0.0) < 1e-12}
    assert not impossible, f"impossible outcomes observed: {impossible}"
    expected, observed = [], []
    pool_e = pool_o = 0.0
    for key, p in probs.items():
        e = p * shots
        if e < 5:
            pool_e += e
            pool_o += counts.get(key, 0)
        else:
            expected.append(e)
            observed.append(counts.get(key, 0))
    if pool_e > 0:
        expected.append(pool_e)
        observed.append(pool_o)
    if len(expected) < 2:
        return
    chi2 = sum((o - e) ** 2 / e for o, e in zip(observed, expected))
    p_value = stats.chi2.sf(chi2, len(expected) - 1)
    assert p_value > alpha, f"chi2={chi2:.1f} dof={len(expected) - 1} p={p_value:.2e}\ncounts={counts}\nprobs={probs}"


def assert_same_distribution(counts_a, counts_b, alpha=ALPHA):
    """Chi-square test of homogeneity between two samples (for kernels with
    mid-circuit measurement, whose distribution has no single state)."""
    keys = sorted(set(counts_a) | set(counts_b))
    table = np.array([[counts_a.get(k, 0) for k in keys], [counts_b.get(k, 0) for k in keys]], dtype=float)
    totals = table.sum(axis=0)
    # Pool rare outcomes so every expected cell is at least 5.
    n = table.sum(axis=1, keepdims=True)
    expected_min = totals * n.min() / n.sum()
    rare = expected_min < 5
    if rare.any():
        pooled = table[:, rare].sum(axis=1, keepdims=True)
        table = np.concatenate([table[:, ~rare], pooled], axis=1)
    table = table[:, table.sum(axis=0) > 0]
    if table.shape[1] < 2:
        return
    _, p_value, _, _ = stats.chi2_contingency(table, correction=False)
    assert p_value > alpha, f"p={p_value:.2e}\nvorn={counts_a}\nqpp={counts_b}"


def pytest_addoption(parser):
    parser.addoption("--targets", default="vorn",
                     help="comma-separated Vorn targets the target-parametrised tests run on (vorn, vorn-gpu)")


def pytest_generate_tests(metafunc):
    if "target" in metafunc.fixturenames:
        targets = metafunc.config.getoption("targets").split(",")
        # A module that sets ALSO_FP32 runs on the single-precision build of
        # each named target as well; ALSO_FP32_CPU on vorn's alone.
        if getattr(metafunc.module, "ALSO_FP32", False):
            targets += [t + ":fp32" for t in ("vorn", "vorn-gpu") if t in targets]
        elif getattr(metafunc.module, "ALSO_FP32_CPU", False) and "vorn" in targets:
            targets.append("vorn:fp32")
        metafunc.parametrize("target", targets, scope="session")


@pytest.fixture(autouse=True)
def _vorn_target(request):
    use_target(request.getfixturevalue("target") if "target" in request.fixturenames else "vorn")
    yield
