"""
A corpus into features
======================

A few sounds into one MAT-file of features each with :func:`corti.batch`, on a Dask
cluster, as ``corti batch`` does: 10 ms frames of the adaptation-loop model's output, in
single precision, every file calibrated alike (``full_scale``). The files are MAT-files
of version 7.3, which h5py reads; here they are read back and drawn.
"""

import os
import tempfile
import wave

import matplotlib.pyplot as plt
import numpy as np

import corti

corpus = tempfile.mkdtemp()
fs = 16000
t = np.arange(fs // 2) / fs
for k, f0 in enumerate((200, 400, 800)):  # three harmonic complexes, each 6 dB quieter
    x = sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, 8)) * 0.3 / 2**k
    with wave.open(os.path.join(corpus, f"f0-{f0}.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(fs)
        w.writeframes((x * 32767).astype("<i2").tobytes())

# %%
# A script that starts its own cluster runs the call under ``if __name__ == "__main__":``
# (its workers import the script); given a client, the call runs anywhere. Here a small
# cluster of threads.

from dask.distributed import Client, LocalCluster

features = os.path.join(corpus, "features")
with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as cluster:
    with Client(cluster) as client:
        records = corti.batch(corpus, features, client=client, frames=10, save=("adaptstage",),
                              float32=True, full_scale=100, channels=32)
for r in records:
    print(os.path.basename(r["input"]), r["status"], r["calibration"], f"{r['level']:.1f} dB SPL")

# %%
# Each file holds the frames (frames by channels), their rate and the centre frequencies.

import h5py

fig, axes = plt.subplots(1, len(records), figsize=(10, 3.5), sharey=True, layout="constrained")
for ax, r in zip(axes, sorted(records, key=lambda r: r["input"])):
    with h5py.File(r["output"], "r") as f:
        frames = f["adaptstage"][()]  # stored as MATLAB does: channels by frames
        fc = f["fc"][()].ravel()
        rate = float(f["frame_rate"][()].ravel()[0])
    frames = frames.T if frames.shape[0] == len(fc) else frames
    mesh = ax.pcolormesh(np.arange(frames.shape[0] + 1) / rate, np.arange(len(fc) + 1), frames.T,
                         cmap="inferno", vmin=0, vmax=60)
    ax.set_title(os.path.basename(r["input"]))
    ax.set_xlabel("time (s)")
axes[0].set_yticks(np.arange(0, len(fc), 8) + 0.5, [f"{v:.0f}" for v in fc[::8]])
axes[0].set_ylabel("centre frequency (Hz)")
fig.colorbar(mesh, ax=axes, label="adaptstage, 10 ms frames (MU)")
plt.show()
