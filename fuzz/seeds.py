#!/usr/bin/python3
"""Writes the seeds of the plug-in entry fuzz targets, fuzz/corpus/entry: every worked call
of tests/data/worked_calls.txt in the fuzz targets' input form (fuzz/entry_fuzz.cpp), and a
few calls of each plug-in that the worked calls do not make.

Run it again after the worked calls change: /usr/bin/python3 fuzz/seeds.py
"""
import math
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus" / "entry"


def number(text):
    return {"Inf": math.inf, "-Inf": -math.inf, "NaN": math.nan}.get(text, None) or float(text)


def matrix(rows, cols, re, im=None):
    out = bytes([10 if im is not None else 0]) + struct.pack("<HH", rows, cols)
    for v in list(re) + list(im or []):
        out += b"\x80" + struct.pack("<d", v)
    return out


def call(nlhs, inputs):
    return bytes([nlhs, len(inputs)]) + b"".join(inputs)


def worked():
    seeds, current = {}, None
    for line in (ROOT / "tests" / "data" / "worked_calls.txt").read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "call":
            current = {"inputs": [], "nlhs": 0}
            seeds[words[1]] = current
        elif words[0] in ("in", "cin"):
            rows, cols = int(words[1]), int(words[2])
            values = [number(w) for w in words[3:]]
            if words[0] == "in":
                current["inputs"].append(matrix(rows, cols, values))
            else:
                n = rows * cols
                current["inputs"].append(matrix(rows, cols, values[:n], values[n:]))
        elif words[0] in ("out", "cout"):
            current["nlhs"] += 1
    return {name: call(s["nlhs"], s["inputs"]) for name, s in seeds.items()}


def more():
    tone = [0.1 * math.sin(2 * math.pi * 1000 * i / 16000) for i in range(64)]
    two = tone[:32] + [0.5] * 32
    real = lambda *v: matrix(len(v), 1, v)
    return {
        "chirpcascade_tone": call(2, [matrix(64, 1, tone), real(1000), real(16000)]),
        "phasorfilter_two_channels": call(2, [matrix(2, 2, [1, 0.5, 0.2, 0.1], [0, 0.1, 0, 0.2]),
                                              matrix(2, 3, [1, 1, -0.5, -0.4, 0.1, 0.2], [0, 0, 0.1, 0, 0, 0.1]),
                                              matrix(64, 1, tone)]),
        "phasorfilter_state": call(2, [real(1), matrix(1, 2, [1, -0.5]), matrix(64, 1, tone), matrix(1, 2, [0.5, 0.25])]),
        "haircell_two_channels": call(1, [matrix(32, 2, [50 * x for x in two]), real(16000)]),
        "haircellparam_params": call(1, [matrix(64, 1, [80 * x for x in tone]), real(16000),
                                         matrix(1, 7, [5, 300, 2000, 5.05, 2500, 6580, 66.31])]),
        "logadapt_tone": call(2, [matrix(32, 2, two), real(16000)]),
        "adaptstage_tone": call(1, [matrix(32, 2, [abs(x) for x in two]), real(0.9)]),
        "deadtime_tone": call(1, [matrix(32, 2, [abs(x) for x in two]), real(16000)]),
        "softclip_row": call(1, [matrix(1, 8, [-3, -1, -0.5, 0, 0.5, 1, 3, 40])]),
        "gammatonedesign_bank": call(3, [real(16000), real(4), real(100), real(4000)]),
    }


OUT.mkdir(parents=True, exist_ok=True)
for old in OUT.iterdir():
    old.unlink()
for name, data in {**worked(), **more()}.items():
    (OUT / name).write_bytes(data)
