"""Python for long work: the progress bar of corti.chain and corti.batch, and a chain's
result in Jupyter and as an xarray Dataset."""

from __future__ import annotations

import os
import wave
from pathlib import Path

import numpy as np
import pytest

import corti

tqdm = pytest.importorskip("tqdm", reason="tqdm (python3-tqdm) is not installed")


def long_sound(seconds: float = 9.0):
    """The built-in stimulus over and over: several of the pieces the bar counts."""
    x, fs = corti.stimulus()
    return np.tile(x, int(np.ceil(seconds * fs / len(x)))), fs


@pytest.mark.parametrize(
    "settings",
    [dict(channels=6), dict(channels=5, rate=22050, frames=10, model="nerve"), dict(channels=4, rate=12000, stop="phasorfilter")],
    ids=["own rate", "resampled up, frames", "resampled down"],
)
def test_the_bar_counts_the_whole_sound_and_changes_no_bit(capsys, settings):
    x, fs = long_sound()
    quiet = corti.chain(x, fs, progress=False, **settings)
    assert capsys.readouterr().err == ""
    shown = corti.chain(x, fs, progress=True, **settings)
    err = capsys.readouterr().err
    assert "corti.chain: 100%" in err and f"/{len(x) / 1000:.0f}k" in err, err
    assert shown.outputs.keys() == quiet.outputs.keys()
    for name in quiet:
        assert shown[name].tobytes() == quiet[name].tobytes(), name


def test_no_bar_off_a_terminal_unless_asked(capsys):
    x, fs = long_sound(3)
    corti.chain(x, fs, channels=4)  # the tests' standard error is no terminal
    assert capsys.readouterr().err == ""
    with pytest.raises(corti.Error, match="chain: there is no setting 'progress'"):
        corti.Chain(fs, progress=True)  # a stream has no end to count to


def write_sound(path: Path, k: int) -> None:
    fs = 16000
    t = np.arange(fs // 2) / fs
    with wave.open(os.fspath(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(fs)
        f.writeframes((0.1 * np.sin(2 * np.pi * (300 + 200 * k) * t) * 32767).astype("<i2").tobytes())


def test_the_batch_bar_counts_sounds_and_names_the_dashboard(tmp_path, capsys):
    distributed = pytest.importorskip("dask.distributed", reason="dask.distributed (python3-distributed) is not installed")
    (tmp_path / "corpus").mkdir()
    for k in range(3):
        write_sound(tmp_path / "corpus" / f"s{k}.wav", k)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as c, distributed.Client(c) as client:
        records = corti.batch(tmp_path / "corpus", tmp_path / "out", client=client, progress=True, channels=4, frames=10)
        assert [r["status"] for r in records] == ["done"] * 3
        err = capsys.readouterr().err
        assert "corti.batch: 100%" in err and "3/3" in err, err
        assert f"Dask's dashboard: {client.dashboard_link}" in err, err
        corti.batch(tmp_path / "corpus", tmp_path / "out", client=client, channels=4, frames=10)
        assert "corti.batch" not in capsys.readouterr().err  # skipped, and no bar off a terminal
        # A task of all three sounds counts three.
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(corti._batch, "_groups", lambda items, workers: [list(range(len(items)))])
            corti.batch(tmp_path / "corpus", tmp_path / "grouped", client=client, progress=True, channels=4, frames=10)
        err = capsys.readouterr().err
        assert "3/3" in err and "1/3" not in err, err


def test_jupyter_shows_a_summary_and_the_neurogram():
    pytest.importorskip("matplotlib", reason="matplotlib (python3-matplotlib) is not installed")
    x, fs = corti.stimulus()
    result = corti.chain(x, fs, channels=8, model="nerve")
    png = result._repr_png_()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    page = result._repr_html_()
    for text in ("8, 100 to", "deadtime", result.level_text, "data:image/png;base64,", result.units["deadtime"]):
        assert text in page, text
    # Without the last stage's output there is nothing to draw, and the summary stands alone.
    only_x = corti.chain(x, fs, channels=8, save=("x",))
    assert only_x._repr_png_() is None
    assert "<img" not in only_x._repr_html_() and "corti.ChainResult" in only_x._repr_html_()


def test_to_xarray_has_time_by_fc_with_units_and_what_chain_mat_says():
    pytest.importorskip("xarray", reason="xarray (python3-xarray) is not installed")
    x, fs = corti.stimulus()
    for settings in (dict(channels=6, model="nerve"), dict(channels=6, frames=10, hop=5)):
        result = corti.chain(x, fs, **settings)
        data = result.to_xarray()
        assert data["x"].dims == ("time",)
        np.testing.assert_array_equal(data["time"], result.time)
        np.testing.assert_array_equal(data["fc"], np.ravel(result.fc))
        assert data["time"].attrs["units"] == "s" and data["fc"].attrs["units"] == "Hz"
        for name in result:
            if name != "x":
                assert data[name].dims == ("time", "fc"), name
                assert data[name].shape == result[name].shape, name
            assert np.shares_memory(data[name].values, result[name]), name
            assert data[name].attrs["units"] == result.units[name], name
        for name in ("fs", "fs_sound", "t0", "step", "level", "gain", "model", "settings", "calibration"):
            assert data.attrs[name] == getattr(result, name), name
        assert ("frame_rate" in data.attrs) == ("frames" in settings)
    assert data.attrs["hop"] == pytest.approx(0.005)
    assert float(data["adaptstage"].sel(fc=data["fc"][2], time=data["time"][40])) == result["adaptstage"][40, 2]
