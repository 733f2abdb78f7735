"""corti: auditory-periphery model stages from Python and numpy.

Every plug-in of the toolbox is a function of the same name with the same positional inputs
and the same bits as ``corti call`` and Octave give: :func:`haircell`,
:func:`haircellparam`, :func:`logadapt`, :func:`adaptstage`, :func:`deadtime`,
:func:`softclip`, :func:`chirpcascade`, :func:`phasorfilter`, :func:`gammatonedesign`, and
:func:`call` for any of them by name. The whole chain from a sound to auditory-nerve
activity streams through :class:`Chain`, or runs at once through :func:`chain`;
:func:`load_sound` reads a sound file and :func:`plot_neurogram` draws a result (with
matplotlib, when it is installed). :func:`batch` runs a corpus of sounds into features on
Dask, as ``corti batch`` does.

A refused call raises :class:`Error` (a ValueError) whose ``identifier`` is the plug-in's
``corti:PLUGIN:REASON``; what a plug-in prints ("More channels than samples?") is issued as
a :class:`ModelWarning`. The interpreter lock is released while a kernel runs.
"""

from ._corti import Error, ModelWarning, __version__
from ._batch import batch
from ._chain import Chain, ChainResult, chain, load_sound, rms, stimulus
from ._plot import plot_neurogram
from ._plugins import (
    adaptstage,
    call,
    chirpcascade,
    deadtime,
    gammatonedesign,
    haircell,
    haircellparam,
    logadapt,
    phasorfilter,
    plugins,
    softclip,
)

__all__ = [
    "Chain",
    "ChainResult",
    "Error",
    "ModelWarning",
    "adaptstage",
    "batch",
    "call",
    "chain",
    "chirpcascade",
    "deadtime",
    "gammatonedesign",
    "haircell",
    "haircellparam",
    "load_sound",
    "logadapt",
    "phasorfilter",
    "plot_neurogram",
    "plugins",
    "rms",
    "softclip",
    "stimulus",
]
