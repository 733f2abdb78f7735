"""
A tone's neurogram
==================

A 1 kHz tone burst through the auditory-nerve preset, ``nerve``: the firing of each
channel, in spikes per second, across time and centre frequency. The channels near 1 kHz
fire at the onset far above their sustained rate, then adapt; the others stay near their
spontaneous rate.
"""

import matplotlib.pyplot as plt
import numpy as np

import corti

fs = 32000
t = np.arange(int(0.25 * fs)) / fs
# 150 ms from 50 ms, with 5 ms raised-cosine ramps so that the gating adds no clicks.
ramp = np.clip(np.minimum(t - 0.05, 0.2 - t) / 0.005, 0, 1)
tone = np.sin(2 * np.pi * 1000 * t) * np.sin(np.pi / 2 * ramp) ** 2
result = corti.chain(tone, fs, model="nerve", level=70, channels=48, low=200, high=8000)
result

# %%
# ``result["deadtime"]`` is the firing probability per sample; times ``fs`` it is the rate.
# :func:`corti.plot_neurogram` draws the last stage's output.

ax = corti.plot_neurogram(result)
plt.show()

# %%
# The channel nearest 1 kHz, in spikes per second: the onset, the adapted rate and the dip
# below the spontaneous rate after the tone.

k = int(np.argmin(np.abs(np.ravel(result.fc) - 1000)))
rate = result["deadtime"][:, k] * result.fs
smooth = np.convolve(rate, np.ones(32) / 32, "same")  # 1 ms
fig, ax = plt.subplots(figsize=(8, 3))
ax.plot(result.time * 1e3, smooth)
ax.set_xlabel("time (ms)")
ax.set_ylabel("spikes per second")
ax.set_title(f"channel at {float(np.ravel(result.fc)[k]):.0f} Hz")
plt.show()
