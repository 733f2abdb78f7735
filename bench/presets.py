"""The rate-level and onset behaviour of the --model presets, measured from the code.

    presets.py CORTI

For each preset, a 1 kHz tone (300 ms, 2.5 ms raised-cosine ramps, after 200 ms of
silence, 44.1 kHz) is run through ``corti chain --model M --full-scale FS`` at levels from
0 to 100 dB SPL in 5 dB steps, and the deadtime stage's firing rate (spikes per second:
probability per sample times fs) is read at the channel nearest 1 kHz of the default 64
channels, in 1 ms frames (--frames 1). Spontaneous: the mean over the 100 ms before the
tone; onset: the highest 1 ms frame in the tone's first 20 ms; sustained: the mean over
the tone's last 100 ms. The dynamic range is where the sustained rate goes from 10 % to
90 % of its rise over the spontaneous rate. --model dau1996 ends at adaptstage, in model
units (MU), read the same way, without and with the overshoot limiter (--limit 10), whose
sustained output is read after a 3 s tone too. Prints docs/presets.md's and docs/models.md's
tables.
"""

import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import h5py
import numpy as np

FS = 44100
AMPLITUDE = 0.5  # the tone's peak, digital; full scale is a sine of peak 1


def tone(path: Path, seconds: float = 0.3) -> None:
    n_lead, n_tone, ramp = int(0.2 * FS), int(seconds * FS), int(0.0025 * FS)
    t = np.arange(n_tone) / FS
    envelope = np.ones(n_tone)
    rise = 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
    envelope[:ramp], envelope[-ramp:] = rise, rise[::-1]
    x = np.concatenate([np.zeros(n_lead), AMPLITUDE * envelope * np.sin(2 * np.pi * 1000 * t), np.zeros(int(0.05 * FS))])
    with wave.open(str(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(FS)
        f.writeframes(np.round(x * 32767).astype("<i2").tobytes())


def rates(corti: str, folder: Path, model: str, level: float, extra=(), sound="tone.wav", end=500):
    full_scale = level - 20 * np.log10(AMPLITUDE)
    out = folder / f"{model}-{level:g}-{'-'.join(extra)}-{sound}"
    stage, scale = ("adaptstage", 1) if model == "dau1996" else ("deadtime", FS)
    subprocess.run([corti, "chain", str(folder / sound), "-o", str(out), "--model", model, "--full-scale",
                    repr(full_scale), "--save", stage, "--frames", "1", *extra], check=True,
                   stdout=subprocess.DEVNULL)
    with h5py.File(out / "chain.mat", "r") as f:
        fc = f["fc"][()].ravel()
        r = f[stage][()][int(np.argmin(np.abs(fc - 1000)))] * scale  # 1 ms frames
    spontaneous = r[100:200].mean()
    onset = r[200:220].max()
    sustained = r[end - 100:end].mean()
    return spontaneous, onset, sustained, fc[int(np.argmin(np.abs(fc - 1000)))]


def main() -> int:
    corti = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        tone(folder / "tone.wav")
        tone(folder / "long.wav", 3.0)
        for model in ("nerve", "meddis1986"):
            levels = np.arange(0, 101, 5)
            table = [rates(corti, folder, model, float(L)) for L in levels]
            spont = table[0][0]
            sustained = np.array([row[2] for row in table])
            rise = sustained - spont
            top = rise.max()
            low = levels[np.argmax(rise >= 0.1 * top)]
            high = levels[np.argmax(rise >= 0.9 * top)]
            print(f"--model {model} (channel at {table[0][3]:.0f} Hz): spontaneous {spont:.1f} spikes/s; "
                  f"sustained rises from 10 % to 90 % of its {top:.1f} spikes/s rise between {low} and {high} dB SPL "
                  f"(dynamic range about {high - low} dB)")
            for L in (40, 60, 80):
                s, onset, sust, _ = table[list(levels).index(L)]
                print(f"  {L} dB SPL: sustained {sust:.1f} spikes/s, onset {onset:.1f} spikes/s")
        levels = np.arange(0, 101, 20)
        table = [rates(corti, folder, "dau1996", float(L)) for L in levels]
        print(f"--model dau1996 (channel at {table[0][3]:.0f} Hz, model units): at rest {table[0][0]:.1f} MU")
        for L, (s, onset, sust, _) in zip(levels, table):
            print(f"  {L} dB SPL: sustained {sust:.1f} MU, onset {onset:.1f} MU")
        levels = np.arange(40, 101, 10)
        print("--model dau1996 without and with --limit 10 (the overshoot limiter), MU; sustained after 300 ms "
              "and after 3 s (the last 100 ms of a 3 s tone):")
        for L in levels:
            _, onset, sust, _ = rates(corti, folder, "dau1996", float(L))
            _, onset10, sust10, _ = rates(corti, folder, "dau1996", float(L), ("--limit", "10"))
            _, _, long, _ = rates(corti, folder, "dau1996", float(L), (), "long.wav", 3200)
            _, _, long10, _ = rates(corti, folder, "dau1996", float(L), ("--limit", "10"), "long.wav", 3200)
            print(f"  {L} dB SPL: onset {onset:.1f} -> {onset10:.1f}, sustained {sust:.1f} -> {sust10:.1f}, "
                  f"after 3 s {long:.1f} -> {long10:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
