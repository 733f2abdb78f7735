"""Calibrated stimuli through Python: the command's samples bit for bit, the built-in
stimulus as before, the chain's pascal calibration and the stimuli's refusals."""

import subprocess

import numpy as np
import pytest

import corti
from support import assert_bits, corti_exe

CASES = [
    ("tone", dict(frequency=500, level=70, duration=0.2, ramp=5)),
    ("noise", dict(color="pink", band=(200, 6000), seed=99, level=50, fs=32000)),
    ("noise", dict(seed=4, duration=0.1)),
    ("click", dict(level=80, width=0.2, delay=2, duration=0.05)),
    ("sam", dict(frequency=2000, modulation=40, depth=0.8)),
    ("harmonic", dict(f0=150, harmonics=[2, 3, 4, 7], phase="schroeder", level=65)),
]


def option_words(parameters):
    words = []
    for name, value in parameters.items():
        text = ",".join(str(v) for v in value) if isinstance(value, (list, tuple)) else str(value)
        words += ["--" + name, text]
    return words


@pytest.mark.parametrize("kind,parameters", CASES)
def test_the_same_samples_as_the_command(kind, parameters, tmp_path):
    if not corti_exe():
        pytest.skip("no corti command (CORTI_EXE) to compare with")
    x = getattr(corti.stimulus, kind)(**parameters)
    assert x.dtype == np.float64 and x.ndim == 1
    file = tmp_path / f"{kind}.wav"
    subprocess.run([corti_exe(), "stimulus", kind, *option_words(parameters), "-o", str(file)], check=True,
                   capture_output=True)
    read, fs = corti.load_sound(file)
    assert fs == parameters.get("fs", 48000)
    assert_bits(read, x, kind)


def test_levels_in_pascals_and_the_chain_hears_them():
    x = corti.stimulus.tone(frequency=1000, level=60, duration=0.5)
    assert np.sqrt(np.mean(x**2)) == pytest.approx(20e-6 * 1000, rel=1e-12)
    r = corti.chain(x, 48000, calibration="pascal", channels=4)
    assert r.level == pytest.approx(60, abs=1e-9)
    assert r.calibration == "sound pressure in pascals"
    # A stream in pascals: its level is that of the RMS given, and it runs as the whole.
    quiet = corti.stimulus.tone(frequency=1000, level=47, duration=0.5)
    stream = corti.Chain(48000, rms=float(np.sqrt(np.mean(quiet**2))), calibration="pascal", channels=4)
    assert stream.level == pytest.approx(47, abs=1e-9)
    assert_bits(stream.process(quiet)["adaptstage"],
                corti.chain(quiet, 48000, calibration="pascal", channels=4)["adaptstage"], "stream")
    # The same seed, the same noise; another seed, another.
    assert_bits(corti.stimulus.noise(seed=3), corti.stimulus.noise(seed=3), "noise")
    assert not np.array_equal(corti.stimulus.noise(seed=3), corti.stimulus.noise(seed=4))
    with pytest.raises(corti.Error, match="^chain: level and calibration are two calibrations") as e:
        corti.chain(x, 48000, calibration="pascal", level=60)
    assert e.value.identifier == "corti:calibration"


def test_the_built_in_stimulus_is_still_called_as_before():
    x, fs = corti.stimulus()
    assert fs == 16000 and x.shape == (11200,)
    # Each of its two sounds at an RMS of 1.
    assert np.sqrt(np.mean(x[800:5600] ** 2)) == pytest.approx(1, rel=1e-12)
    assert np.sqrt(np.mean(x[7200:9600] ** 2)) == pytest.approx(1, rel=1e-12)


@pytest.mark.parametrize("call,identifier,message", [
    (lambda: corti.stimulus.tone(frequency=30000), "corti:frequency",
     "^stimulus: frequency takes a frequency in Hz above 0 and below fs/2 \\(24000 Hz\\), got '30000'$"),
    (lambda: corti.stimulus.noise(color="brown"), "corti:color", "^stimulus: color takes white or pink"),
    (lambda: corti.stimulus.harmonic(harmonics=[1, 1]), "corti:harmonics", "each harmonic number once"),
    (lambda: corti.stimulus.sam(depth="deep"), "corti:depth", "depth takes a number, got 'deep'"),
])
def test_refusals_in_the_commands_words(call, identifier, message):
    with pytest.raises(corti.Error, match=message) as e:
        call()
    assert e.value.identifier == identifier
