"""The model chain from sound to auditory-nerve activity, on the streaming engine."""

from __future__ import annotations

import os
import textwrap
import warnings
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _corti, _progress

__all__ = ["Chain", "ChainResult", "chain", "load_sound", "rms"]

# The chain's settings are those of the command and Octave, by the same names, in the same
# units and through the same parser and checks (the compiled module's): times in ms, levels
# in dB SPL, frequencies in Hz. A value that cannot be used raises corti.Error with the
# identifier (corti:NAME) and the words of the command's refusal.


def _setting_help() -> str:
    return "\n".join(
        textwrap.fill(f"{name}: {help}" + (f" [{unit}]" if unit else ""), 88, initial_indent="    ",
                      subsequent_indent="        ")
        for name, unit, help, _ in _corti.settings_table()
    )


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


def _check_memory(saved: Sequence[str], channels: int, samples: int, size: int = 8) -> None:
    """Refuses a result that does not fit in the memory available: every saved output is
    held whole, rows-by-channels float64 (x one column)."""
    columns = sum(1 if name == "x" else channels for name in saved)
    need = columns * samples * max(size, 8)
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

    ``Chain(fs, rms=1.0, **settings)`` with the settings of :func:`chain` (but ``frames``,
    ``hop``, ``float32`` and ``compress``, which are for a whole sound): ``model``,
    ``level`` or ``full_scale`` (dB SPL), ``channels``, ``low`` and ``high`` (Hz),
    ``chirp``, ``chirp_filter``, ``loops`` (time constants in ms), ``limit``, ``skip``, ``stop``, ``deadtime``,
    ``softclip``, ``save``, ``block``, ``threads``, ``fast_maths``, ``non_finite`` and
    ``keep_non_finite``.

    A stream runs at its own rate ``fs``: it cannot be resampled, as its end is not known
    before it comes. A ``rate`` other than ``fs``, or an ``fs`` at which a stage cannot run
    (below 9080 Hz with the hair cell), raises :class:`corti.Error` ``corti:rate``;
    :func:`chain` resamples a whole sound.

    The stream is scaled so that a stretch whose RMS is ``rms`` (in the sound's own units)
    is at ``level`` dB SPL, in the hair cell's units where an RMS of 1 is 10 dB SPL; with
    ``full_scale`` a full-scale sine (amplitude 1) is at ``full_scale`` dB SPL whatever
    ``rms``. :func:`chain` measures the whole sound's RMS first, as ``corti chain`` does; a
    fixed ``rms`` keeps levels comparable across sounds.

    ``save`` names the outputs :meth:`process` returns: ``"x"`` (the sound as scaled),
    ``"gammachirp_level"`` (or ``"chirpcascade_level"``) and the names of the stages that
    run; None: all of them.
    Every stage carries its state from one block to the next, so any cut of a sound gives
    the same bits as the whole. ``block`` is the engine's block size in samples; the
    results do not depend on it. ``threads`` is how many threads run blocks of channels at
    once, the calling thread among them (None: one per core; never more than the groups of
    channels the vector kernels take, 8 channels on AVX-512, 4 on AVX2); the results do not
    depend on it either. The chain runs without the interpreter lock.

    A setting that cannot be used raises :class:`corti.Error` with the identifier and the
    words of ``corti chain``'s refusal ("chain: channels takes a whole number from 1 to
    4096, got 'x'", identifier ``corti:channels``). :meth:`process` holds every saved
    output of its block whole in memory, and refuses (corti.Error) a block whose outputs
    would not fit in the memory available, naming the settings that shrink them.
    """

    def __init__(self, fs: float, *, rms: Optional[float] = None, **settings: Any) -> None:
        for name in ("frames", "hop", "float32", "compress"):
            if settings.get(name) not in (None, False):
                raise _corti.Error(f"chain: {name} is for a whole sound: corti.chain or corti.batch take it")
        self._engine = _corti.Engine(float(fs), settings, rms)
        self._b, self._a, self._fc = self._engine.design

    def process(self, block: ArrayLike) -> Dict[str, np.ndarray]:
        """The next samples (a 1-D array); every saved output for them.

        Each output is a Fortran-ordered float64 array of len(block) rows, one column per
        channel (one column for ``"x"``), under its name. Integer samples are those of a
        fixed-point format (int16, int32, int8, uint8), read into [-1, 1) as sound files
        are.
        """
        samples = np.asarray(block)
        _check_memory(self._engine.saved, len(self._fc), samples.shape[0] if samples.ndim == 1 else 0)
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
        """The calibration's level, dB SPL: a stretch of RMS ``rms`` is at it (or, with
        ``full_scale``, a full-scale sine; with ``calibration="pascal"``, the level of RMS
        ``rms`` in pascals)."""
        return self._engine.level

    @property
    def calibration(self) -> str:
        """The calibration in words, as chain.mat has it: "RMS scaled to 60 dB SPL"."""
        return self._engine.calibration

    @property
    def settings(self) -> str:
        """The settings in one line, as chain.mat has them."""
        return self._engine.settings

    @property
    def units(self) -> Dict[str, str]:
        """What each saved output's values are, in words with their units."""
        return self._engine.units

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
    def stage_seconds(self) -> Dict[str, float]:
        """The seconds of computing each stage has taken since the chain was made, summed
        over the threads, by the stage's name in the chain's order."""
        return dict(self._engine.stage_seconds)

    @property
    def position(self) -> int:
        """Samples processed since the start or the last reset."""
        return self._engine.position


class ChainResult:
    """A whole sound through the chain: every saved output and what chain.mat says of them.

    ``result["haircell"]`` is that stage's output, rows-by-channels (a row a sample, or a
    frame with ``frames``); ``result.last`` names the last stage that ran. Beside the
    outputs, as ``corti chain`` writes them into chain.mat: ``fs`` (Hz, the model rate, of
    the outputs), ``fs_sound`` (Hz, the sound's own rate), ``fc`` (Hz),
    ``b`` and ``a``, ``t0`` (s, the time of the first row: the centre of the first frame
    with frames) and ``step`` (s, from one row to the next; :attr:`time` is every row's),
    ``frame_length``, ``hop`` (s) and ``frame_rate`` (Hz) with frames (else None),
    ``duration`` (s), ``level`` (the sound's RMS level as the chain took it, dB SPL, -inf
    when silent), ``gain`` (the factor on every sample), ``calibration`` and
    ``level_text`` (in words), ``model``, ``settings`` (one line), ``units`` (each output's
    units in words) and ``warnings``.
    """

    def __init__(self, about: Dict[str, Any]) -> None:
        self.fs: float = about["fs"]
        self.fs_sound: float = about["fs_sound"]
        self.fc: np.ndarray = about["fc"]
        self.b: np.ndarray = about["b"]
        self.a: np.ndarray = about["a"]
        self.t0: float = about["t0"]
        self.step: float = about["step"]
        self.frame_length: Optional[float] = about.get("frame_length")
        self.hop: Optional[float] = about.get("hop")
        self.frame_rate: Optional[float] = about.get("frame_rate")
        self.duration: float = about["duration"]
        self.level: float = about["level"]
        self.gain: float = about["gain"]
        self.calibration: str = about["calibration"]
        self.level_text: str = about["level_text"]
        self.model: str = about["model"]
        self.settings: str = about["settings"]
        self.units: Dict[str, str] = about["units"]
        self.stages: List[str] = about["stages"]
        self.warnings: List[str] = list(about["warnings"])
        self.outputs: Dict[str, np.ndarray] = about["outputs"]
        self._rows: int = about["n_rows"]
        self._spikes: Optional[Dict[str, Any]] = about.get("spikes")

    @property
    def last(self) -> str:
        return self.stages[-1]

    @property
    def n_samples(self) -> int:
        """The samples of the outputs, at the model rate fs (the sound's own unless resampled)."""
        return int(round(self.duration * self.fs))

    @property
    def n_rows(self) -> int:
        """Each output's rows: its samples, or its frames with frames."""
        return self._rows

    @property
    def time(self) -> np.ndarray:
        """The time of each row, s: t0 + k step."""
        return self.t0 + self.step * np.arange(self._rows)

    def __getitem__(self, name: str) -> np.ndarray:
        return self.outputs[name]

    def __contains__(self, name: object) -> bool:
        return name in self.outputs

    def __iter__(self) -> Iterator[str]:
        return iter(self.outputs)

    def __repr__(self) -> str:
        return (
            f"<corti.ChainResult: {self.n_samples} samples at {self.fs:g} Hz, {self.level_text}, "
            f"{len(self.fc)} channels, {', '.join(self.stages)}; saved {', '.join(self.outputs)}>"
        )

    def _repr_png_(self) -> Optional[bytes]:
        """The last stage's neurogram as PNG (Jupyter shows it); None without matplotlib or
        samples."""
        try:
            from matplotlib.figure import Figure
        except ImportError:
            return None
        from ._plot import plot_neurogram
        import io

        figure = Figure(figsize=(8, 4), layout="constrained")
        try:
            plot_neurogram(self, ax=figure.subplots())
        except ValueError:  # nothing to draw
            return None
        picture = io.BytesIO()
        figure.savefig(picture, format="png", dpi=80)
        return picture.getvalue()

    def _repr_html_(self) -> str:
        """A summary and the neurogram, for Jupyter."""
        import base64
        import html

        fc = np.asarray(self.fc).ravel()
        rows = [
            ("sound", f"{self.duration:g} s at {self.fs:g} Hz" + (
                f" (resampled from {self.fs_sound:g} Hz)" if self.fs_sound != self.fs else "")),
            ("level", self.level_text),
            ("model", self.model),
            ("channels", f"{len(fc)}, {fc.min():.0f} to {fc.max():.0f} Hz" if len(fc) else "0"),
            ("stages", ", ".join(self.stages)),
        ]
        if self.frame_rate is not None:
            rows.append(("frames", f"{self.frame_length * 1e3:g} ms every {self.hop * 1e3:g} ms ({self.frame_rate:g} Hz)"))
        for name, values in self.outputs.items():
            rows.append((name, f"{' x '.join(map(str, values.shape))} {values.dtype}: {self.units.get(name, '')}"))
        rows.extend(("warning", text) for text in self.warnings)
        table = "".join(
            f"<tr><th style='text-align:left'>{html.escape(k)}</th><td style='text-align:left'>{html.escape(v)}</td></tr>"
            for k, v in rows
        )
        picture = self._repr_png_()
        image = (f"<img alt='{html.escape(self.last)} neurogram' src='data:image/png;base64,"
                 f"{base64.b64encode(picture).decode('ascii')}'/>" if picture else "")
        return f"<div><b>corti.ChainResult</b><table>{table}</table>{image}</div>"

    @property
    def spikes(self) -> Any:
        """The spike trains of the ``spikes`` setting as a ``pandas.DataFrame`` (Debian:
        python3-pandas), one row a spike in time order: ``time`` (s), ``channel`` (from 0),
        ``fc`` (Hz, the channel's centre frequency), ``fibre`` (from 0, within its channel)
        and ``class`` (the fibres' type: the ``fibre`` setting, or ``fixed``). None without
        spikes.
        """
        if self._spikes is None:
            return None
        try:
            import pandas as pd
        except ImportError as e:
            raise ImportError("ChainResult.spikes needs pandas (Debian: python3-pandas)") from e
        channel = self._spikes["channel"]
        return pd.DataFrame(
            {
                "time": self._spikes["time"],
                "channel": channel,
                "fc": np.asarray(self.fc).ravel()[channel],
                "fibre": self._spikes["fibre"],
                "class": pd.Categorical([self._spikes["class"]] * len(channel)),
            }
        )

    def to_xarray(self) -> Any:
        """The saved outputs as an ``xarray.Dataset`` (Debian: python3-xarray).

        Each output is a variable over ``time`` (s, :attr:`time`: samples at ``fs``, or
        frame centres with frames) and ``fc`` (Hz, the channels' centre frequencies); ``x``
        over ``time`` alone. Each variable's ``units`` attribute is its units in words, as
        :attr:`units` has them; the dataset's attributes are what chain.mat says of the run:
        ``fs``, ``fs_sound``, ``t0``, ``step``, ``duration``, ``level``, ``gain``,
        ``calibration``, ``level_text``, ``model``, ``settings``, ``stages``, ``warnings``,
        and with frames ``frame_length``, ``hop`` and ``frame_rate``. The values are those
        of the result, not copied.
        """
        try:
            import xarray as xr
        except ImportError as e:
            raise ImportError("ChainResult.to_xarray needs xarray (Debian: python3-xarray)") from e
        fc = np.asarray(self.fc).ravel()
        coords = {
            "time": ("time", self.time, {"units": "s", "long_name": "time of each row"}),
            "fc": ("fc", fc, {"units": "Hz", "long_name": "centre frequency"}),
        }
        variables = {}
        for name, values in self.outputs.items():
            attrs = {"units": self.units.get(name, "")}
            if name == "x":
                variables[name] = (("time",), values[:, 0], attrs)
            else:
                variables[name] = (("time", "fc"), values, attrs)
        attrs: Dict[str, Any] = {
            name: getattr(self, name)
            for name in ("fs", "fs_sound", "t0", "step", "duration", "level", "gain", "calibration",
                         "level_text", "model", "settings")
        }
        attrs["stages"] = ", ".join(self.stages)
        attrs["warnings"] = "\n".join(self.warnings)
        for name in ("frame_length", "hop", "frame_rate"):
            if getattr(self, name) is not None:
                attrs[name] = getattr(self, name)
        return xr.Dataset(variables, coords=coords, attrs=attrs)


def rms(sound: ArrayLike) -> float:
    """The RMS of a sound, summed in the order of its samples as the chain's meter does."""
    return _corti.rms(sound)


def _ticks(bar: Any) -> Any:
    """The run's report of the sound's samples done, as the bar's steps."""
    seen = [0]

    def tick(done: int, total: int) -> None:
        bar.update(done - seen[0])
        seen[0] = done

    return tick


def chain(sound: ArrayLike, fs: float, *, progress: Optional[bool] = None, **settings: Any) -> ChainResult:
    """A whole sound through the chain, with the settings of ``corti chain`` and Octave's
    ``corti_chain``, by the same names, in the same units and through the same checks::

{settings}

    The sound (a 1-D array) is scaled to its RMS level ``level`` (dB SPL, default 60), or,
    with ``full_scale``, calibrated as ``corti chain --full-scale``: a full-scale sine
    (amplitude 1) at ``full_scale`` dB SPL, every sound by the same factor, so that a
    quieter recording stays quieter; with ``calibration="pascal"`` the samples are sound
    pressure in pascals (an RMS of 20e-6 is 0 dB SPL), as :data:`corti.stimulus` makes
    them. Integer samples are those of a fixed-point format
    (int16, int32, int8, uint8, as ``scipy.io.wavfile.read`` gives them), read into
    [-1, 1) as :func:`load_sound` and the command read sound files; other integers are
    refused. A sound holding NaN or infinite samples is refused, saying where the first
    is, unless ``non_finite="zero"`` takes them as 0 (with a :class:`corti.ModelWarning`).
    A stage whose output becomes NaN or infinite (chirpcascade's level feedback on a loud
    tone, with ``chirp_filter="chirpcascade"``) raises :class:`corti.Error`
    ``corti:diverged``, naming the stage, the channel's fc and the time, unless
    ``keep_non_finite=True`` goes on with a :class:`corti.ModelWarning`. The chain runs at
    the model rate ``rate``, the sound resampled to it; without it, at ``fs``, or, when a
    stage cannot run there (the hair cell below 9080 Hz, the inner hair cell's low-pass of
    ``model="nerve"`` at 15000 Hz or below), at the lowest of 16000, 22050, 32000, 44100
    and 48000 Hz at which it can, with a :class:`corti.ModelWarning`. A ``rate`` at which a
    stage cannot run is refused (``corti:rate``).

    ``progress`` shows a bar of the sound's samples done (tqdm, Debian's python3-tqdm):
    None (the default) on a terminal only, once the run has taken a second, so that a
    script's log, a pipe or a short run prints nothing; True wherever standard error goes,
    a notebook too; False never. The bar changes no bit of the result.

    The same bits as ``corti chain`` for the same settings, and as any cut of the sound
    through a :class:`Chain` given this sound's RMS. The result describes itself as
    chain.mat does (:class:`ChainResult`).

    The presets, as ``corti chain --model list`` gives them, with the numbers ``corti
    validate`` measured beside their papers'::

{presets}
    """
    shape = np.shape(sound)
    plan = _corti.plan(settings, float(fs), shape[0] if len(shape) == 1 else 0)
    _check_memory(plan["saved"], plan["channels"], plan["rows"])
    bar = _progress.bar(progress, shape[0] if len(shape) == 1 else 0, "sample", "corti.chain", scale=True)
    try:
        result = ChainResult(_corti.run(sound, float(fs), settings, bar and _ticks(bar)))
    finally:
        if bar is not None:
            bar.close()
    for text in result.warnings:
        warnings.warn(text, _corti.ModelWarning, stacklevel=2)
    return result


# Both lists as literal blocks, indented beyond the text.
chain.__doc__ = chain.__doc__.replace(  # type: ignore[union-attr]
    "{settings}", textwrap.indent(_setting_help(), "    ")
).replace("{presets}", textwrap.indent(_corti.preset_list(), "        "))


def load_sound(path: str) -> Tuple[np.ndarray, float]:
    """A sound file through libsndfile (WAV, FLAC, AIFF, OGG, ...): ``(samples, fs)``.

    The samples are mono, float64 in the file's own scale; a file of several channels is
    mixed to their mean, as ``corti chain`` reads it. Raises OSError when the file cannot be
    read or holds no samples.
    """
    return _corti.load_sound(str(path))

