"""corti.batch: a corpus of sounds into features on Dask, as ``corti batch`` does it."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

from . import _corti

PathLike = Union[str, "os.PathLike[str]"]


def _word(value: Any) -> str:
    if isinstance(value, float):
        return repr(value)  # every bit of it
    return str(value)


def _options(settings: Dict[str, Any]) -> List[str]:
    """The settings as the command's options: full_scale=100 is --full-scale 100,
    float32=True is --float32, save=("softclip",) is --save softclip."""
    words: List[str] = []
    for name, value in settings.items():
        option = "--" + name.replace("_", "-")
        if value is True:
            words.append(option)
        elif value is False or value is None:
            continue
        elif isinstance(value, (list, tuple)):
            words += [option, ",".join(_word(v) for v in value) if value else "none"]
        else:
            words += [option, _word(value)]
    return words


def _run(input: str, output: str, problem: str, options: Sequence[str]) -> Dict[str, Any]:
    # On a worker: the C++ engine, without the interpreter lock.
    return _corti.batch_run(input, output, problem, list(options))


def batch(
    inputs: Union[PathLike, Iterable[PathLike]],
    out_dir: PathLike,
    client: Any = None,
    **settings: Any,
) -> List[Dict[str, Any]]:
    """Runs every sound of `inputs` through the chain into one MAT-file each under
    `out_dir`, one Dask task per sound, with the outputs, layout and manifest of
    ``corti batch`` (the two can finish each other's runs).

    An input is a sound, a folder searched through for sounds, or a text file listing
    sounds, as for ``corti batch``. `client` is a ``dask.distributed.Client``, a scheduler
    address ("tcp://host:8786") or None for a ``LocalCluster`` of this machine's cores,
    closed at the end. `settings` are the command's options by name: ``level=70``,
    ``full_scale=100``, ``model="nerve"``, ``channels=32``, ``frames=10``, ``hop=5``,
    ``float32=True``, ``save=("softclip",)``, ``loops=(5, 50)`` (ms), ... An output that
    exists is skipped; each is written under a temporary name and renamed when complete,
    so a task that Dask retries after its worker died still writes a whole file. Returns
    the manifest's records (also written to OUT_DIR/manifest.jsonl).
    """
    options = _options(settings)
    _corti.batch_check(options)
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    out = os.fspath(out_dir)
    names = [os.fspath(i) for i in inputs]
    items = _corti.batch_items(names, out)
    if not items:
        raise ValueError("batch: no sounds in " + (names[0] + (" and the rest" if len(names) > 1 else "") if names else "no inputs"))
    own: List[Any] = []
    if client is None or isinstance(client, str):
        from dask.distributed import Client, LocalCluster

        if client is None:
            cluster = LocalCluster(processes=True, threads_per_worker=1, n_workers=os.cpu_count() or 1)
            own.append(cluster)
            client = Client(cluster)
        else:
            client = Client(client)
        own.insert(0, client)
    try:
        futures = client.map(
            _run,
            [i[0] for i in items],
            [i[1] for i in items],
            [i[2] for i in items],
            options=options,
            key=["corti-batch-" + (i[1] or i[0]) for i in items],
            pure=False,
        )
        records = client.gather(futures)
    finally:
        for thing in own:
            thing.close()
    _corti.batch_manifest(out, records)
    return records
