#!/usr/bin/python3
"""What calling corti from Python costs, in figures:

  - the time a call adds to its kernel for small inputs, per plug-in: the time per call
    from Python less the kernel's own time for that input, which is the per-sample time of
    a large call times the samples;
  - no copy of Fortran-ordered float64 input: the memory numpy allocates during a call (a
    copy of the input; the outputs come from calloc) and its time, for the same signal in
    Fortran and in C order;
  - threads: four large haircell calls one after another and on four Python threads.

    cmake --build build --target corti_python_bench
"""

import threading
import time
import timeit
import tracemalloc

import numpy as np

import corti


def per_call(f, seconds=0.3):
    """Seconds per call of f, the best of five runs of about `seconds` each."""
    n = max(1, int(seconds / max(timeit.timeit(f, number=10) / 10, 1e-9)))
    return min(timeit.repeat(f, number=n, repeat=5)) / n


def overhead():
    print("Time a call adds to its kernel, small inputs (best of 5):")
    print(f"  {'call':40s} {'per call':>10s} {'kernel':>10s} {'added':>10s}")
    rng = np.random.default_rng(1)
    medium = np.asfortranarray(40 * rng.standard_normal((8192, 1)))  # within the caches
    cases = [
        ("haircell(8-by-1, fs)", corti.haircell, lambda x: (x, 16000.0)),
        ("adaptstage(8-by-1, s)", corti.adaptstage, lambda x: (np.abs(x) + 1, 0.9)),
        ("deadtime(8-by-1, fs)", corti.deadtime, lambda x: (np.abs(x) / 400, 16000.0)),
        ("softclip(8-by-1)", corti.softclip, lambda x: (x,)),
        ("logadapt(8-by-1, fs)", corti.logadapt, lambda x: (np.abs(x), 16000.0)),
    ]
    for name, f, args in cases:
        big = args(medium)
        per_sample = per_call(lambda: f(*big), 1.0) / medium.size
        small = args(np.asfortranarray(medium[:8]))
        t = per_call(lambda: f(*small))
        kernel = per_sample * 8
        print(f"  {name:40s} {t * 1e6:8.2f} us {kernel * 1e6:8.3f} us {(t - kernel) * 1e6:8.2f} us")
    t = per_call(lambda: corti.haircell([95.0, 95.0, 0.0], 10000))
    print(f"  {'haircell([95, 95, 0], 10000), a list':40s} {t * 1e6:8.2f} us")


def no_copy():
    print("Fortran-ordered float64 is read where it lies (haircell, 2000000-by-4):")
    x = np.asfortranarray(40 * np.random.default_rng(2).standard_normal((2000000, 4)))
    for order in ("F", "C"):
        signal = np.asarray(x, order=order)
        tracemalloc.start()
        corti.haircell(signal, 44100.0)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        t = min(timeit.repeat(lambda: corti.haircell(signal, 44100.0), number=1, repeat=5))
        print(f"  {order} order: numpy allocates {peak / x.nbytes:4.2f} x the input's bytes during the call, "
              f"{t * 1e3:7.1f} ms per call")


def threads():
    print("Four haircell calls of 2000000-by-4 samples each:")
    signals = [np.asfortranarray(40 * np.random.default_rng(k).standard_normal((2000000, 4))) for k in range(4)]

    def one_after_another():
        for s in signals:
            corti.haircell(s, 44100.0)

    def on_four_threads():
        workers = [threading.Thread(target=corti.haircell, args=(s, 44100.0)) for s in signals]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    sequential = min(timeit.repeat(one_after_another, number=1, repeat=3))
    parallel = min(timeit.repeat(on_four_threads, number=1, repeat=3))
    print(f"  one after another {sequential * 1e3:7.1f} ms, on four threads {parallel * 1e3:7.1f} ms: "
          f"{sequential / parallel:.2f} x faster")


if __name__ == "__main__":
    print(f"corti {corti.__version__}, numpy {np.__version__}")
    overhead()
    no_copy()
    threads()
