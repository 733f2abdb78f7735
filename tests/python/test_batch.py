"""corti.batch on a dask.distributed LocalCluster: the same outputs and manifest as
``corti batch``, and no result lost when a worker is killed in the middle of a run."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
import wave
from pathlib import Path

import numpy as np
import pytest

import corti
from support import corti_exe

distributed = pytest.importorskip("dask.distributed", reason="dask.distributed (python3-distributed) is not installed")
h5py = pytest.importorskip("h5py", reason="h5py (python3-h5py) is not installed")

SETTINGS = dict(channels=16, frames=10, save=("haircell", "deadtime", "softclip"), full_scale=100)
OPTIONS = ["--channels", "16", "--frames", "10", "--save", "haircell,deadtime,softclip", "--full-scale", "100"]


def write_corpus(folder: Path, count: int, seconds: float) -> None:
    fs = 16000
    t = np.arange(int(seconds * fs)) / fs
    for k in range(count):
        path = folder / ("sub" if k % 2 else "") / f"s{k:02d}.wav"
        path.parent.mkdir(parents=True, exist_ok=True)
        x = 0.02 * (k + 1) * np.sin(2 * np.pi * (250 + 150 * k) * t)
        with wave.open(str(path), "wb") as f:
            f.setnchannels(1)
            f.setsampwidth(2)
            f.setframerate(fs)
            f.writeframes((x * 32767).astype("<i2").tobytes())
    (folder / "broken.wav").write_bytes(b"RIFF, but not a sound")


def command_batch(corpus: Path, out: Path) -> None:
    exe = corti_exe()
    if exe is None:
        pytest.skip("no corti executable in this build")
    run = subprocess.run([exe, "batch", str(corpus), "-o", str(out), "-j", "2", *OPTIONS], capture_output=True, text=True)
    assert run.returncode == 1, run.stderr  # the broken sound
    assert "broken.wav" in run.stderr


def variables(mat: Path) -> dict:
    with h5py.File(mat, "r") as f:
        return {name: (f[name].dtype.str, f[name].shape, f[name][()].tobytes()) for name in f}


def assert_same_outputs(a: Path, b: Path) -> None:
    files = sorted(p.relative_to(a) for p in a.rglob("*.mat"))
    assert files == sorted(p.relative_to(b) for p in b.rglob("*.mat"))
    assert len(files) > 0
    for rel in files:
        va, vb = variables(a / rel), variables(b / rel)
        assert va.keys() == vb.keys(), rel
        for name in va:
            if name == "source":
                continue
            assert va[name] == vb[name], f"{rel}: {name}"
    assert not [p for p in b.rglob("*") if ".corti-tmp-" in p.name]


def manifest(out: Path) -> list:
    rows = [json.loads(line) for line in (out / "manifest.jsonl").read_text().splitlines()]
    for row in rows:
        row["output"] = os.path.relpath(row["output"], out) if row["output"] else ""
        del row["seconds"]
    return sorted(rows, key=lambda r: r["input"])


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as c:
        with distributed.Client(c) as client:
            yield client


def test_the_same_outputs_and_manifest_as_corti_batch(tmp_path, cluster):
    write_corpus(tmp_path / "corpus", 6, 0.5)
    command_batch(tmp_path / "corpus", tmp_path / "command")
    records = corti.batch(tmp_path / "corpus", tmp_path / "dask", client=cluster, **SETTINGS)
    assert sorted(r["status"] for r in records) == ["done"] * 6 + ["failed"]
    assert_same_outputs(tmp_path / "command", tmp_path / "dask")
    assert manifest(tmp_path / "command") == manifest(tmp_path / "dask")
    # Each finishes the other's run: everything is there, so everything is skipped.
    again = corti.batch(tmp_path / "corpus", tmp_path / "command", client=cluster, **SETTINGS)
    assert sorted(r["status"] for r in again) == ["failed"] + ["skipped"] * 6
    (tmp_path / "empty").mkdir()
    with pytest.raises(ValueError, match="no sounds in"):
        corti.batch(tmp_path / "empty", tmp_path / "none", client=cluster)
    with pytest.raises(ValueError, match="--frames takes a number"):
        corti.batch(tmp_path / "corpus", tmp_path / "none", client=cluster, frames="short")


def test_a_worker_killed_in_the_middle_loses_no_result(tmp_path, cluster):
    write_corpus(tmp_path / "corpus", 10, 2.0)
    command_batch(tmp_path / "corpus", tmp_path / "command")
    pids = cluster.run(os.getpid)
    items = corti._corti.batch_items([str(tmp_path / "corpus")], str(tmp_path / "dask"))
    options = corti._batch._options(SETTINGS)
    futures = cluster.map(corti._batch._run, *zip(*[i[:3] for i in items]), options=options, pure=False)
    # As soon as a task is running on a worker, that worker dies outright.
    victim = None
    deadline = time.monotonic() + 30
    while victim is None and time.monotonic() < deadline:
        busy = [w for w, tasks in cluster.processing().items() if tasks]
        if busy and any(f.status == "finished" for f in futures):
            victim = busy[0]
        time.sleep(0.01)
    assert victim is not None, "no task was running"
    os.kill(pids[victim], signal.SIGKILL)
    records = cluster.gather(futures)
    corti._corti.batch_manifest(str(tmp_path / "dask"), records)
    assert sorted(r["status"] for r in records) == ["done"] * 10 + ["failed"]
    assert_same_outputs(tmp_path / "command", tmp_path / "dask")
