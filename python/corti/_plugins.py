"""Every plug-in as a function of the same name, with the same positional inputs.

Each function runs the plug-in's own entry, so its checks, output shapes, console text and
bits are those of ``corti call`` and of Octave. A signal is a 1-D array (one channel) or a
2-D array with samples down and channels across, in either memory order; a Fortran-ordered
float64 array is read where it lies, anything else (integers, float32, C order) is
converted first. Outputs are Fortran-ordered float64 arrays (complex128 where the plug-in's
output is complex), always 2-D, with the plug-in's shapes. A refused call raises
:class:`corti.Error`; console text comes as a :class:`corti.ModelWarning`.
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _corti

def call(plugin: str, *inputs: ArrayLike) -> Tuple[Optional[np.ndarray], ...]:
    """Calls plug-in ``plugin`` on ``inputs`` as ``corti call PLUGIN IN...`` does.

    Returns every output the plug-in made, in order, even for a guarded call. Unlike the
    named functions this passes any number of inputs, so a call with too few is refused
    by the plug-in itself (identifier ``corti:PLUGIN:nargin``).
    """
    return _corti.call(plugin, inputs)


def plugins() -> Tuple[str, ...]:
    """The names of the plug-ins, sorted."""
    return tuple(_corti.plugins())


def haircell(signal: ArrayLike, fs: float) -> np.ndarray:
    """The Meddis hair cell with fixed constants: the cleft contents, one column per channel.

    ``y = haircell(signal, fs)``: every channel starts at rest. With fewer samples than
    channels the output stays zero and "More channels than samples?" is warned.
    """
    return _corti.call("haircell", (signal, fs))[0]


def haircellparam(signal: ArrayLike, fs: float, params: Optional[ArrayLike] = None) -> np.ndarray:
    """The Meddis hair cell with the parameters A, B, g, y, l, r, x.

    ``params`` supplies them as its first seven elements (``corti:haircellparam:shortParams``
    for fewer); without it the fixed constants of :func:`haircell` apply.
    """
    inputs = (signal, fs) if params is None else (signal, fs, params)
    return _corti.call("haircellparam", inputs)[0]


def logadapt(signal: ArrayLike, fs: float) -> Tuple[np.ndarray, np.ndarray]:
    """The logarithmic adaptive hair cell: ``(level, ratio)``, one column per channel each."""
    return _corti.call("logadapt", (signal, fs))


def adaptstage(signal: ArrayLike, s: float) -> np.ndarray:
    """One adaptation loop over every channel: each sample divided by its loop divisor.

    ``s`` is the weight the previous divisor keeps, ``exp(-1 / (tau fs))`` for a time
    constant ``tau``. A steady positive input settles at its square root. With fewer samples
    than channels it warns twice: "More channels than samples?", then
    "Puschel: More channels than samples?".
    """
    return _corti.call("adaptstage", (signal, s))[0]


def deadtime(signal: ArrayLike, fs: float) -> np.ndarray:
    """Firing probabilities per sample after a refractory dead time of 1 ms."""
    return _corti.call("deadtime", (signal, fs))[0]


def softclip(x: ArrayLike) -> np.ndarray:
    """The hyperbolic tangent of every element; a row comes back as a column."""
    return _corti.call("softclip", (x,))[0]


def chirpcascade(signal: ArrayLike, fc: float, fs: float) -> Tuple[np.ndarray, np.ndarray]:
    """The level-dependent chirp filter at centre frequency ``fc``: ``(y, level)``.

    The signal is one vector, a row or a column (of a matrix, its first column-count stored
    values); ``y`` is the filtered signal and ``level`` the level track in dB, both n-by-1.
    """
    return _corti.call("chirpcascade", (signal, fc, fs))


def phasorfilter(
    b: ArrayLike, a: ArrayLike, signal: ArrayLike, state: Optional[ArrayLike] = None
) -> Tuple[np.ndarray, np.ndarray]:
    """One complex recursive filter per row of ``b`` and ``a``, all fed with ``signal``.

    Row ``ch`` of ``b`` and of ``a`` holds channel ``ch``'s coefficients, lowest power of
    z^-1 first; a 1-D ``b`` or ``a`` is one channel, one row. Returns ``(y, state)``:
    column ``ch`` of ``y`` is twice the real part of channel ``ch``'s output, ``state`` the
    final delay line of the last channel (1-by-(L + 1) complex, L the larger column count
    of ``b`` and ``a``).
    """
    b, a = _row(b), _row(a)
    inputs = (b, a, signal) if state is None else (b, a, signal, state)
    return _corti.call("phasorfilter", inputs)


def _row(coefficients: ArrayLike) -> ArrayLike:
    """A 1-D array of coefficients as one channel's row; anything else as it is."""
    if isinstance(coefficients, (list, tuple, np.ndarray)):
        array = np.asarray(coefficients)
        if array.ndim == 1 and array.dtype.kind in "fiuc":
            return array.reshape(1, -1)
    return coefficients


def gammatonedesign(
    fs: float, n: float, f_low: float, f_high: float
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The complex gammatone filterbank of ``n`` channels from ``f_low`` to ``f_high`` Hz.

    Returns ``(b, a, fc)`` for :func:`phasorfilter`: ``b`` complex n-by-1, ``a`` complex
    n-by-5, the centre frequencies ``fc`` n-by-1, evenly spaced on the ERB-number scale.
    """
    return _corti.call("gammatonedesign", (fs, n, f_low, f_high))


def _by_name(plugin: str):
    """A function for a plug-in without a hand-written one: its inputs as given, its
    outputs as ``call`` returns them (the one output alone)."""

    def function(*inputs: ArrayLike):
        outputs = _corti.call(plugin, inputs)
        return outputs[0] if len(outputs) == 1 else outputs

    function.__name__ = function.__qualname__ = plugin
    function.__doc__ = f"The plug-in {plugin} on ``inputs``, as ``corti call {plugin} IN...``."
    return function


# Every plug-in the module was built with (those registered with corti_add_plugin), each a
# function of its name.
for _name in _corti.plugins():
    if _name not in globals():
        globals()[_name] = _by_name(_name)
__all__ = sorted(["call", "plugins", *_corti.plugins()])
del _name
