"""corti: auditory-periphery model stages from Python and numpy.

Every plug-in of the toolbox (:func:`plugins` names them) is a function of the same name
with the same positional inputs and the same bits as ``corti call`` and Octave give, such as
:func:`haircell` or :func:`gammatonedesign`, and :func:`call` calls any of them by name. The whole chain from a sound to auditory-nerve
activity streams through :class:`Chain`, or runs at once through :func:`chain`;
:func:`load_sound` reads a sound file, ``stimulus.tone(...)`` and its kin make calibrated
stimuli in pascals, and :func:`plot_neurogram` draws a result (with
matplotlib, when it is installed). :func:`batch` runs a corpus of sounds into features on
Dask, as ``corti batch`` does.

A refused call raises :class:`Error` (a ValueError) whose ``identifier`` is the plug-in's
``corti:PLUGIN:REASON``, or, for a setting or a sound of the chain that cannot be used, the
command's and Octave's ``corti:NAME`` (``corti:loops``, ``corti:nonfinite``, ...) with their
words; the chain's settings are in ms, dB SPL and Hz in every front end. What a plug-in prints ("More channels than samples?") is issued as
a :class:`ModelWarning`. The interpreter lock is released while a kernel runs.
"""

from ._corti import Error, ModelWarning, __version__
from ._batch import batch
from ._chain import Chain, ChainResult, chain, load_sound, rms
from ._plot import plot_neurogram
from ._stimulus import stimulus
from . import analysis
from ._plugins import *  # noqa: F401,F403 (every plug-in, call and plugins)
from ._plugins import __all__ as _plugin_names

__all__ = sorted(
    [
        "Chain",
        "ChainResult",
        "Error",
        "analysis",
        "ModelWarning",
        "batch",
        "chain",
        "load_sound",
        "plot_neurogram",
        "rms",
        "stimulus",
        *_plugin_names,
    ]
)
