"""The chain through Python: any cut of a sound gives the bits of the whole, the bits of
`corti chain` for the same settings, its settings and their refusals, sounds from files,
and the picture."""

import os
import re
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

import corti
from support import SOURCE, assert_bits, corti_exe


def sound(n=3000, fs=16000, seed=5):
    """A seeded noise burst in a tone, in [-1, 1)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    return 0.3 * np.sin(2 * np.pi * 1000 * t) + 0.2 * rng.uniform(-1, 1, n) * (t > 0.05)


def write_wav(path, channels, fs):
    """16-bit samples, the channels interleaved; returns them as libsndfile reads them."""
    ints = np.round(np.column_stack(channels) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(ints.shape[1])
        w.setsampwidth(2)
        w.setframerate(fs)
        w.writeframes(ints.tobytes())
    return ints / 32768.0


SETTINGS = [
    {},
    {"channels": 6, "low": 200, "high": 5000, "chirp": True, "loops": (5, 50), "level": 70},
    {"channels": 5, "model": "meddis1986", "stop": "deadtime", "save": ("x", "deadtime")},
]


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "chirp", "stop"])
def test_any_cut_gives_the_bits_of_the_whole(settings):
    x = sound()
    whole = corti.chain(x, 16000, **settings)
    rng = np.random.default_rng(7)
    settings = dict(settings, level=settings.get("level", 60))
    # The whole on one thread per core; the cuts on one thread and on three.
    for block, threads in ((4000, 1), (97, 3)):
        stream = corti.Chain(16000, rms=corti.rms(x), block=block, threads=threads, **settings)
        cuts = np.sort(rng.choice(np.arange(1, len(x)), 6, replace=False))
        pieces = [stream.process(piece) for piece in np.split(x, cuts)]
        # Every stage's computing so far, by name in the chain's order (corti_scaling's shares).
        spent = stream.stage_seconds
        assert list(spent) == stream.stages and all(t > 0 for t in spent.values()), spent
        tail = stream.finish()
        assert stream.position == 0  # finish() leaves the chain at rest for the next sound
        assert list(pieces[0]) == list(whole.outputs) == stream.saved
        for name, expected in whole.outputs.items():
            assert tail[name].shape == (0, expected.shape[1])
            joined = np.concatenate([p[name] for p in pieces] + [tail[name]])
            assert_bits(joined, expected, f"{name}, block {block}, {threads} threads")
        # After finish() the same sound gives the same bits again.
        again = stream.process(x)
        for name, expected in whole.outputs.items():
            assert_bits(again[name], expected, f"{name} again")


@pytest.mark.skipif(not corti_exe(), reason="CORTI_EXE does not name the corti command")
@pytest.mark.parametrize("settings, options", [
    ({}, []),
    ({"channels": 6, "low": 200, "high": 5000, "chirp": True, "loops": (5, 50), "level": 70},
     ["--channels", "6", "--low", "200", "--high", "5000", "--chirp", "--loops", "5,50", "--level", "70"]),
    ({"channels": 5, "full_scale": 95.5, "model": "nerve"},
     ["--channels", "5", "--full-scale", "95.5", "--model", "nerve"]),
    # The hair cell's chain, the default before dau1996, by the same settings.
    ({"channels": 4, "model": "meddis1986", "loops": (5, 50, 129, 253, 500), "softclip": True},
     ["--channels", "4", "--model", "meddis1986", "--loops", "5,50,129,253,500", "--softclip"]),
    ({"channels": 4, "limit": 10}, ["--channels", "4", "--limit", "10"]),
], ids=["defaults", "chirp", "full-scale nerve", "hair cell's chain", "limit"])
def test_the_bits_of_corti_chain(tmp_path, settings, options):
    h5py = pytest.importorskip("h5py")
    fs = 16000
    left, right = sound(2400, fs, 1), sound(2400, fs, 2)
    mixed = write_wav(tmp_path / "s.wav", [left, right], fs).mean(axis=1)
    samples, rate = corti.load_sound(tmp_path / "s.wav")
    assert rate == fs
    assert_bits(samples, mixed)
    run = subprocess.run([corti_exe(), "chain", str(tmp_path / "s.wav"), "-o", str(tmp_path / "out"), *options],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    result = corti.chain(samples, rate, **settings)
    with h5py.File(tmp_path / "out" / "chain.mat", "r") as mat:
        def read(name):
            v = mat[name][()]
            if v.dtype.names:  # complex, as a pair of parts
                z = np.empty(v.shape, np.complex128)
                z.real, z.imag = v["real"], v["imag"]
                v = z
            return v.T
        about = {"fs", "fs_sound", "fc", "b", "a", "t0", "level", "gain", "duration", "calibration", "model", "settings", "version", "source"}
        assert set(mat) == set(result.outputs) | about | {name + "_units" for name in result.outputs}
        for name in result.outputs:
            assert_bits(result[name], read(name), name)
        assert_bits(result.fc, read("fc"), "fc")
        assert_bits(result.b, read("b"), "b")
        assert_bits(result.a, read("a"), "a")


def test_settings_and_their_refusals():
    c = corti.Chain(16000, channels=3, model="meddis1986", loops=(10,), deadtime=False, softclip=True, save="softclip")
    assert c.stages == ["phasorfilter", "haircell", "adaptstage", "softclip"]
    assert c.saved == ["softclip"]
    assert c.fc.shape == (3, 1) and c.fc[-1, 0] == 0.4 * 16000  # high: 8000, or 0.4 fs when lower
    assert corti.Chain(44100, channels=2).fc[-1, 0] == 8000
    assert corti.Chain(16000, model="meddis1986", stop="haircell").stages == ["phasorfilter", "haircell"]
    assert corti.Chain(16000, threads=4).stages[-1] == "adaptstage"
    assert corti.Chain(16000, fast_maths=True).stages[-1] == "adaptstage"
    # No model given is dau1996, and perception is the same.
    for model in ({}, {"model": "perception"}, {"model": "dau1996"}):
        assert corti.Chain(16000, **model).stages == ["phasorfilter", "halfwave", "lowpass", "floor", "adaptstage"]
    # Refused with the identifier and the words of corti chain's own check (the
    # front-end table in tests/data holds the cases every front end shares).
    for settings, identifier, text in [
        ({"channel": 3}, "corti:setting", "^chain: there is no setting 'channel'; the settings are model, "),
        ({"low": 9000}, "corti:range", "^chain: frequency range 9000 to 6400 Hz: low and high must satisfy"),
        ({"channels": 0}, "corti:channels", "^chain: channels takes a whole number from 1 to 4096, got '0'$"),
        ({"loops": (10, -1)}, "corti:loops", r"^chain: loops takes time constants in ms \(milliseconds\), from 1 to "),
        # Seconds given for milliseconds: refused, saying the unit.
        ({"loops": (0.005, 0.05)}, "corti:loops", r"in ms \(milliseconds\), .*, got '0.005'$"),
        ({"save": ("chirpcascade",)}, "corti:save", "^chain: save chirpcascade names an output that this chain does not make$"),
        ({"save": ("nothing",)}, "corti:save", "^chain: save takes x, gammachirp_level, chirpcascade_level, stage names or none, got 'nothing'$"),
        ({"stop": "nothing"}, "corti:stop", "^chain: stop takes a stage name"),
        ({"loops": (), "stop": "adaptstage"}, "corti:stop", "^chain: stop adaptstage names a stage that does not run$"),
        ({"block": 0}, "corti:block", "block takes a whole number of samples from 1 to 1048576, got '0'"),
        ({"threads": 0}, "corti:threads", "threads takes a whole number from 1 to 1024, got '0'"),
        ({"channels": "x"}, "corti:channels", "^chain: channels takes a whole number from 1 to 4096, got 'x'$"),
        ({"channels": 3.5}, "corti:channels", "^chain: channels takes a whole number from 1 to 4096, got '3.5'$"),
        ({"low": "low"}, "corti:low", "^chain: low takes a number, got 'low'$"),
        ({"level": "loud"}, "corti:level", "^chain: level takes a number, got 'loud'$"),
        ({"level": 60, "full_scale": 100}, "corti:calibration", "^chain: level and full_scale are two calibrations"),
        ({"loops": (10, "x")}, "corti:loops", "^chain: loops takes a number, got 'x'$"),
        ({"stop": 3}, "corti:stop", r"^chain: stop takes a stage name \(.*\), got '3'$"),
        ({"block": "b"}, "corti:block", "^chain: block takes a whole number of samples from 1 to 1048576, got 'b'$"),
        ({"chirp": "yes"}, "corti:chirp", "^chain: chirp takes true or false, got 'yes'$"),
        ({"model": "cat"}, "corti:model", "^chain: model takes nerve, meddis1990, meddis1986, perception or dau1996, got 'cat'$"),
        ({"rms": "r"}, "corti:rms", "^chain: rms takes a number, got 'r'$"),
        ({"frames": 10}, "", "^chain: frames is for a whole sound"),
    ]:
        with pytest.raises(corti.Error, match=text) as refused:
            corti.Chain(16000, **settings)
        assert refused.value.identifier == identifier, settings
    with pytest.raises(corti.Error, match="^chain: compress deflates the outputs of a file") as refused:
        corti.chain(np.ones(100), 16000, channels=2, compress=True)
    assert refused.value.identifier == "corti:compress"
    # The presets and the settings of a whole sound, for the stream and the whole alike.
    assert corti.Chain(16000, model="meddis1986").stages == ["phasorfilter", "haircell", "deadtime"]
    assert corti.Chain(18000, model="nerve").stages == ["phasorfilter", "ihclowpass", "haircell", "deadtime"]
    assert corti.Chain(16000, full_scale=100).calibration == "full scale 100 dB SPL"
    assert corti.Chain(16000, model="meddis1986", skip="deadtime").stages[-1] == "haircell"
    # NaN in a stream is refused as in a whole sound, counted from the stream's start.
    stream = corti.Chain(16000, channels=2)
    stream.process(np.ones(10))
    with pytest.raises(corti.Error, match=r"^chain: the sound has 1 sample that is NaN or infinite, the first at sample 13 ") as refused:
        stream.process(np.array([1, 1, np.nan]))
    assert refused.value.identifier == "corti:nonfinite"
    with pytest.warns(corti.ModelWarning, match="taken as 0"):
        corti.Chain(16000, channels=2, non_finite="zero").process(np.array([1, np.inf]))
    with pytest.raises(ValueError, match="1-D"):
        c.process(np.ones((10, 2)))
    with pytest.raises(TypeError):
        c.process(np.ones(10, dtype=complex))


def test_a_stage_that_runs_away_and_a_rate_the_hair_cell_cannot_step_at():
    # A loud tone through the chirp at 1100 Hz: its level feedback runs away to NaN.
    fs = 16000
    x = np.sin(2 * np.pi * 1000 * np.arange(1600) / fs)
    loud = dict(chirp=True, chirp_filter="chirpcascade", level=95, channels=1, low=1100, high=1100)
    what = (r"the chirpcascade output of the sound became NaN or infinite, first in channel 1 "
            r"\(fc 1100 Hz\) at 0.08125 s \(sample 1301\)")
    with pytest.raises(corti.Error, match="^chain: " + what + ": give keep_non_finite to go on") as refused:
        corti.chain(x, fs, **loud)
    assert refused.value.identifier == "corti:diverged"
    with pytest.raises(corti.Error, match=r"^chain: the chirpcascade output of the sound became NaN") as refused:
        corti.Chain(fs, rms=np.sqrt(0.5), **loud).process(x)
    assert refused.value.identifier == "corti:diverged"
    with pytest.warns(corti.ModelWarning, match=what + "; kept"):
        kept = corti.chain(x, fs, keep_non_finite=True, **loud)
    assert [w for w in kept.warnings if "kept" in w] and np.isnan(kept.outputs["chirpcascade"]).any()
    # Below 9080 Hz the hair cell's step takes more from the cleft than it holds: a whole
    # sound is resampled up, a stream cannot be, and a model rate that low is refused.
    with pytest.warns(corti.ModelWarning, match="^resampled from 8000 Hz to 16000 Hz: the hair cell's step"):
        up = corti.chain(x[:800], 8000, channels=2, model="meddis1986")
    assert (up.fs, up.fs_sound, up.n_rows) == (16000, 8000, 1600) and up.outputs["deadtime"].min() >= 0
    for make, why in ((lambda: corti.chain(x[:800], 16000, channels=2, model="meddis1986", rate=8000), "not accurate at 8000 Hz"),
                      (lambda: corti.Chain(8000, channels=2, model="meddis1986"), "a stream runs at its sound's own rate, 8000 Hz")):
        with pytest.raises(corti.Error, match="^chain: .*" + why) as refused:
            make()
        assert refused.value.identifier == "corti:rate"
    assert corti.Chain(8000, channels=2, model="meddis1986", stop="phasorfilter").stages == ["phasorfilter"]


def test_sounds(tmp_path):
    x, fs = corti.stimulus()
    assert fs == 16000 and x.shape == (11200,)
    with pytest.raises(OSError, match="cannot read sound"):
        corti.load_sound(tmp_path / "none.wav")
    (tmp_path / "empty.wav").write_bytes(b"")
    with pytest.raises(OSError):
        corti.load_sound(tmp_path / "empty.wav")


def test_a_sound_claiming_billions_of_samples_takes_the_memory_of_what_it_holds():
    # A 3.9 kB FLAC whose header claims 2^31 - 1 samples holds 8000; read from the claim,
    # they would take 16 GiB. Run apart, so that the peak is this read's alone.
    script = (
        "import resource, sys, corti\n"
        "x, fs = corti.load_sound(sys.argv[1])\n"
        "print(x.shape[0], fs, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    )
    flac = SOURCE / "tests" / "data" / "sound" / "claims-2147483647-samples.flac"
    run = subprocess.run([sys.executable, "-c", script, str(flac)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    samples, rate, peak_kb = run.stdout.split()
    assert int(samples) == 8000 and float(rate) > 0
    assert int(peak_kb) < 512 * 1024, "kB at most"


def test_the_picture_and_the_example(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    x, fs = corti.stimulus()
    result = corti.chain(x, fs, channels=8, save=("phasorfilter", "adaptstage"))
    for stage, label in (("adaptstage", "adaptstage: model units (MU)"), ("phasorfilter", "dB SPL")):
        ax = corti.plot_neurogram(result, stage=stage)
        assert ax.get_yscale() == "log"
        assert ax.get_xlabel() == "time (s)"
        colorbar = ax.figure.axes[-1]
        assert label in colorbar.get_ylabel()
        low, high = ax.get_xlim()
        assert high == pytest.approx(len(x) / fs)
    with pytest.raises(ValueError, match="no 'haircell' output"):
        corti.plot_neurogram(result, stage="haircell")
    picture = tmp_path / "neurogram.png"
    env = dict(os.environ, MPLBACKEND="Agg")
    run = subprocess.run([sys.executable, str(SOURCE / "examples" / "chain.py"), "-o", str(picture)],
                         capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_result_larger_than_the_memory_available_is_refused():
    try:
        meminfo = Path("/proc/meminfo").read_text()
    except OSError:
        pytest.skip("no /proc/meminfo to size the sound by")
    available = int(re.search(r"^MemAvailable:\s+(\d+) kB", meminfo, re.M).group(1)) * 1024
    # Every output kept whole: x, then five stages of 64 channels, float64. The sound's
    # zeros are pages never touched, so it costs no memory itself.
    n = 4 * available // ((1 + 5 * 64) * 8)
    x = np.zeros(n)
    with pytest.raises(corti.Error, match=rf"^chain: the result would take [\d.]+ GB \(6 outputs kept \(x, .*\), 64 channels, {n} samples, 8 bytes each\) and .* GB of memory is available: .*save=.*frames=.*float32="):
        corti.chain(x, 16000)


def test_integer_samples_are_read_as_the_sound_file_holding_them(tmp_path):
    # An int16 array (as scipy.io.wavfile.read gives it) is the WAV file's samples: the
    # same bits as load_sound's, so full scale puts it at the file's level, as measured.
    x = sound()
    write_wav(tmp_path / "s.wav", [x], 16000)
    ints = np.round(x * 32767).astype("<i2")
    samples, fs = corti.load_sound(tmp_path / "s.wav")
    from_ints = corti.chain(ints, fs, channels=4, full_scale=100)
    from_file = corti.chain(samples, fs, channels=4, full_scale=100)
    assert_bits(from_ints["adaptstage"], from_file["adaptstage"], "adaptstage")
    assert from_ints.level == from_file.level == pytest.approx(100 + 20 * np.log10(corti.rms(samples) * np.sqrt(2)))
    assert from_ints.calibration == "full scale 100 dB SPL"
    # uint8 has its middle at 128; int8 and int32 scale by their own full scale.
    assert_bits(corti.chain(np.array([0, 128, 255, 64], np.uint8), fs, channels=2, save="x", full_scale=100)["x"],
                corti.chain(np.array([-1, 0, 127 / 128, -0.5]), fs, channels=2, save="x", full_scale=100)["x"])
    assert corti.chain((ints.astype(np.int32) << 16), fs, channels=4, full_scale=100).level == from_ints.level
    with pytest.raises(corti.Error, match="^samples of int64 are of no fixed-point format .*: give them as floating point") as refused:
        corti.chain(ints.astype(np.int64), fs)
    assert refused.value.identifier == "corti:sound"
    # A list is numbers, whatever they are.
    assert corti.chain([0, 1, 0, -1] * 10, fs, channels=2, full_scale=100).level == pytest.approx(100)
