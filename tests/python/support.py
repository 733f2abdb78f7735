"""What the Python tests share: the worked calls of tests/data, MAT-files of version 5 for
the stand-in host, and calls through `corti call` and through Octave."""

from __future__ import annotations

import os
import struct
import subprocess
import tempfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

SOURCE = Path(os.environ.get("CORTI_SOURCE_DIR", Path(__file__).resolve().parents[2]))
DATA = SOURCE / "tests" / "data"


# ---- the worked calls ---------------------------------------------------------------


@dataclass
class Worked:
    name: str
    plugin: str
    inputs: List[np.ndarray] = field(default_factory=list)
    outputs: List[np.ndarray] = field(default_factory=list)
    console: List[str] = field(default_factory=list)


def complex_of(re: np.ndarray, im: np.ndarray) -> np.ndarray:
    """The complex array of these parts, every bit kept (re + 1j * im would not keep them)."""
    z = np.empty(np.shape(re), dtype=np.complex128)
    z.real, z.imag = re, im
    return z


def _matrix(words: Sequence[str], complex_: bool) -> np.ndarray:
    rows, cols = int(words[0]), int(words[1])
    n = rows * cols
    values = np.array([float(w) for w in words[2:]], dtype=np.float64)
    assert len(values) == (2 * n if complex_ else n), words
    if complex_:
        values = complex_of(values[:n], values[n:])
    return values.reshape((rows, cols), order="F")


def worked_calls() -> List[Worked]:
    calls: List[Worked] = []
    for line in (DATA / "worked_calls.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        key, _, rest = line.partition(" ")
        words = rest.split()
        if key == "call":
            calls.append(Worked(words[0], words[1]))
        elif key == "console":
            calls[-1].console.append(rest)
        else:
            target = calls[-1].inputs if key in ("in", "cin") else calls[-1].outputs
            target.append(_matrix(words, key.startswith("c")))
    return calls


# ---- comparisons --------------------------------------------------------------------


def bits(a: np.ndarray) -> np.ndarray:
    """The bits of every element, real parts then imaginary parts (0 for a real array)."""
    a = np.asarray(a)
    z = a.astype(np.complex128) if a.dtype.kind != "c" else a
    parts = np.concatenate([np.ascontiguousarray(z.real).ravel(order="F"), np.ascontiguousarray(z.imag).ravel(order="F")])
    return parts.view(np.uint64)


def assert_bits(actual: np.ndarray, expected: np.ndarray, what: str = "") -> None:
    """The same shape and the same bits everywhere, NaN included; a real array equals a
    complex one whose imaginary parts are all +0, as Octave narrows them."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape}, expected {expected.shape}"
    a, e = bits(actual), bits(expected)
    differ = np.flatnonzero(a != e)
    if differ.size:
        k = differ[0]
        raise AssertionError(f"{what}: element {k} of {a.size} has bits {a[k]:016X}, expected {e[k]:016X}")


# ---- MAT-files of version 5 ---------------------------------------------------------

_TYPES = {1: "i1", 2: "u1", 3: "i2", 4: "u2", 5: "i4", 6: "u4", 7: "f4", 9: "f8", 12: "i8", 13: "u8"}
_DOUBLE, _INT32 = 6, 12


def _element(kind: int, payload: bytes) -> bytes:
    return struct.pack("<II", kind, len(payload)) + payload + b"\0" * (-len(payload) % 8)


def write_mat(path: Path, variables: Dict[str, np.ndarray]) -> None:
    """Double matrices (real or complex) and int32 matrices, uncompressed."""
    out = bytearray(b"MATLAB 5.0 MAT-file, written by the corti tests".ljust(116) + b"\0" * 8)
    out += struct.pack("<H", 0x0100) + b"IM"
    for name, value in variables.items():
        a = np.asarray(value)
        if a.ndim < 2:
            a = a.reshape(-1, 1)
        integer = a.dtype.kind in "iu"
        complex_ = a.dtype.kind == "c"
        flags = (_INT32 if integer else _DOUBLE) | (0x0800 if complex_ else 0)
        body = _element(6, struct.pack("<II", flags, 0))
        body += _element(5, struct.pack("<ii", *a.shape))
        body += _element(1, name.encode())
        if integer:
            body += _element(5, a.astype("<i4").tobytes(order="F"))
        else:
            z = a.astype(np.complex128 if complex_ else np.float64)
            body += _element(9, np.ascontiguousarray(z.real.T).astype("<f8").tobytes())
            if complex_:
                body += _element(9, np.ascontiguousarray(z.imag.T).astype("<f8").tobytes())
        out += _element(14, body)
    path.write_bytes(bytes(out))


def _elements(data: bytes):
    at = 0
    while at + 8 <= len(data):
        kind, size = struct.unpack_from("<II", data, at)
        if kind >> 16:  # the small format: size and type in one word, the data beside them
            size, kind = kind >> 16, kind & 0xFFFF
            yield kind, data[at + 4 : at + 4 + size]
            at += 8
        else:
            yield kind, data[at + 8 : at + 8 + size]
            at += 8 + size + (-size % 8 if kind != 15 else 0)


def read_mat(path: Path) -> Dict[str, np.ndarray]:
    """Every numeric matrix of a MAT-file of version 5: name -> 2-D array, double ones as
    float64 or complex128."""
    variables: Dict[str, np.ndarray] = {}
    pending = list(_elements(Path(path).read_bytes()[128:]))
    while pending:
        kind, payload = pending.pop(0)
        if kind == 15:
            pending[0:0] = list(_elements(zlib.decompress(payload)))
            continue
        if kind != 14:
            continue
        parts = list(_elements(payload))
        flags = struct.unpack_from("<I", parts[0][1])[0]
        dims = np.frombuffer(parts[1][1], "<i4")
        name = parts[2][1].decode()
        values = [np.frombuffer(p, "<" + _TYPES[k]).astype(np.float64) for k, p in parts[3:5]]
        shape = tuple(int(d) for d in dims)
        a = complex_of(values[0], values[1]) if flags & 0x0800 else values[0]
        variables[name] = a.reshape(shape, order="F")
    return variables


# ---- the other hosts ----------------------------------------------------------------


@dataclass
class HostCall:
    outputs: List[np.ndarray]
    console: str
    identifier: str = ""  # a refused call's identifier and message
    message: str = ""


def corti_exe() -> Optional[str]:
    return os.environ.get("CORTI_EXE")


def corti_call(plugin: str, inputs: Sequence[np.ndarray]) -> HostCall:
    """The call through the stand-in host: `corti call` on a MAT-file of the inputs."""
    with tempfile.TemporaryDirectory() as folder:
        into, outof = Path(folder) / "in.mat", Path(folder) / "out.mat"
        write_mat(into, {f"in{k + 1}": v for k, v in enumerate(inputs)})
        args = [f"{into}:in{k + 1}" for k in range(len(inputs))]
        run = subprocess.run([corti_exe(), "call", plugin, *args, "-o", str(outof)], capture_output=True, text=True)
        console = run.stdout[:-1] if run.stdout.endswith("\n") else run.stdout
        if run.returncode != 0:
            prefix = f"corti: {plugin} refused the call: "
            err = run.stderr.rstrip("\n")
            assert err.startswith(prefix) and err.endswith("]"), err
            message, _, identifier = err[len(prefix) : -1].rpartition(" [")
            return HostCall([], console, identifier, message)
        written = read_mat(outof)
        return HostCall([written[f"out{k + 1}"] for k in range(len(written))], console)


def octave_mex_dir() -> Optional[str]:
    folder = os.environ.get("CORTI_OCTAVE_MEX_DIR")
    return folder if folder and Path(folder).is_dir() else None


# Octave writes what each call gave as text, every double as the hex of its bits (its
# MAT-files would store a matrix of whole numbers as integers, and lose the sign of -0):
#   case K, then out ROWS COLS COMPLEX HEX... per output, or text WHAT CODE... for the
#   console, a refusal's identifier and its message.
_OCTAVE = r"""
addpath (getenv ("CORTI_OCTAVE_MEX_DIR"));
c = load (argv (){1});
fid = fopen (argv (){2}, "w");
for k = 1:c.cases
  nin = c.(sprintf ("c%d_nin", k));
  nout = c.(sprintf ("c%d_nout", k));
  args = arrayfun (@(j) c.(sprintf ("c%d_in%d", k, j)), 1:nin, "UniformOutput", false);
  f = str2func (char (c.(sprintf ("c%d_plugin", k))));
  out = cell (1, nout);
  fprintf (fid, "case %d\n", k);
  err = [];
  console = evalc ("try, [out{1:nout}] = f (args{:}); catch err, end_try_catch");
  if (isempty (err))
    for j = 1:nout
      x = out{j};
      parts = real (x(:));
      if (iscomplex (x))
        parts = [parts; imag(x(:))];
      endif
      fprintf (fid, "out %d %d %d", rows (x), columns (x), iscomplex (x));
      fprintf (fid, " %s", cellstr (num2hex (parts)){:});
      fprintf (fid, "\n");
    endfor
  else
    fprintf (fid, "text id%s\n", sprintf (" %d", double (err.identifier)));
    fprintf (fid, "text message%s\n", sprintf (" %d", double (err.message)));
  endif
  fprintf (fid, "text console%s\n", sprintf (" %d", double (console)));
endfor
fclose (fid);
"""


def octave_calls(calls: Sequence[Tuple[str, Sequence[np.ndarray], int]]) -> List[HostCall]:
    """Each (plugin, inputs, number of outputs) through Octave's MEX files, in one octave-cli."""
    with tempfile.TemporaryDirectory() as folder:
        into, outof, script = Path(folder) / "in.mat", Path(folder) / "out.txt", Path(folder) / "calls.m"
        variables: Dict[str, np.ndarray] = {"cases": np.array([[float(len(calls))]])}
        for k, (plugin, inputs, nout) in enumerate(calls, 1):
            variables[f"c{k}_plugin"] = np.array([[float(ord(ch)) for ch in plugin]])
            variables[f"c{k}_nin"] = np.array([[float(len(inputs))]])
            variables[f"c{k}_nout"] = np.array([[float(nout)]])
            for j, v in enumerate(inputs, 1):
                variables[f"c{k}_in{j}"] = v
        write_mat(into, variables)
        script.write_text(_OCTAVE)
        subprocess.run(["octave-cli", "--no-gui", "--norc", "--no-history", "--quiet", str(script), str(into), str(outof)],
                       check=True, capture_output=True, text=True)
        lines = outof.read_text().splitlines()

    results: List[HostCall] = []
    for line in lines:
        words = line.split()
        if words[0] == "case":
            results.append(HostCall([], ""))
        elif words[0] == "out":
            rows, cols, complex_ = int(words[1]), int(words[2]), words[3] == "1"
            parts = np.array([int(w, 16) for w in words[4:]], dtype=np.uint64).view(np.float64)
            n = rows * cols
            values = complex_of(parts[:n], parts[n:]) if complex_ else parts
            results[-1].outputs.append(values.reshape((rows, cols), order="F"))
        else:
            text = "".join(chr(int(w)) for w in words[2:])
            setattr(results[-1], {"id": "identifier"}.get(words[1], words[1]), text)
    return results
