"""corti.batch on a dask.distributed LocalCluster: the same outputs and manifest as
``corti batch``, and no result lost when a worker is killed in the middle of a run."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path

import numpy as np
import pytest

import corti
from support import corti_exe

distributed = pytest.importorskip("dask.distributed", reason="dask.distributed (python3-distributed) is not installed")
h5py = pytest.importorskip("h5py", reason="h5py (python3-h5py) is not installed")

SETTINGS = dict(channels=16, frames=10, save=("lowpass", "floor", "adaptstage"), full_scale=100)
OPTIONS = ["--channels", "16", "--frames", "10", "--save", "lowpass,floor,adaptstage", "--full-scale", "100"]


def write_sound(path: Path, seconds: float, k: int = 0) -> None:
    fs = 16000
    t = np.arange(int(seconds * fs)) / fs
    x = 0.02 * (k + 1) * np.sin(2 * np.pi * (250 + 150 * k) * t)
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(os.fspath(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(fs)
        f.writeframes((x * 32767).astype("<i2").tobytes())


def write_corpus(folder: Path, count: int, seconds: float) -> None:
    for k in range(count):
        write_sound(folder / ("sub" if k % 2 else "") / f"s{k:02d}.wav", seconds, k)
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


# The groups of sounds a task runs: corti.batch's own, all in one, each alone.
GROUPINGS = {
    "grouped": None,
    "one group": lambda items, workers: [list(range(len(items)))],
    "one each": lambda items, workers: [[k] for k in range(len(items))],
}


@pytest.mark.parametrize("grouping", GROUPINGS)
def test_the_same_outputs_and_manifest_as_corti_batch(tmp_path, cluster, monkeypatch, grouping):
    if GROUPINGS[grouping]:
        monkeypatch.setattr(corti._batch, "_groups", GROUPINGS[grouping])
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
    with pytest.raises(corti.Error, match="^batch: frames takes a number, got 'short'$") as refused:
        corti.batch(tmp_path / "corpus", tmp_path / "none", client=cluster, frames="short")
    assert refused.value.identifier == "corti:frames"


def test_a_worker_killed_in_the_middle_loses_no_result(tmp_path, cluster):
    write_corpus(tmp_path / "corpus", 10, 2.0)
    command_batch(tmp_path / "corpus", tmp_path / "command")
    pids = cluster.run(os.getpid)
    items = corti._corti.batch_items([str(tmp_path / "corpus")], str(tmp_path / "dask"))
    futures = cluster.map(corti._batch._run, *zip(*[i[:3] for i in items]), settings=SETTINGS, pure=False)
    # A worker dies outright while it runs a sound and still holds another sound's finished
    # result, not yet gathered: Dask runs the first again elsewhere (which removes the dead
    # one's temporary and writes the whole file) and the second again too, which finds its
    # output in place and is skipped.
    sounds = [f for f, i in zip(futures, items) if not i[0].endswith(b"broken.wav")]
    victim = None
    deadline = time.monotonic() + 60
    while victim is None and time.monotonic() < deadline:
        held = cluster.who_has([f for f in sounds if f.status == "finished"])
        holders = {w for workers in held.values() for w in workers}
        busy = [w for w, tasks in cluster.processing().items() if tasks and w in holders]
        if busy:
            victim = busy[0]
        time.sleep(0.005)
    assert victim is not None, "no worker held a result while it ran another sound"
    os.kill(pids[victim], signal.SIGKILL)
    records = cluster.gather(futures)
    corti._corti.batch_manifest(str(tmp_path / "dask"), records)
    statuses = sorted(r["status"] for r in records)
    assert statuses.count("failed") == 1 and "skipped" in statuses, statuses
    assert set(statuses) == {"done", "skipped", "failed"}, statuses
    assert_same_outputs(tmp_path / "command", tmp_path / "dask")
    # A skipped record says what the file holds: the sound's rate, length, level and
    # calibration, as the run that wrote it recorded them.
    command = {r["input"]: r for r in manifest(tmp_path / "command")}
    for row in manifest(tmp_path / "dask"):
        if row["status"] == "skipped":
            for field in ("fs", "duration", "level", "calibration"):
                assert row[field] == command[row["input"]][field], (row["input"], field)


def test_a_cancelled_group_stops_after_its_sound(tmp_path, cluster):
    write_corpus(tmp_path / "corpus", 4, 60.0)
    out = tmp_path / "out"
    items = corti._corti.batch_items([str(tmp_path / "corpus")], str(out))
    worker = sorted(cluster.scheduler_info()["workers"])[:1]
    group = cluster.submit(corti._batch._run_group, [i[:3] for i in items], SETTINGS, workers=worker, pure=False)
    deadline = time.monotonic() + 120
    while not list(out.rglob("*.mat")) and time.monotonic() < deadline:
        time.sleep(0.005)
    cluster.cancel(group)
    # A task after it on the same worker's one thread runs once the group has stopped.
    assert cluster.submit(len, "after", workers=worker, pure=False).result(300) == 5
    written = list(out.rglob("*.mat"))
    assert 1 <= len(written) <= 2, written  # the first, and the one it ran when cancelled
    assert not temporaries(out)


def temporaries(folder: Path) -> list:
    return [p for p in folder.rglob("*") if ".corti-tmp-" in p.name]


def writing(pid: int, temporary: Path) -> bool:
    """Whether process `pid` has `temporary` open."""
    fds = Path(f"/proc/{pid}/fd")
    try:
        return any(os.readlink(fds / fd) == str(temporary) for fd in os.listdir(fds))
    except OSError:
        return False


def test_a_sound_that_kills_its_workers_fails_alone(tmp_path, monkeypatch):
    psutil = pytest.importorskip("psutil")
    dask = pytest.importorskip("dask")
    write_corpus(tmp_path / "corpus", 4, 0.5)
    write_sound(tmp_path / "corpus" / "long.wav", 300)
    out = tmp_path / "dask"
    items = corti._corti.batch_items([str(tmp_path / "corpus")], str(out))
    at = {Path(os.fsdecode(i[0])).name: k for k, i in enumerate(items)}
    # A group of two short sounds, the broken one and the long one, in that order, and a
    # group of the other two.
    first = [at["s00.wav"], at["s01.wav"], at["broken.wav"], at["long.wav"]]
    monkeypatch.setattr(corti._batch, "_groups", lambda items, workers: [first, [k for k in at.values() if k not in first]])
    # One output is there before the call: it stays skipped.
    assert corti._corti.batch_run(*items[at["s00.wav"]][:3], SETTINGS)["status"] == "done"
    killed = set()
    # Dask gives up on a task at the first worker that dies running it.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as c:
            with distributed.Client(c) as client:
                result: dict = {}

                def run() -> None:
                    try:
                        result["records"] = corti.batch(tmp_path / "corpus", out, client=client, **SETTINGS)
                    except BaseException as e:  # for the assertion below
                        result["raised"] = e

                call = threading.Thread(target=run)
                call.start()
                # Each worker that writes the long sound's temporary dies outright: the
                # group's, and then the one that runs the long sound alone.
                deadline = time.monotonic() + 300
                while call.is_alive() and time.monotonic() < deadline:
                    for temporary in out.glob("long.wav.mat.corti-tmp-*"):
                        for worker in psutil.Process().children(recursive=True):
                            if worker.pid not in killed and writing(worker.pid, temporary):
                                os.kill(worker.pid, signal.SIGKILL)
                                killed.add(worker.pid)
                    time.sleep(0.002)
                call.join(60)
    assert "records" in result, result.get("raised")
    assert len(killed) == 2, killed
    records = {Path(r["input"]).name: r for r in result["records"]}
    long, broken = records.pop("long.wav"), records.pop("broken.wav")
    assert long["status"] == "failed" and "its worker died while it ran" in long["error"], long
    assert broken["status"] == "failed" and "broken.wav" in broken["error"], broken
    # The others are done: the one the group wrote before it died, and the other group's;
    # the one there before was skipped.
    for name, r in records.items():
        assert r["status"] == ("skipped" if name == "s00.wav" else "done") and Path(r["output"]).is_file(), (name, r)
    assert len(records) == 4
    assert not temporaries(out)
    assert [(r["input"], r["status"], r["error"]) for r in manifest(out)] == sorted(
        (r["input"], r["status"], r["error"]) for r in result["records"]
    )


def test_the_manifest_is_written_whatever_happens(tmp_path):
    write_corpus(tmp_path / "corpus", 2, 0.1)
    dask = pytest.importorskip("dask")
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        with pytest.raises(OSError):
            corti.batch(tmp_path / "corpus", tmp_path / "out", client="tcp://127.0.0.1:9", **SETTINGS)
    assert [r["status"] for r in manifest(tmp_path / "out")] == ["not started"] * 3


def test_names_that_are_not_utf8(tmp_path, cluster):
    corpus = os.fsencode(tmp_path / "corpus")
    os.mkdir(corpus)
    write_sound(Path(os.fsdecode(corpus + b"/s\xff.wav")), 0.2)
    with open(corpus + b"/b\xfe.wav", "wb") as f:
        f.write(b"RIFF, but not a sound")
    out = os.fsencode(tmp_path / "out")
    records = {os.fsencode(r["input"]): r for r in corti.batch(os.fsdecode(corpus), os.fsdecode(out), client=cluster, **SETTINGS)}
    sound, broken = records[corpus + b"/s\xff.wav"], records[corpus + b"/b\xfe.wav"]
    assert sound["status"] == "done" and os.fsencode(sound["output"]) == out + b"/s\xff.wav.mat"
    assert os.path.isfile(out + b"/s\xff.wav.mat")
    assert broken["status"] == "failed" and os.fsdecode(corpus + b"/b\xfe.wav") in broken["error"]
    # The manifest keeps the exact names too, as JSON text: a byte that is not UTF-8 as the
    # escape os.fsdecode makes of it.
    rows = [json.loads(line) for line in open(out + b"/manifest.jsonl", "rb").read().splitlines()]
    assert sorted(os.fsencode(r["input"]) for r in rows) == sorted(records)
    assert sorted(os.fsencode(r["output"]) for r in rows if r["output"]) == [out + b"/b\xfe.wav.mat", out + b"/s\xff.wav.mat"]


@pytest.mark.parametrize("guarded", [False, True])
def test_a_script_runs_its_call_under_the_main_guard(tmp_path, guarded):
    write_sound(tmp_path / "a.wav", 0.1)
    call = f"corti.batch({str(tmp_path / 'a.wav')!r}, {str(tmp_path / 'out')!r}, channels=4)"
    body = f'if __name__ == "__main__":\n    print(len({call}))\n' if guarded else f"print(len({call}))\n"
    (tmp_path / "script.py").write_text("import corti\n" + body)
    # Unguarded, each worker of the LocalCluster would run the script again, and start
    # workers of its own, without end: the call is refused before anything starts.
    run = subprocess.run([sys.executable, str(tmp_path / "script.py")], capture_output=True, text=True, timeout=120)
    if guarded:
        assert run.returncode == 0 and run.stdout == "1\n", run.stderr
    else:
        assert run.returncode == 1 and 'if __name__ == "__main__":' in run.stderr.splitlines()[-1], run.stderr
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "declared, workers",
    [
        ([1.0] * 200, 1),
        ([1.0] * 200, 2),
        ([5.0] * 40, 2),
        ([1.0] * 200, 8),
        ([0.5, 300.0] + [0.5] * 30, 2),  # one long sound among short ones
        ([0.0] * 50, 2),  # lengths the headers do not declare
        ([2.0] * 3, 8),  # more workers than sounds
    ],
)
def test_the_groups_keep_the_workers_together(declared, workers):
    items = [(b"in", b"out.mat", b"", seconds) for seconds in declared] + [(b"bad", b"", b"cannot run", 0.0)]
    groups = corti._batch._groups(items, workers)
    # Every sound once, in order, in groups of consecutive sounds.
    assert [k for g in groups for k in g] == list(range(len(items)))
    # Each group to the first worker free, as Dask gives them: the workers end within a
    # few per cent of an even share (or of the longest sound), and there are far fewer
    # tasks than sounds.
    weight = [s or 1.0 for s in declared] + [0.0]
    ends = [0.0] * workers
    for g in groups:
        ends[ends.index(min(ends))] += sum(weight[k] for k in g)
    assert max(ends) <= max(1.05 * sum(weight) / workers, max(weight) + 1e-9), (groups, ends)
    assert len(groups) <= max(10 * workers, 1), len(groups)
    assert len(groups) < len(items) or len(items) <= 10 * workers
