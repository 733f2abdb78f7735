"""The model chain from sound to auditory-nerve activity, on the streaming engine."""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Iterable
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _corti

__all__ = ["Chain", "ChainResult", "chain", "load_sound", "rms", "stimulus"]

# The chain's settings are the attributes of _corti.Settings: channels, low, high (Hz),
# chirp, loops (time constants in seconds; empty: no adaptation stage), deadtime, softclip
# and stop (the last stage to run).

# What each setting takes, and the option of corti chain that takes it there: a value of
# the wrong kind goes through the command's own check of that option, so that it is
# refused (corti.Error) in the command's words.
_WHOLE = {"channels": "--channels", "block": "--block", "threads": "--threads"}
_REAL = {"low": "--low", "high": "--high", "level": "--level", "full_scale": "--full-scale", "rms": "--rms"}
_FLAGS = ("chirp", "deadtime", "softclip", "fast_maths")


def _text(value: Any) -> str:
    return repr(value) if isinstance(value, float) else str(value)


def _number(name: str, option: str, value: Any) -> float:
    """`value` as a number, or refused in the command's words."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return float(value)
    if option in ("--rms", "--threads"):  # the library's own: the command has no such check
        raise _corti.Error(f"chain: {name} takes a number, got '{_text(value)}'")
    _corti.chain_check([option, _text(value)])  # refuses it, as corti chain does
    return float(value)  # text that the command reads as a number


def _setting(name: str, value: Any) -> Any:
    """A setting of the chain as its type, or corti.Error in the command's words: the one
    place that converts what Python gives."""
    if name in _WHOLE:
        n = _number(name, _WHOLE[name], value)
        if n != math.floor(n) or (name == "threads" and n < 1):
            if name == "threads":
                raise _corti.Error(f"chain: threads takes None or a whole number of at least 1, got {value!r}")
            _corti.chain_check([_WHOLE[name], _text(value)])  # a whole number, says the command
        return int(n)
    if name in _REAL:
        return _number(name, _REAL[name], value)
    if name in _FLAGS:
        if not isinstance(value, (bool, np.bool_)):
            raise _corti.Error(f"chain: {name} takes True or False, got {value!r}")
        return bool(value)
    if name == "loops":
        if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
            raise _corti.Error(f"chain: loops takes a sequence of time constants in seconds, got {value!r}")
        return [_number(name, "--loops", tau) for tau in value]
    if name == "stop":
        return value if isinstance(value, str) else _corti.chain_check(["--stop", _text(value)])
    return value


def _settings(fs: float, given: Dict[str, Any]) -> "_corti.Settings":
    settings = _corti.Settings()
    for name, value in given.items():
        if name.startswith("_") or not hasattr(settings, name):
            raise TypeError(f"the chain has no setting {name!r}")
        setattr(settings, name, _setting(name, value))
    if "high" not in given:
        settings.high = _corti.default_high(fs)
    return settings


def _memory_available() -> Optional[int]:
    """Bytes of memory available to a new allocation without swapping, as the kernel
    estimates them (MemAvailable), else the free physical pages; None when unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def _check_memory(saved: Sequence[str], channels: int, samples: int) -> None:
    """Refuses a result that does not fit in the memory available: every saved output is
    held whole, samples-by-channels float64 (x one column)."""
    columns = sum(1 if name == "x" else channels for name in saved)
    need = columns * samples * 8
    if need < 1 << 26:  # 64 MiB: no need to ask
        return
    available = _memory_available()
    if available is None or need <= available:
        return
    kept = len(saved)
    raise _corti.Error(
        f"chain: the result would take {need / 1e9:.1f} GB ({kept} output{'s' if kept != 1 else ''} kept "
        f"({', '.join(saved)}), {channels} channels, {samples} samples, 8 bytes each) and "
        f"{available / 1e9:.1f} GB of memory is available: keep fewer outputs with save=(...), fewer "
        "channels with channels=..., stream the sound in blocks through corti.Chain, or write the "
        "outputs to files with corti.batch, reduced with frames=... and float32=True"
    )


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

    A setting that cannot be used raises :class:`corti.Error` in the words of ``corti
    chain`` ("chain: --channels takes a number, got 'x'"). :meth:`process` holds every
    saved output of its block whole in memory, and refuses (corti.Error) a block whose
    outputs would not fit in the memory available, naming the settings that shrink them.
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
        if isinstance(save, str):
            save = (save,)
        self._level = _setting("level", level)
        chosen = _settings(float(fs), settings)
        chosen.threads = 0 if threads is None else _setting("threads", threads)
        gain = _corti.level_gain(_setting("rms", rms), self._level)
        self._engine = _corti.Engine(float(fs), chosen, gain, save, _setting("block", block))
        self._b, self._a, self._fc = self._engine.design

    def process(self, block: ArrayLike) -> Dict[str, np.ndarray]:
        """The next samples (a 1-D array); every saved output for them.

        Each output is a Fortran-ordered float64 array of len(block) rows, one column per
        channel (one column for ``"x"``), under its name.
        """
        samples = np.asarray(block)
        _check_memory(self._engine.saved, len(self._fc), samples.shape[0] if samples.ndim == 1 else 0)
        return self._engine.process(samples)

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
        stream = Chain(fs, level=_setting("full_scale", full_scale), rms=math.sqrt(0.5), **settings)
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
