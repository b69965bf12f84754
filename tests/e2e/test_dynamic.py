"""Measure, reset and measure again on each Vorn target: what a measurement
records is the value measured, with the correlations of one run per shot."""
import cudaq
import pytest

import dynamic_kernels as dk
from conftest import assert_matches_distribution, use_target

SHOTS = 2000
# Every kernel here runs on vorn's single-precision build as well.
ALSO_FP32_CPU = True


def counts_on(target, kernel, *args, shots=SHOTS, explicit=False):
    use_target(target)
    result = cudaq.sample(kernel, *args, shots_count=shots, explicit_measurements=explicit)
    return result, dict(result.items())


@pytest.mark.parametrize(
    "kernel, args, explicit, want",
    [
        (dk.measure_reset_measure, (), True, {"11": 1.0}),
        (dk.measure_reset_measure, (), False, {"1": 1.0}),
        (dk.entangled_measure_reset, (), True, {"00": 0.5, "11": 0.5}),
        (dk.reset_entangled_then_sample, (), False, {"0": 0.5, "1": 0.5}),
        (dk.measure_twice, (), True, {"00": 0.5, "11": 0.5}),
        (dk.several_rounds, (3,), True, {f"{a}{b}{c}1": 0.125 for a in "01" for b in "01" for c in "01"}),
        (dk.reset_fresh_qubit, (), False, {"00": 0.5, "11": 0.5}),
        # Syndromes 01 in each of three rounds, then the data.
        (dk.repetition_code_rounds, (3,), True, {"010101001": 0.5, "010101110": 0.5}),
    ],
    ids=["x-mz-reset-x-mz", "same-implicit", "bell-mz-reset", "reset-half-bell", "mz-twice", "rounds",
         "reset-fresh", "repetition-code"],
)
def test_recorded_values(target, kernel, args, explicit, want):
    _, counts = counts_on(target, kernel, *args, explicit=explicit)
    assert sum(counts.values()) == SHOTS
    assert_matches_distribution(counts, want)


def test_named_register_keeps_the_measured_value(target):
    result, _ = counts_on(target, dk.named_register_then_reset, shots=100)
    assert dict(result.get_register_counts("r1").items()) == {"1": 100}
    # The global register holds the qubit measured at the end only, as the
    # host's own simulator reports it.
    assert dict(result.items()) == {"0": 100}
