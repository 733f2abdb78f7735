"""The model chain from sound to auditory-nerve activity, on the streaming engine."""

from __future__ import annotations

import math

from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _corti

__all__ = ["Chain", "ChainResult", "chain", "load_sound", "rms", "stimulus"]

# The chain's settings are the attributes of _corti.Settings: channels, low, high (Hz),
# chirp, loops (time constants in seconds; empty: no adaptation stage), deadtime, softclip
# and stop (the last stage to run).


def _settings(fs: float, given: Dict[str, Any]) -> "_corti.Settings":
    settings = _corti.Settings()
    for name, value in given.items():
        if name.startswith("_") or not hasattr(settings, name):
            raise TypeError(f"the chain has no setting {name!r}")
        setattr(settings, name, value)
    if "high" not in given:
        settings.high = _corti.default_high(fs)
    return settings


class Chain:
    """The chain as a stream: a sound pushed through in blocks of any length.

    ``Chain(fs, channels=64, low=100, high=None, level=60, rms=1.0, chirp=False,
    loops=(0.005, 0.05, 0.129, 0.253, 0.5), deadtime=True, softclip=True, stop=None,
    save=None, block=4000, threads=None, fast_maths=False)``

    The stages: the gammatone filterbank of ``channels`` channels from ``low`` to ``high``
    Hz (``high`` None: 8000 Hz, or 0.4 fs when lower), ``chirpcascade`` on every channel
    when ``chirp``, ``haircell``, one adaptation loop per time constant in ``loops``
    (seconds), ``deadtime`` and ``softclip``; ``stop`` names the last stage to run.
    ``fast_maths`` runs chirpcascade's and softclip's library functions as vector functions,
    a few ulps from the exact values.

    The stream is scaled so that a stretch whose RMS is ``rms`` (in the sound's own units)
    is at ``level`` dB SPL, in the hair cell's units where an RMS of 1 is 10 dB SPL.
    :func:`chain` measures the whole sound's RMS first, as ``corti chain`` does; a fixed
    ``rms`` keeps levels comparable across sounds.

    ``save`` names the outputs :meth:`process` returns: ``"x"`` (the sound as scaled),
    ``"chirpcascade_level"`` and the names of the stages that run; None: all of them.
    Every stage carries its state from one block to the next, so any cut of a sound gives
    the same bits as the whole. ``block`` is the engine's block size in samples; the
    results do not depend on it. ``threads`` is how many threads run blocks of channels at
    once, the calling thread among them (None: one per core, never more than the channels);
    the results do not depend on it either. The chain runs without the interpreter lock.
    """

    def __init__(
        self,
        fs: float,
        *,
        level: float = 60.0,
        rms: float = 1.0,
        save: Optional[Sequence[str]] = None,
        block: int = 4000,
        threads: Optional[int] = None,
        **settings: Any,
    ) -> None:
        if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
            raise ValueError(f"threads must be None or a whole number of at least 1, got {threads!r}")
        if isinstance(save, str):
            save = (save,)
        self._level = float(level)
        chosen = _settings(float(fs), settings)
        chosen.threads = 0 if threads is None else threads
        self._engine = _corti.Engine(float(fs), chosen, _corti.level_gain(rms, level), save, block)
        self._b, self._a, self._fc = self._engine.design

    def process(self, block: ArrayLike) -> Dict[str, np.ndarray]:
        """The next samples (a 1-D array); every saved output for them.

        Each output is a Fortran-ordered float64 array of len(block) rows, one column per
        channel (one column for ``"x"``), under its name.
        """
        return self._engine.process(block)

    def finish(self) -> Dict[str, np.ndarray]:
        """Ends the sound: the outputs still held back, and the chain back at rest.

        The engine hands out every block as it is made, so nothing is held back: each
        saved output comes with no rows. The chain is then ready for a new sound.
        """
        tail = self._engine.process(np.empty(0))
        self._engine.reset()
        return tail

    def reset(self) -> None:
        """Every stage back to rest, for a new sound."""
        self._engine.reset()

    @property
    def fs(self) -> float:
        return self._engine.fs

    @property
    def level(self) -> float:
        return self._level

    @property
    def fc(self) -> np.ndarray:
        """The channels' centre frequencies, Hz, lowest first."""
        return self._fc

    @property
    def b(self) -> np.ndarray:
        """The filterbank's numerators, as gammatonedesign gives them."""
        return self._b

    @property
    def a(self) -> np.ndarray:
        """The filterbank's denominators, as gammatonedesign gives them."""
        return self._a

    @property
    def stages(self) -> List[str]:
        """The stages that run, in order."""
        return self._engine.stages

    @property
    def saved(self) -> List[str]:
        """The outputs process() returns, in the chain's order."""
        return self._engine.saved

    @property
    def position(self) -> int:
        """Samples processed since the start or the last reset."""
        return self._engine.position


class ChainResult:
    """A whole sound through the chain: every saved output, the filterbank and the rate.

    ``result["haircell"]`` is that stage's output, nSamples-by-channels; ``result.last``
    names the last stage that ran.
    """

    def __init__(self, chain: Chain, outputs: Dict[str, np.ndarray]) -> None:
        self.fs: float = chain.fs
        self.level: float = chain.level
        self.fc: np.ndarray = chain.fc
        self.b: np.ndarray = chain.b
        self.a: np.ndarray = chain.a
        self.stages: List[str] = chain.stages
        self.outputs: Dict[str, np.ndarray] = outputs

    @property
    def last(self) -> str:
        return self.stages[-1]

    @property
    def n_samples(self) -> int:
        return next(iter(self.outputs.values())).shape[0] if self.outputs else 0

    def __getitem__(self, name: str) -> np.ndarray:
        return self.outputs[name]

    def __contains__(self, name: object) -> bool:
        return name in self.outputs

    def __iter__(self) -> Iterator[str]:
        return iter(self.outputs)

    def __repr__(self) -> str:
        return (
            f"<corti.ChainResult: {self.n_samples} samples at {self.fs:g} Hz, {len(self.fc)} channels, "
            f"{', '.join(self.stages)}; saved {', '.join(self.outputs)}>"
        )


def rms(sound: ArrayLike) -> float:
    """The RMS of a sound, summed in the order of its samples as the chain's meter does."""
    return _corti.rms(sound)


def chain(
    sound: ArrayLike, fs: float, *, level: float = 60.0, full_scale: Optional[float] = None, **settings: Any
) -> ChainResult:
    """A whole sound through the chain, scaled to its RMS level ``level`` in dB SPL, or,
    with ``full_scale``, calibrated as ``corti chain --full-scale``: a full-scale sine
    (amplitude 1) at ``full_scale`` dB SPL, every sound by the same factor, so that a
    quieter recording stays quieter.

    The same bits as ``corti chain`` for the same settings (see :class:`Chain` for them and
    for ``save``, ``block`` and ``threads``), and as any cut of the sound through a Chain
    given this sound's RMS (or ``rms=math.sqrt(0.5), level=full_scale``).
    """
    samples = np.asarray(sound)
    if full_scale is not None:
        stream = Chain(fs, level=full_scale, rms=math.sqrt(0.5), **settings)
    else:
        stream = Chain(fs, level=level, rms=rms(samples), **settings)
    return ChainResult(stream, stream.process(samples))


def load_sound(path: str) -> Tuple[np.ndarray, float]:
    """A sound file through libsndfile (WAV, FLAC, AIFF, OGG, ...): ``(samples, fs)``.

    The samples are mono, float64 in the file's own scale; a file of several channels is
    mixed to their mean, as ``corti chain`` reads it. Raises OSError when the file cannot be
    read or holds no samples.
    """
    return _corti.load_sound(str(path))


def stimulus() -> Tuple[np.ndarray, float]:
    """The built-in stimulus of ``corti chain``: a vowel-like harmonic complex, then a 1 kHz
    tone burst, at 16000 Hz: ``(samples, fs)``."""
    return _corti.stimulus()
