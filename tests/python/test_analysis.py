"""corti.analysis: the numbers of corti analyze and of the validation report, its measures on
responses of your own, its figures and its refusals."""

import math
import re
import subprocess

import numpy as np
import pytest

import corti
from support import SOURCE, corti_exe


def reported(quantity):
    for line in (SOURCE / "docs" / "validation" / "report.md").read_text().splitlines():
        if line.startswith(f"| {quantity} |"):
            return line.split("|")[3].strip()
    raise AssertionError(f"no row {quantity!r}")


def test_rate_level_is_the_commands_and_the_validations():
    r = corti.analysis.rate_level(1000, model="nerve")
    assert r.levels.shape == r.sustained.shape == r.onset.shape == (21,)
    assert f"{r.spontaneous:.4g}" == reported("spontaneous rate (spikes/s)")
    assert f"{r.saturation:.4g}" == reported("sustained saturation rate (spikes/s)")
    assert f"{r.dynamic_range:.4g}" == reported("dynamic range, 10-90 % of the sustained rise (dB)")
    if not corti_exe():
        pytest.skip("no corti command (CORTI_EXE) to compare with")
    out = subprocess.run([corti_exe(), "analyze", "rate-level", "--model", "nerve"], check=True,
                         capture_output=True, text=True).stdout
    assert f"threshold: {r.threshold:.4g} dB SPL" in out
    for level, sustained in zip(r.levels, r.sustained):
        assert re.search(rf"^ +{level:g} +{sustained:.4g} ", out, re.M)


def test_measures_of_a_response_of_ones_own():
    fs, f = 48000, 250
    t = np.arange(19200) / fs
    response = 1 + np.cos(2 * np.pi * f * t)
    phase, values, vs = corti.analysis.period_histogram(response, fs, f, 4)
    assert vs == pytest.approx(0.5, abs=1e-9)
    assert phase.tolist() == [0.125, 0.375, 0.625, 0.875]
    assert values[0] > 1.5 and values[2] < 0.5
    assert corti.analysis.psth(np.arange(10.0), 1000, 5).tolist() == [2.0, 7.0]


def test_tuning_excitation_and_tone_response():
    t = corti.analysis.tuning_curves([500, 1000, 2000], [0, 20, 40, 60, 80], model="nerve", channels=3,
                                     low=500, high=2000)
    assert t.thresholds.shape == (3, 3)
    assert np.allclose(t.best_frequency, [500, 1000, 2000])
    e = corti.analysis.excitation_pattern(2000, 60, model="nerve", channels=8)
    assert abs(math.log2(e.fc[np.argmax(e.sustained)] / 2000)) < 0.5
    psth, period = corti.analysis.tone_response(500, 60, bin=10, bins=8, model="nerve", channels=4)
    assert psth.time[:3].tolist() == [0, 10, 20] and psth.psth.shape == (70,)
    assert period.phase.shape == period.period.shape == (8,) and period.vector_strength > 0.5


def test_figures_and_refusals():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    r = corti.analysis.rate_level(1000, levels=[0, 40, 80], channels=4)
    ax = r.plot()
    assert ax.get_xlabel() == "level (dB SPL)"
    assert [line.get_label() for line in ax.get_lines()] == ["sustained (last 100 ms)", "onset (highest 1 ms)"]
    assert ax.get_lines()[0].get_xdata().tolist() == [0, 40, 80]
    assert ax.get_xscale() == "linear"
    assert corti.analysis.excitation_pattern(channels=4).plot().get_xscale() == "log"
    with pytest.raises(corti.Error, match="^analysis: channels takes a whole number") as e:
        corti.analysis.rate_level(channels=0)
    assert e.value.identifier == "corti:channels"
