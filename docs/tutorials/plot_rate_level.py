"""
A rate-level function
=====================

The sustained and onset firing of a fibre at its best frequency as a tone's level rises,
for each of the ``nerve`` preset's fibre types: a high spontaneous rate fibre starts from
about 65 spikes per second and saturates within some 30 dB; a low one starts near zero and
needs a louder tone.
"""

import matplotlib.pyplot as plt
import numpy as np

import corti

fs = 32000
t = np.arange(int(0.1 * fs)) / fs
tone = np.sin(2 * np.pi * 2000 * t)
levels = np.arange(0, 101, 10)

fig, ax = plt.subplots(figsize=(7, 4))
for fibre in ("high", "medium", "low"):
    onset, sustained = [], []
    for level in levels:
        # full_scale: a full-scale sine at `level` dB SPL, so the tone is at that level.
        r = corti.chain(tone, fs, model="nerve", fibre=fibre, full_scale=float(level), channels=1,
                        low=2000, high=2000, save=("deadtime",))
        rate = r["deadtime"][:, 0] * r.fs
        onset.append(rate[: int(0.005 * fs)].mean())
        sustained.append(rate[int(0.05 * fs):].mean())
    line, = ax.plot(levels, sustained, "o-", label=f"{fibre}: sustained")
    ax.plot(levels, onset, "--", color=line.get_color(), label=f"{fibre}: first 5 ms")
ax.set_xlabel("tone level (dB SPL)")
ax.set_ylabel("spikes per second")
ax.set_title("2 kHz tone at the channel's centre frequency")
ax.legend(fontsize="small")
plt.show()
