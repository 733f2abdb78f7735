"""The analysis of the chain's responses, as ``corti analyze`` measures them: the same
numbers, by the same code, as ``corti validate`` measures with.

The chain runs on tones made in pascals at 48 kHz (as :data:`corti.stimulus` makes them:
300 ms with 2.5 ms ramps after 100 ms of silence, then 300 ms of silence), calibrated as
pascals; ``settings`` are :func:`corti.chain`'s (``model="nerve"``, ``channels=16``, ...),
but for the calibration, the rate and the outputs kept. A rate is the last stage's output
(deadtime's in spikes per second), the onset its highest 1 ms bin of the tone's first
20 ms, the sustained rate its mean over the tone's last 100 ms. Each result holds its
numbers as attributes and draws its figure with :meth:`Analysis.plot` (matplotlib).

:func:`psth` and :func:`period_histogram` measure any response of your own.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import numpy as np

from . import _corti

__all__ = ["Analysis", "rate_level", "tuning_curves", "excitation_pattern", "tone_response", "psth",
           "period_histogram"]


class Analysis:
    """A measurement: its numbers as attributes (numpy arrays for the curves), and its figure."""

    def __init__(self, kind: str, numbers: dict, figure: dict):
        self.kind = kind
        for name, value in numbers.items():
            setattr(self, name, np.asarray(value) if isinstance(value, list) else value)
        self._figure = figure

    def plot(self, ax: Optional[Any] = None) -> Any:
        """Draws the figure corti analyze --picture draws, on ``ax`` (a new one when None);
        returns the axes."""
        import matplotlib.pyplot as plt

        if ax is None:
            _, ax = plt.subplots()
        f = self._figure
        for label, x, y in f["curves"]:
            ax.plot(x, y, marker=".", label=label)
        if f["logx"]:
            ax.set_xscale("log")
        ax.set_title(f["title"])
        ax.set_xlabel(f["xlabel"])
        ax.set_ylabel(f["ylabel"])
        ax.legend()
        return ax

    def __repr__(self) -> str:
        return f"<corti.analysis {self.kind}: {self._figure['title']}>"


def _result(kind: str, d: dict, figure: str = "figure") -> Analysis:
    fig = d.pop(figure)
    for other in [k for k in d if k.endswith("figure")]:
        d.pop(other)
    return Analysis(kind, d, fig)


def rate_level(frequency: float = _corti.ANALYSIS_FREQUENCY, levels: Optional[Sequence[float]] = None,
               **settings: Any) -> Analysis:
    """The rate-level function of a tone at the channel nearest ``frequency``: ``levels``
    (default 0 to 100 dB SPL in 5 dB steps), ``sustained`` and ``onset`` rates, and read off
    them ``spontaneous``, ``threshold`` (the level of 10 % of the rise to saturation),
    ``dynamic_range`` (10 to 90 %, dB) and ``saturation``; ``fc`` the channel's."""
    return _result("rate-level", _corti.analysis_rate_level(frequency, levels, settings))


def tuning_curves(frequencies: Optional[Sequence[float]] = None, levels: Optional[Sequence[float]] = None,
                  criterion: float = _corti.ANALYSIS_CRITERION, **settings: Any) -> Analysis:
    """Iso-rate tuning curves: ``thresholds[channel, j]``, the level (dB SPL) at which a
    100 ms tone at ``frequencies[j]`` (default 11 from 250 to 8000 Hz) first raises the
    channel's sustained rate ``criterion`` above its rest (NaN when no level of ``levels``,
    default 0 to 100 in 10 dB steps, does); ``best_frequency`` and ``best_threshold`` per
    channel, ``fc`` their centre frequencies."""
    return _result("tuning", _corti.analysis_tuning(frequencies, levels, criterion, settings))


def excitation_pattern(frequency: float = _corti.ANALYSIS_FREQUENCY, level: float = _corti.ANALYSIS_LEVEL,
                       **settings: Any) -> Analysis:
    """Every channel's ``sustained`` rate against its ``fc`` for a tone."""
    return _result("excitation", _corti.analysis_excitation(frequency, level, settings))


def tone_response(frequency: float = _corti.ANALYSIS_FREQUENCY, level: float = _corti.ANALYSIS_LEVEL,
                  bin: float = _corti.ANALYSIS_BIN, bins: int = _corti.ANALYSIS_PERIOD_BINS,
                  **settings: Any) -> Tuple[Analysis, Analysis]:
    """A tone's response at the channel nearest it: its PSTH (``time`` in ms, ``psth`` in
    bins of ``bin`` ms) and its period histogram over the tone's steady part (``phase`` in
    cycles, ``period``, ``vector_strength``)."""
    d = _corti.analysis_tone(frequency, level, bin, bins, settings)
    return _result("psth", dict(d), "psth_figure"), _result("period", dict(d), "period_figure")


def psth(response: np.ndarray, fs: float, bin: float = _corti.ANALYSIS_BIN) -> np.ndarray:
    """The mean of ``response`` (1-D) in each whole bin of ``bin`` ms at ``fs``."""
    return np.asarray(_corti.analysis_psth(np.asarray(response, dtype=float), fs, bin))


def period_histogram(response: np.ndarray, fs: float, frequency: float,
                     bins: int = _corti.ANALYSIS_PERIOD_BINS) -> Tuple[np.ndarray, np.ndarray, float]:
    """The period histogram of ``response`` at ``frequency``: the phase of each bin's
    centre (cycles), the mean of ``response`` in each, and its vector strength."""
    phase, values, vs = _corti.analysis_period(np.asarray(response, dtype=float), fs, frequency, bins)
    return np.asarray(phase), np.asarray(values), vs
