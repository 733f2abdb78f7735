"""The progress bar of long runs (tqdm), shown on a terminal unless asked otherwise."""

from __future__ import annotations

import sys
from typing import Any, Optional


def interactive() -> bool:
    """Whether someone watches: standard error is a terminal, as for ``corti batch``'s
    progress line."""
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def bar(progress: Optional[bool], total: int, unit: str, desc: str, scale: bool = False) -> Any:
    """A tqdm bar of `total` `unit`s, or None for none.

    ``progress=None`` shows one on a terminal only (a log, a pipe or a test gets no bar
    lines), and then only once the run has taken a second, so that short runs print
    nothing; True shows it wherever standard error goes (a notebook too), from the start,
    and needs tqdm (Debian: python3-tqdm); False never.
    """
    if progress is None:
        if not interactive():
            return None
        delay = 1.0
    elif progress:
        delay = 0.0
    else:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError as e:
        if progress:
            raise ImportError("progress=True needs tqdm (Debian: python3-tqdm)") from e
        return None
    return tqdm(total=total, unit=unit, unit_scale=scale, desc=desc, delay=delay)
