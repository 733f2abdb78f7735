"""corti batch over a corpus: the time at -j 1 and at more sounds at once, and the speed-up.

    batch_bench.py CORTI [--sounds 200] [--seconds 1] [--jobs 1,2,8] [--folder DIR] [--dask]
                         [--repeat 3]

writes a corpus of one-second sounds (16 kHz, tones in noise) and runs
``corti batch CORPUS -o OUT -j N --model meddis1986 --loops 5,50,129,253,500 --softclip --frames 10
--save softclip --float32`` for each N,
each into a fresh folder, and prints the wall-clock time, seconds of sound per second and
the speed-up over -j 1. Then it stops a run halfway (SIGTERM), runs it again, and checks
that the outputs equal those of the uninterrupted run. The speed-up cannot pass the
machine's cores: on two cores -j 8 runs as -j 2.

With --dask (corti's Python package on the path, and dask.distributed), each N is also run
by corti.batch on a LocalCluster of N worker processes of one thread, started (and its
workers' first import of corti done) before the clock starts, and the two are timed in turn
--repeat times: the minimum and median of each, their ratio, the tasks corti.batch made of
the sounds, and that both wrote the same files.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

# The hair cell's chain, on which the figures of docs/developing.md were measured.
OPTIONS = ["--model", "meddis1986", "--loops", "5,50,129,253,500", "--softclip", "--frames", "10", "--save", "softclip",
           "--float32"]
# The same, as corti.batch's settings.
SETTINGS = dict(model="meddis1986", loops=(5, 50, 129, 253, 500), softclip=True, frames=10, save=("softclip",),
                float32=True)


def corpus(folder: Path, count: int, seconds: float) -> None:
    fs = 16000
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * fs)) / fs
    for k in range(count):
        x = 0.1 * np.sin(2 * np.pi * (200 + 37 * k) * t) + 0.02 * rng.standard_normal(t.size)
        path = folder / f"d{k // 50}" / f"s{k:04d}.wav"
        path.parent.mkdir(parents=True, exist_ok=True)
        with wave.open(str(path), "wb") as f:
            f.setnchannels(1)
            f.setsampwidth(2)
            f.setframerate(fs)
            f.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


def contents(out: Path) -> dict:
    import h5py

    result = {}
    for mat in sorted(out.rglob("*.mat")):
        with h5py.File(mat, "r") as f:
            result[str(mat.relative_to(out))] = {n: f[n][()].tobytes() for n in f if n != "source"}
    return result


def command(corti: str, corpus: Path, out: Path, n: int) -> float:
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run([corti, "batch", str(corpus), "-o", str(out), "-j", str(n), *OPTIONS], check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def on_dask(corti: str, root: Path, sounds: int, seconds: float, jobs: list, repeat: int) -> bool:
    """corti.batch on a LocalCluster of N workers against corti batch -j N, in turn."""
    import statistics

    import corti as package
    from dask.distributed import Client, LocalCluster

    same = True
    for n in jobs:
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            client.run(lambda: __import__("corti._batch"))  # the workers' one import, not timed
            times = {"corti batch": [], "corti.batch": []}
            for _ in range(repeat):
                times["corti batch"].append(command(corti, root / "corpus", root / f"out-j{n}", n))
                out = root / f"out-dask{n}"
                shutil.rmtree(out, ignore_errors=True)
                start = time.monotonic()
                package.batch(root / "corpus", out, client=client, **SETTINGS)
                times["corti.batch"].append(time.monotonic() - start)
            same = same and contents(out) == contents(root / f"out-j{n}")
        median = {k: statistics.median(v) for k, v in times.items()}
        for k, v in times.items():
            print(f"{k:>11} {n} workers: min {min(v):.2f} s, median {median[k]:.2f} s, "
                  f"{sounds * seconds / median[k]:.1f} s of sound per second")
        print(f"corti.batch on Dask / corti batch -j {n}: {median['corti.batch'] / median['corti batch']:.2f} "
              f"times the time (median), {min(times['corti.batch']) / min(times['corti batch']):.2f} (min)")
        items = package._corti.batch_items([os.fsencode(root / "corpus")], os.fsencode(out))
        grouping = getattr(package._batch, "_groups", lambda items, n: [[k] for k in range(len(items))])
        groups = grouping(items, n)
        sizes = "one sound each" if len(groups) == len(items) else ", ".join(str(len(g)) for g in groups) + " sounds"
        print(f"corti.batch: {len(groups)} tasks of {sizes}")
    print(f"corti.batch and corti batch: {'the same outputs' if same else 'OUTPUTS DIFFER'}")
    return same


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("corti")
    parser.add_argument("--sounds", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--jobs", default="1,2,8")
    parser.add_argument("--folder")
    parser.add_argument("--dask", action="store_true")
    parser.add_argument("--repeat", type=int, default=3)
    a = parser.parse_args()
    root = Path(a.folder or tempfile.mkdtemp(prefix="corti-batch-bench-"))
    corpus(root / "corpus", a.sounds, a.seconds)
    print(f"{a.sounds} sounds of {a.seconds:g} s at 16000 Hz, 64 channels, {' '.join(OPTIONS)}; "
          f"{os.cpu_count()} cores seen")
    first = None
    for n in [int(j) for j in a.jobs.split(",")]:
        took = command(a.corti, root / "corpus", root / f"out-j{n}", n)
        first = first or took
        print(f"-j {n}: {took:.2f} s, {a.sounds * a.seconds / took:.1f} s of sound per second, "
              f"{first / took:.2f} times -j 1")
    # Stopped halfway, then run again: the same outputs as a run never stopped.
    whole = root / f"out-j{a.jobs.split(',')[0]}"
    out = root / "out-stopped"
    shutil.rmtree(out, ignore_errors=True)
    run = subprocess.Popen([a.corti, "batch", str(root / "corpus"), "-o", str(out), *OPTIONS],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while len(list(out.rglob("*.mat"))) < a.sounds // 2 and run.poll() is None:
        time.sleep(0.01)
    run.send_signal(signal.SIGTERM)
    run.wait()
    halfway = len(list(out.rglob("*.mat")))
    subprocess.run([a.corti, "batch", str(root / "corpus"), "-o", str(out), *OPTIONS], check=True,
                   stdout=subprocess.DEVNULL)
    same = contents(out) == contents(whole)
    print(f"stopped with {halfway} of {a.sounds} outputs, run again: "
          f"{'the same outputs as a run never stopped' if same else 'OUTPUTS DIFFER'}")
    if a.dask:
        same = on_dask(a.corti, root, a.sounds, a.seconds, [int(j) for j in a.jobs.split(",")], a.repeat) and same
    if not a.folder:
        shutil.rmtree(root)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
