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


def _wanted() -> bool:
    """On a worker, between the sounds of a group: whether its task is still wanted (a
    cancelled one stops at the end of the sound it runs, as a task of one sound would)."""
    try:
        from distributed import get_worker

        worker = get_worker()
        task = worker.state.tasks.get(worker.get_current_task())
        return task is not None and task.state not in ("cancelled", "released", "forgotten")
    except Exception:  # not on a worker, or a worker that keeps its tasks otherwise: run on
        return True


def _run_group(items: Sequence[Sequence[bytes]], settings: Dict[str, Any]) -> List[Dict[str, Any]]:
    """On a worker: the sounds of a group one after another, as _run runs each; their records."""
    records = []
    for k, item in enumerate(items):
        if k and not _wanted():
            break
        records.append(_run(item[0], item[1], item[2], settings))
    return records


# A group of sounds is a task: Dask's cost of a task (a few ms in all) falls on a group,
# and the sounds are cut into groups of falling size, so that the workers still end
# together: the first groups are each a part in GROUP_SHARE of the sound not yet grouped
# for each worker, down to a part in GROUP_FLOOR of a worker's share. That makes 6 to 8
# groups a worker; docs/python.md gives the figures they were chosen on.
GROUP_SHARE = 2
GROUP_FLOOR = 32


def _groups(items: Sequence[Sequence[Any]], workers: int) -> List[List[int]]:
    """The items' indices cut into consecutive groups by the seconds their headers declare
    (a sound that declares none weighs as the mean of the others, one that cannot run
    nothing); a sound as long as a group is one alone."""
    known = [i[3] for i in items if not i[2] and i[3] > 0]
    mean = sum(known) / len(known) if known else 1.0
    weights = [0.0 if i[2] else (i[3] if i[3] > 0 else mean) for i in items]
    workers = max(1, workers)
    remaining = sum(weights)
    floor = remaining / (workers * GROUP_FLOOR)
    groups: List[List[int]] = []
    group: List[int] = []
    target = filled = 0.0
    for k, weight in enumerate(weights):
        if group and weight >= target:  # a sound of a group's size or more goes alone
            groups.append(group)
            group = []
        if not group:
            target = max(remaining / (workers * GROUP_SHARE), floor)
            filled = 0.0
        group.append(k)
        filled += weight
        remaining -= weight
        if filled >= target and filled > 0:
            groups.append(group)
            group = []
    if group:
        groups.append(group)
    return groups


def _record(item: Sequence[Any], status: str, error: str = "") -> Dict[str, Any]:
    """The record of a sound that no run reported on, as the module gives one (names as bytes)."""
    return dict(input=item[0], output=item[1], status=status, error=os.fsencode(error), duration=None,
                fs=None, calibration="", level=None, seconds=0.0)


def _complete(item: Sequence[Any], there: bool, settings: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    """The record of a sound whose output is in place and reads back complete (skipped when
    it was there before the call), or None."""
    record = _corti.batch_complete(*item[:3], settings)
    if record is not None and there:
        record["status"] = "skipped"
    return record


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


def _key(item: Sequence[Any], more: int = 0) -> str:
    # A task's name, readable in Dask's dashboard: its first sound's output, and how many
    # more a group holds; Dask's names are text, so bytes that are not UTF-8 are shown as
    # escapes.
    name = os.fsdecode(item[1] or item[0]).encode("utf-8", "backslashreplace").decode("utf-8")
    return f"corti-batch-{name}" + (f" and {more} more" if more else "")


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
    `out_dir` on Dask, with the outputs, layout and manifest of ``corti batch`` (the two
    can finish each other's runs). A task runs a group of sounds one after another, the
    groups falling in size so that the workers end together (6 to 8 for each worker).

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
    each is written under a locked temporary name, synced and renamed when complete, so a
    task that Dask retries after its worker died still writes a whole file. A sound whose
    run fails, or whose workers all die running it (Dask's
    ``distributed.scheduler.allowed-failures``), is recorded failed with the reason, its
    temporary removed, and the others go on: when a group's task fails as a whole, the
    sounds it left done stay done and each of the others runs again as a task of its own.
    Returns the manifest's records (file names as os.fsdecode gives them), also written to
    OUT_DIR/manifest.jsonl, even when the call is interrupted (the sounds not reported
    then "not started").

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
    # The outputs there before the call: one of them found complete is skipped, not done.
    there = [bool(i[1]) and os.path.lexists(i[1]) for i in items]
    own: List[Any] = []
    futures: List[Any] = []
    sounds: Dict[str, List[int]] = {}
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
        groups = _groups(items, sum(client.nthreads().values()))
        keys = [_key(items[g[0]], len(g) - 1) for g in groups]
        sounds.update(zip(keys, groups))  # before any future, for the cancel below
        futures = client.map(_run_group, [[items[k][:3] for k in g] for g in groups], settings=settings, key=keys,
                             pure=False)
        bar = _progress.bar(progress, len(items), "sound", "corti.batch")
        if bar is not None and on_cluster:
            bar.write(f"corti.batch: Dask's dashboard: {client.dashboard_link}", file=sys.stderr)
        # Each group as its task ends, so that one that failed takes no other with it.
        ending = as_completed(futures)
        for future in ending:
            group = sounds[future.key]
            if future.status == "finished":
                ran = future.result()
                for k, record in zip(group, ran):
                    records[k] = record
                if bar is not None:
                    bar.update(len(ran))
                rest = group[len(ran):]  # none, unless its worker stopped it as cancelled
            elif len(group) == 1:
                k = group[0]
                reason = "its task was cancelled" if future.status == "cancelled" else _failure(future.exception())
                _corti.batch_remove_leftovers(items[k][1])
                # A worker that died after its output went into place, before it could say
                # so, left the sound done.
                records[k] = _complete(items[k], there[k], settings) or _record(items[k], "failed", reason)
                if bar is not None:
                    bar.update()
                continue
            else:
                rest = group
            # A group that failed as a whole (its worker died on every try, or it was
            # cancelled): what it left done stays done, and each other sound runs again as a
            # task of its own, so that one that kills its worker fails alone.
            for k in rest:
                _corti.batch_remove_leftovers(items[k][1])
                records[k] = _complete(items[k], there[k], settings)
                if records[k] is None:
                    sounds[_key(items[k])] = [k]
                    futures.append(client.submit(_run_group, [items[k][:3]], settings, key=_key(items[k]), pure=False))
                    ending.add(futures[-1])
                elif bar is not None:
                    bar.update()
    finally:
        if bar is not None:
            bar.close()
        if futures and any(r is None for r in records):
            try:
                client.cancel([f for f in futures if any(records[k] is None for k in sounds[f.key])])
            except Exception:
                pass
        for thing in own:
            thing.close()
        done = [r if r is not None else _record(i, "not started") for r, i in zip(records, items)]
        _corti.batch_manifest(out, done)
    return [_decoded(r) for r in done]
