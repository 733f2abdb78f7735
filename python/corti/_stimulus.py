"""Calibrated stimuli in pascals, as ``corti stimulus`` writes them: the same samples."""

from typing import Optional, Sequence, Tuple

import numpy as np

from . import _corti

__all__ = ["stimulus"]


class Stimuli:
    """Calibrated stimuli: ``corti.stimulus.tone(frequency=1000, level=60)`` and the rest.

    Each kind is a function of the same name as ``corti stimulus KIND``, its keywords the
    command's options in the same units: ``level`` in dB SPL RMS, ``duration`` in s,
    ``ramp`` (raised-cosine, at either end), ``width`` and ``delay`` in ms, frequencies and
    ``fs`` in Hz. Each returns the samples as a float64 array of sound pressure in pascals
    (an RMS of 20e-6 is 0 dB SPL), bit for bit those of the command, which
    :func:`corti.chain` takes with ``calibration="pascal"``. A keyword left as None takes the
    command's default; a value that cannot be used raises :class:`corti.Error` with the
    command's identifier and words.

    ``corti.stimulus()`` itself is the built-in stimulus of ``corti chain``: a vowel-like
    harmonic complex, then a 1 kHz tone burst, at 16000 Hz, ``(samples, fs)``, each part at
    an RMS of 1.
    """

    def __call__(self) -> Tuple[np.ndarray, float]:
        return _corti.stimulus()

    @staticmethod
    def _make(kind: str, parameters: dict) -> np.ndarray:
        return _corti.make_stimulus(kind, parameters)

    def tone(self, *, frequency: Optional[float] = None, level: Optional[float] = None,
             duration: Optional[float] = None, ramp: Optional[float] = None,
             fs: Optional[float] = None) -> np.ndarray:
        """A tone in sine phase (defaults: 1000 Hz, 60 dB SPL, 0.5 s, 10 ms ramps, 48000 Hz)."""
        return self._make("tone", dict(frequency=frequency, level=level, duration=duration, ramp=ramp, fs=fs))

    def noise(self, *, color: Optional[str] = None, band: Optional[Sequence[float]] = None,
              seed: Optional[int] = None, level: Optional[float] = None,
              duration: Optional[float] = None, ramp: Optional[float] = None,
              fs: Optional[float] = None) -> np.ndarray:
        """Gaussian noise, ``color`` "white" (default) or "pink", ``band=(low, high)`` in Hz to
        limit it; the same ``seed`` gives the same noise as the command's."""
        return self._make("noise", dict(color=color, band=band, seed=seed, level=level, duration=duration,
                                        ramp=ramp, fs=fs))

    def click(self, *, level: Optional[float] = None, width: Optional[float] = None,
              delay: Optional[float] = None, duration: Optional[float] = None,
              fs: Optional[float] = None) -> np.ndarray:
        """A rectangular pulse of ``width`` ms (default 0.1) from ``delay`` ms; ``level`` is
        peak-equivalent: its peak is that of a tone at that level."""
        return self._make("click", dict(level=level, width=width, delay=delay, duration=duration, fs=fs))

    def sam(self, *, frequency: Optional[float] = None, modulation: Optional[float] = None,
            depth: Optional[float] = None, level: Optional[float] = None,
            duration: Optional[float] = None, ramp: Optional[float] = None,
            fs: Optional[float] = None) -> np.ndarray:
        """A sinusoidally amplitude-modulated tone: carrier ``frequency``, ``modulation`` Hz
        (default 100), ``depth`` from 0 to 1 (default 1)."""
        return self._make("sam", dict(frequency=frequency, modulation=modulation, depth=depth, level=level,
                                      duration=duration, ramp=ramp, fs=fs))

    def harmonic(self, *, f0: Optional[float] = None, harmonics: Optional[Sequence[int]] = None,
                 phase: Optional[str] = None, level: Optional[float] = None,
                 duration: Optional[float] = None, ramp: Optional[float] = None,
                 fs: Optional[float] = None) -> np.ndarray:
        """A harmonic complex of equal amplitudes: ``f0`` (default 100 Hz), ``harmonics``
        (default 1 to 10), ``phase`` "sine" (default), "cosine" or "schroeder"."""
        return self._make("harmonic", dict(f0=f0, harmonics=harmonics, phase=phase, level=level,
                                           duration=duration, ramp=ramp, fs=fs))


stimulus = Stimuli()
