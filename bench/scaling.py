#!/usr/bin/python3
"""The chain's real-time factor on more and more cores, and where its time goes.

    /usr/bin/python3 scaling.py CORTI [--counts 1,2,4,7,8,all] [--repeat 3] [--folder DIR]

(corti's Python package on PYTHONPATH; `cmake --build build --target corti_scaling` runs it.)
On 10 s of speech-like noise at 44.1 kHz (a fixed seed), 64 channels, through the hair
cell's chain (--model meddis1986 --loops 5,50,129,253,500 --softclip), for each way of
running it:
  --save none                           every stage run, nothing kept
  --frames 10 --float32 --save softclip features: the last stage's 10 ms means
  --chirp --save none                   with the chirp on every channel
it times, on N cores for each N of --counts (all: every core this process may run on),
each run pinned with taskset to the first N of them and given --threads N:
  command  `corti chain SOUND --threads N ...`, the whole process: the sound read (twice:
           its level, then through the chain), the chain, chain.mat and the picture written
  engine   the same chain in Python on the sound already in memory (corti.chain, the
           engine the command runs, without reading or writing)
and prints the real-time factor (seconds of sound per second of wall-clock time), the median
of --repeat runs with the lowest and highest, as Markdown tables to paste into the
README. Then each stage's share of the engine's computing (corti.Chain.stage_seconds, summed
over the threads) on one core and on all of them. The frames are a reduction after the
stages, not a stage: --frames runs the stages of --save none.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

FS = 44100
SECONDS = 10.0
CHAIN = ["--model", "meddis1986", "--loops", "5,50,129,253,500", "--softclip"]
SETTINGS = dict(model="meddis1986", loops=(5, 50, 129, 253, 500), softclip=True)
# (what the table calls it, the command's options, corti.chain's settings)
WAYS = [
    ("--save none", ["--save", "none"], dict(save="none")),
    ("--frames 10 --float32 --save softclip", ["--frames", "10", "--float32", "--save", "softclip"],
     dict(frames=10, float32=True, save=("softclip",))),
    ("--chirp --save none", ["--chirp", "--save", "none"], dict(chirp=True, save="none")),
]


def speech_like(seconds: float, fs: int) -> np.ndarray:
    """Noise shaped as speech is, with a fixed seed: voiced stretches (a harmonic complex on
    a gliding pitch of 100 to 220 Hz) and noisy ones, in syllables of about 4 per second
    with gaps between, the spectrum falling above 500 Hz."""
    rng = np.random.default_rng(20240601)
    n = int(seconds * fs)
    t = np.arange(n) / fs
    f0 = 160 + 60 * np.sin(2 * np.pi * 0.7 * t + rng.uniform(0, 2 * np.pi))
    phase = 2 * np.pi * np.cumsum(f0) / fs
    voiced = sum(np.sin(h * phase) / h for h in range(1, 30))
    noise = rng.standard_normal(n)
    # The spectrum's fall: one pole at 500 Hz on the noise.
    a = np.exp(-2 * np.pi * 500 / fs)
    tilted = np.empty(n)
    acc = 0.0
    for i, v in enumerate(noise):
        acc = (1 - a) * v + a * acc
        tilted[i] = acc
    tilted /= np.std(tilted)
    # Syllables: a raised cosine of 150 to 300 ms each, voiced or not, gaps between.
    x = np.zeros(n)
    at = 0
    while at < n:
        length = int(rng.uniform(0.15, 0.3) * fs)
        end = min(n, at + length)
        envelope = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(end - at) / length)
        source = voiced[at:end] / 3 if rng.random() < 0.7 else tilted[at:end]
        x[at:end] = envelope * (source + 0.1 * tilted[at:end])
        at = end + int(rng.uniform(0.02, 0.1) * fs)
    return 0.3 * x / np.max(np.abs(x))


def write_wav(path: Path, x: np.ndarray, fs: int) -> None:
    with wave.open(str(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(fs)
        f.writeframes((np.clip(x, -1, 1) * 32767).round().astype("<i2").tobytes())


def pinned(cores: list) -> list:
    return ["taskset", "-c", ",".join(str(c) for c in cores)]


def command_seconds(corti: str, sound: Path, out: Path, cores: list, options: list) -> float:
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run([*pinned(cores), corti, "chain", str(sound), "-o", str(out), "--threads", str(len(cores)),
                    *CHAIN, *options], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def child(sound: str, threads: int, settings: dict, repeat: int) -> None:
    """In a process of its own, pinned: corti.chain on the sound in memory, `repeat` times,
    and one corti.Chain run for each stage's seconds."""
    import corti

    x, fs = corti.load_sound(sound)
    took = []
    for _ in range(repeat):
        start = time.monotonic()
        corti.chain(x, fs, threads=threads, **SETTINGS, **settings)
        took.append(time.monotonic() - start)
    stream = {k: v for k, v in settings.items() if k not in ("frames", "float32")}
    chain = corti.Chain(fs, rms=corti.rms(x), threads=threads, **SETTINGS, **{**stream, "save": "none"})
    chain.process(x)
    print(json.dumps({"engine": took, "stages": chain.stage_seconds}))


def engine_run(sound: Path, cores: list, settings: dict, repeat: int) -> dict:
    got = subprocess.run([*pinned(cores), sys.executable, __file__, "--child", str(sound), str(len(cores)),
                          json.dumps(settings), str(repeat)], check=True, capture_output=True, text=True)
    return json.loads(got.stdout.strip().splitlines()[-1])


def factor(times: list) -> str:
    """The real-time factor of the median run, and of the slowest and fastest."""
    rtf = sorted(SECONDS / t for t in times)
    return f"{statistics.median(rtf):.1f} ({rtf[0]:.1f}-{rtf[-1]:.1f})"


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {len(os.sched_getaffinity(0))} of them for this run"


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]), int(sys.argv[5]))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("corti")
    parser.add_argument("--counts", default="1,2,4,7,8,all")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--folder")
    a = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    counts = []
    for c in a.counts.split(","):
        n = len(cores) if c == "all" else int(c)
        if 1 <= n <= len(cores) and n not in counts:
            counts.append(n)
    root = Path(a.folder or tempfile.mkdtemp(prefix="corti-scaling-"))
    root.mkdir(parents=True, exist_ok=True)
    sound = root / "speech-like.wav"
    write_wav(sound, speech_like(SECONDS, FS), FS)

    command = {}
    engine = {}
    stages = {}
    for n in counts:
        for way, options, settings in WAYS:
            command[n, way] = [command_seconds(a.corti, sound, root / "out", cores[:n], options)
                               for _ in range(a.repeat)]
            got = engine_run(sound, cores[:n], settings, a.repeat)
            engine[n, way] = got["engine"]
            stages[n, way] = got["stages"]
            print(f"{n} core{'s' if n > 1 else ''}, {way}: command {factor(command[n, way])}, engine {factor(engine[n, way])}",
                  file=sys.stderr)

    print(f"The chain's real-time factor on 10 s of speech-like noise at 44.1 kHz, 64 channels, "
          f"`{' '.join(CHAIN)}`; {machine()}; each run pinned to its cores with `--threads` as many; "
          f"the median of {a.repeat} runs (slowest-fastest). `command` is `corti chain` as a whole "
          f"process, `engine` the chain on the sound in memory (`corti.chain` in Python).")
    print()
    print("| cores | " + " | ".join(f"`{w}` command | engine" for w, _, _ in WAYS) + " |")
    print("|---|" + "---|---|" * len(WAYS))
    for n in counts:
        cells = []
        for way, _, _ in WAYS:
            cells += [factor(command[n, way]), factor(engine[n, way])]
        print(f"| {n} | " + " | ".join(cells) + " |")
    print()
    shown = [WAYS[0][0], WAYS[2][0]]
    ends = sorted({counts[0], counts[-1]})
    print("Each stage's share of the engine's computing (summed over the threads; `--frames` runs "
          "the stages of `--save none`):")
    print()
    print("| stage | " + " | ".join(f"`{w}`, {n} core{'s' if n > 1 else ''}" for w in shown for n in ends) + " |")
    print("|---|" + "---|" * (len(shown) * len(ends)))
    names = []  # in the chain's order, the chirp's chain holding every stage of the other
    for w in sorted(shown, key=lambda w: -len(stages[ends[0], w])):
        names += [name for name in stages[ends[0], w] if name not in names]
    for name in names:
        cells = []
        for w in shown:
            for n in ends:
                s = stages[n, w]
                cells.append(f"{100 * s[name] / sum(s.values()):.1f} %" if name in s else "")
        print(f"| {name} | " + " | ".join(cells) + " |")
    if not a.folder:
        shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
