"""The spike trains through Python: the same spikes for every block and thread count, no
interval of a fibre within the dead time, and each channel's count within five Poisson
standard deviations of the exact expectation of the renewal process from the hair cell's
firing probability."""

import numpy as np
import pytest

import corti

pd = pytest.importorskip("pandas")

FS = 44100
FIBRES = 50


def tone(seconds=0.2, f=1000):
    t = np.arange(int(seconds * FS)) / FS
    return np.sin(2 * np.pi * f * t)


def run(**extra):
    settings = dict(model="nerve", spikes=FIBRES, seed=1, channels=4, low=500, high=2000)
    settings.update(extra)
    return corti.chain(tone(), FS, **settings)


def expected_spikes(p, fs):
    """One fibre's expected spikes on probabilities p: the chance of each age since its last
    spike carried sample by sample (the 1 ms dead time, then a recovery of
    1 - 0.5 exp(-a/1 ms) - 0.5 exp(-a/12.5 ms)), ages past a quarter second recovered."""
    dead = int(fs * 0.001)
    free = int(0.25 * fs)
    a = np.arange(1, free + 1)
    w = 1 - 0.5 * np.exp(-a / (0.001 * fs)) - 0.5 * np.exp(-a / (0.0125 * fs))
    w[-1] = 1
    refractory = np.zeros(dead)  # ages 1..dead: the chance of each, newest first
    recovering = np.zeros(free)
    recovering[-1] = 1
    total = 0.0
    for q in p:
        chance = -np.expm1(np.log1p(-q) * w)
        fired_each = recovering * chance
        fired = fired_each.sum()
        recovering -= fired_each
        total += fired
        leaving = refractory[-1]
        refractory[1:] = refractory[:-1]
        refractory[0] = fired
        last = recovering[-1] + recovering[-2]
        recovering[1:-1] = recovering[:-2]
        recovering[-1] = last
        recovering[0] = leaving
    return total


def test_the_same_spikes_for_every_block_and_thread_count():
    spikes = run().spikes
    assert list(spikes.columns) == ["time", "channel", "fc", "fibre", "class"]
    assert len(spikes) > 1000 and (spikes["class"] == "high").all()
    for extra in ({"block": 1}, {"threads": 8}):
        pd.testing.assert_frame_equal(run(**extra).spikes, spikes)
    assert run(seed=2).spikes["time"].tolist() != spikes["time"].tolist()
    assert corti.chain(tone(), FS, model="nerve", channels=4).spikes is None


def test_intervals_and_counts():
    result = run(save=("haircell",))
    spikes = result.spikes
    intervals = spikes.groupby(["channel", "fibre"])["time"].diff().dropna()
    assert intervals.min() > 0.001
    assert np.all(np.diff(spikes["time"]) >= 0)
    # The firing probability h c / fs from the saved hair cell, for the nerve preset's
    # fibre, and the first dead time refractory as the generator starts.
    cleft = result["haircell"]
    gain = spikes_gain(result)
    counts = spikes["channel"].value_counts().sort_index()
    for channel in range(cleft.shape[1]):
        p = gain * cleft[:, channel]
        p[: int(FS * 0.001)] = 0
        expected = FIBRES * expected_spikes(p, FS)
        assert abs(counts[channel] - expected) < 5 * np.sqrt(expected), channel
    np.testing.assert_array_equal(spikes["fc"], np.asarray(result.fc).ravel()[spikes["channel"]])


def spikes_gain(result):
    """h / fs of the nerve preset's hair cell, from the firing probability the deadtime stage
    gives: its first sample after the dead time is its input."""
    both = corti.chain(tone(), FS, model="nerve", channels=4, low=500, high=2000, save=("haircell", "deadtime"))
    dead = int(FS * 0.001)
    return both["deadtime"][dead, 0] / both["haircell"][dead, 0]


def test_refused_without_the_hair_cell():
    with pytest.raises(corti.Error, match="hair cell"):
        corti.chain(tone(), FS, spikes=5)
