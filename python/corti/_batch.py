"""corti.batch: a corpus of sounds into features on Dask, as ``corti batch`` does it."""

from __future__ import annotations

import ast
import os
import sys
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

from . import _corti, _progress

PathLike = Union[str, "os.PathLike[str]"]


def _run(input: bytes, output: bytes, problem: bytes, settings: Dict[str, Any]) -> Dict[str, Any]:
    # On a worker: the C++ engine, without the interpreter lock.
    return _corti.batch_run(input, output, problem, settings)


def _record(item: Sequence[Any], status: str, error: str = "") -> Dict[str, Any]:
    """The record of a sound that no run reported on, as the module gives one (names as bytes)."""
    return dict(input=item[0], output=item[1], status=status, error=os.fsencode(error), duration=None,
                fs=None, calibration="", level=None, seconds=0.0)


def _decoded(record: Dict[str, Any]) -> Dict[str, Any]:
    """A record for the caller: its file names (and the failure, which names them) as
    os.fsdecode gives them, so that os.fsencode gives back the exact bytes."""
    return {name: os.fsdecode(value) if isinstance(value, bytes) else value for name, value in record.items()}


def _failure(error: BaseException) -> str:
    try:
        from distributed.scheduler import KilledWorker
    except ImportError:  # pragma: no cover - distributed is there whenever a task ran
        KilledWorker = ()  # type: ignore[assignment]
    if isinstance(error, KilledWorker):
        return "its worker died while it ran, on every worker Dask tried (KilledWorker)"
    return f"{type(error).__name__}: {error}"


def _key(item: Sequence[Any]) -> str:
    # A task's name, readable in Dask's dashboard; Dask's names are text, so bytes that are
    # not UTF-8 are shown as escapes.
    name = os.fsdecode(item[1] or item[0]).encode("utf-8", "backslashreplace").decode("utf-8")
    return f"corti-batch-{name}"


def _is_main_test(test: ast.expr) -> bool:
    """Whether `test` is ``__name__ == "__main__"`` (either way round)."""
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], ast.Eq)):
        return False
    sides = [test.left, test.comparators[0]]
    return any(isinstance(x, ast.Name) and x.id == "__name__" for x in sides) and any(
        isinstance(x, ast.Constant) and x.value == "__main__" for x in sides
    )


def _unguarded_in_main_script() -> bool:
    """Whether this call comes from the top level of the main script outside an
    ``if __name__ == "__main__":`` block, where every worker process would run it again."""
    main = sys.modules.get("__main__")
    file = getattr(main, "__file__", None)
    frame = sys._getframe(1)
    while frame is not None and not (frame.f_globals is vars(main) and frame.f_code.co_name == "<module>"):
        frame = frame.f_back
    if not file or frame is None:
        return False
    try:
        with open(file, "rb") as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, ValueError):
        return False
    line = frame.f_lineno
    return not any(
        isinstance(node, ast.If) and _is_main_test(node.test) and node.body[0].lineno <= line <= (node.body[-1].end_lineno or line)
        for node in ast.walk(tree)
    )


def _refuse_unguarded_script() -> None:
    """A LocalCluster's workers are new processes that import the main script first
    (multiprocessing's spawn): a call at the script's top level would run again in each of
    them and start workers of its own, without end. Refused before anything starts (and,
    should a worker still get here, in the worker)."""
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False) or _unguarded_in_main_script():
        raise RuntimeError(
            "corti.batch starts worker processes that import the main script, so a script must make "
            "the call under `if __name__ == \"__main__\":`; here it would run again in every worker"
        )


def batch(
    inputs: Union[PathLike, Iterable[PathLike]],
    out_dir: PathLike,
    client: Any = None,
    progress: Optional[bool] = None,
    **settings: Any,
) -> List[Dict[str, Any]]:
    """Runs every sound of `inputs` through the chain into one MAT-file each under
    `out_dir`, one Dask task per sound, with the outputs, layout and manifest of
    ``corti batch`` (the two can finish each other's runs).

    An input is a sound, a folder searched through for sounds, or a text file listing
    sounds, as for ``corti batch``. `client` is a ``dask.distributed.Client``, a scheduler
    address ("tcp://host:8786") or None for a ``LocalCluster`` of one worker for each core
    the process may run on, closed at the end; in a script, call it under ``if __name__ ==
    "__main__":``, since
    the cluster's workers import the script. `settings` are the settings of
    :func:`corti.chain` and the command's options by name, in the same units (times in ms,
    levels in dB SPL, frequencies in Hz): ``level=70``, ``full_scale=100``,
    ``model="nerve"``, ``channels=32``, ``frames=10``, ``hop=5``, ``float32=True``,
    ``compress=True``, ``save=("adaptstage",)``, ``loops=(5, 50)``, ...; one that cannot be
    used raises :class:`corti.Error` with the identifier and words of the command's refusal.

    An output found complete is skipped (one that does not read back complete is redone);
    each is written under a locked temporary name, synced and renamed when complete, so a task that Dask retries after its worker died still writes a whole
    file. A sound whose task fails, or whose workers all die running it (Dask's
    ``distributed.scheduler.allowed-failures``), is recorded failed with the reason, its
    temporary removed, and the others go on. Returns the manifest's records (file names
    as os.fsdecode gives them), also written to OUT_DIR/manifest.jsonl, even when the
    call is interrupted (the sounds not reported then "not started").

    ``progress`` shows a bar of the sounds finished (tqdm), as :func:`corti.chain` does:
    None on a terminal only, True anywhere, False never; on a cluster it also names the
    client's dashboard, where Dask shows each task.
    """
    if client is None:
        _refuse_unguarded_script()
    _corti.batch_check(settings)
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    out = os.fsencode(out_dir)
    names = [os.fsencode(i) for i in inputs]
    items = _corti.batch_items(names, out)
    if not items:
        given = [os.fsdecode(n) for n in names]
        raise ValueError(
            "batch: no sounds in " + (given[0] + (" and the rest" if len(given) > 1 else "") if given else "no inputs")
        )
    records: List[Optional[Dict[str, Any]]] = [None] * len(items)
    own: List[Any] = []
    futures: List[Any] = []
    bar, on_cluster = None, client is not None
    from dask.distributed import Client, LocalCluster, as_completed

    try:
        if client is None:
            cluster = LocalCluster(processes=True, threads_per_worker=1, n_workers=_corti.cores())
            own.append(cluster)
            client = Client(cluster)
            own.insert(0, client)
        elif isinstance(client, str):
            client = Client(client)
            own.insert(0, client)
        futures = client.map(
            _run,
            [i[0] for i in items],
            [i[1] for i in items],
            [i[2] for i in items],
            settings=settings,
            key=[_key(i) for i in items],
            pure=False,
        )
        index = {f.key: k for k, f in enumerate(futures)}
        bar = _progress.bar(progress, len(items), "sound", "corti.batch")
        if bar is not None and on_cluster:
            bar.write(f"corti.batch: Dask's dashboard: {client.dashboard_link}", file=sys.stderr)
        # Each sound as its task ends, so that one that failed takes no other with it.
        for future in as_completed(futures):
            if bar is not None:
                bar.update()
            k = index[future.key]
            if future.status == "finished":
                records[k] = future.result()
                continue
            reason = "its task was cancelled" if future.status == "cancelled" else _failure(future.exception())
            _corti.batch_remove_leftovers(items[k][1])
            # A worker that died after its output went into place, before it could say so,
            # left the sound done.
            records[k] = _corti.batch_complete(*items[k][:3], settings) or _record(items[k], "failed", reason)
    finally:
        if bar is not None:
            bar.close()
        if futures and any(r is None for r in records):
            try:
                client.cancel([f for f, r in zip(futures, records) if r is None])
            except Exception:
                pass
        for thing in own:
            thing.close()
        done = [r if r is not None else _record(i, "not started") for r, i in zip(records, items)]
        _corti.batch_manifest(out, done)
    return [_decoded(r) for r in done]
