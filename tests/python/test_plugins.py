"""The plug-ins through Python: the worked calls, conversions, shapes and memory orders,
every refusal's identifier and message, and the console text as warnings."""

import os
import re
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest

import corti
from support import assert_bits, worked_calls

CALLS = worked_calls()


def run(plugin, *inputs):
    """Every output of the call and the texts it warned."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outputs = corti.call(plugin, *inputs)
    assert all(w.category is corti.ModelWarning for w in caught)
    return outputs, [str(w.message) for w in caught]


@pytest.mark.parametrize("case", CALLS, ids=[c.name for c in CALLS])
def test_worked_calls(case):
    outputs, console = run(case.plugin, *case.inputs)
    assert console == case.console
    assert len(outputs) == len(case.outputs)
    for k, (got, expected) in enumerate(zip(outputs, case.outputs)):
        assert got.dtype == expected.dtype, k
        assert got.flags.f_contiguous, k
        assert_bits(got, expected, f"output {k + 1}")


def test_named_functions_are_the_plugins():
    x = 40 * np.sin(0.3 * np.arange(60.0)).reshape(20, 3, order="F")
    pairs = [
        (corti.haircell(x, 16000), corti.call("haircell", x, 16000)[0]),
        (corti.haircellparam(x, 16000), corti.call("haircellparam", x, 16000)[0]),
        (corti.haircellparam(x, 16000, [5, 300, 2000, 5, 2500, 6580, 66]),
         corti.call("haircellparam", x, 16000, [5, 300, 2000, 5, 2500, 6580, 66])[0]),
        (corti.adaptstage(x, 0.9), corti.call("adaptstage", x, 0.9)[0]),
        (corti.deadtime(x / 400, 2000), corti.call("deadtime", x / 400, 2000)[0]),
        (corti.softclip(x), corti.call("softclip", x)[0]),
        (corti.logadapt(x, 16000), corti.call("logadapt", x, 16000)),
        (corti.chirpcascade(x[:, 0], 1000, 16000), corti.call("chirpcascade", x[:, 0], 1000, 16000)),
        (corti.gammatonedesign(16000, 3, 200, 4000), corti.call("gammatonedesign", 16000, 3, 200, 4000)),
        (corti.phasorfilter([1, 0.5j], [[1, -0.5]], x[:, 0], [1j, 2]),
         corti.call("phasorfilter", [[1, 0.5j]], [[1, -0.5]], x[:, 0], [1j, 2])),
    ]
    for named, called in pairs:
        for a, b in zip(named if isinstance(named, tuple) else (named,), called if isinstance(called, tuple) else (called,)):
            assert_bits(a, b)
    assert corti.plugins() == tuple(sorted(corti.plugins()))


def test_every_registered_plugin_is_a_function():
    registered = os.environ.get("CORTI_PLUGINS")
    if not registered:
        pytest.skip("CORTI_PLUGINS does not name the build's plug-ins")
    assert corti.plugins() == tuple(sorted(registered.split(",")))
    for name in corti.plugins():
        assert name in corti.__all__, name
        assert getattr(corti, name).__name__ == name


def test_inputs_in_any_memory_order_and_numeric_type():
    rng = np.random.default_rng(1)
    x = np.asfortranarray(60 * rng.standard_normal((50, 3)))
    expected = corti.haircell(x, 16000)
    same = [
        np.ascontiguousarray(x),                       # C order
        x.copy(order="F")[::1, :],                     # Fortran order, a copy
        np.asfortranarray(np.repeat(x, 2, axis=0))[::2],  # strided
        x.tolist(),                                    # nested lists
    ]
    for variant in same:
        assert_bits(corti.haircell(variant, 16000), expected)
    # Integers and float32 are converted to float64, the rate too.
    whole = np.round(x).astype(np.int32)
    assert_bits(corti.haircell(whole, np.int64(16000)), corti.haircell(whole.astype(np.float64), 16000.0))
    single = x.astype(np.float32)
    assert_bits(corti.haircell(single, np.float32(16000)), corti.haircell(single.astype(np.float64), 16000))
    # A 1-D signal is one channel; a complex signal gives its real part to a real plug-in.
    assert corti.haircell(x[:, 0], 16000).shape == (50, 1)
    assert_bits(corti.haircell(x + 7j, 16000), expected)
    # The first element of a scalar input, as every host reads it.
    assert_bits(corti.haircell(x, [[16000, 5], [1, 2]]), expected)


def test_output_shapes_and_types():
    x = np.ones((6, 2))
    assert corti.softclip(np.ones((1, 5))).shape == (5, 1)
    assert corti.softclip(np.ones(5)).shape == (5, 1)
    assert corti.softclip(np.zeros((0, 4))).shape == (0, 4)
    assert corti.haircell(np.zeros((3, 0)), 16000).shape == (3, 0)
    level, ratio = corti.logadapt(x, 16000)
    assert level.shape == ratio.shape == (6, 2)
    y, L = corti.chirpcascade(np.ones(7), 1000, 16000)
    assert y.shape == L.shape == (7, 1)
    b, a, fc = corti.gammatonedesign(16000, 5, 100, 4000)
    assert (b.shape, a.shape, fc.shape) == ((5, 1), (5, 5), (5, 1))
    assert (b.dtype, a.dtype, fc.dtype) == (np.complex128, np.complex128, np.float64)
    y, state = corti.phasorfilter(b, a, np.ones(40))
    assert y.shape == (40, 5) and state.shape == (1, 6) and state.dtype == np.complex128
    for out in (y, state, b, a, fc, level):
        assert out.flags.f_contiguous and out.flags.writeable


def test_fortran_ordered_float64_input_is_not_copied():
    # A copy of the input would show in the memory numpy allocates during the call (the
    # outputs come from calloc, which it does not see).
    x = np.asfortranarray(np.full((200000, 4), 0.5))
    for order, copies in (("F", 0), ("C", 1)):
        signal = np.asarray(x, order=order)
        tracemalloc.start()
        corti.softclip(signal)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak // x.nbytes == copies, order


# Every refusal: the call, its identifier and the detail of its message.
REFUSALS = [
    ("haircell", (), "nargin", "expects at least 2 inputs, got 0"),
    ("softclip", (), "nargin", "expects at least 1 input, got 0"),
    ("gammatonedesign", (16000, 4, 100), "nargin", "expects at least 4 inputs, got 3"),
    ("haircell", ("text", 16000), "notDouble", "input 1 (signal) must be a full double matrix"),
    ("haircell", (np.ones(3), None), "notDouble", "input 2 (fs) must be a full double matrix"),
    ("logadapt", (np.ones(3, dtype=bool), 16000), "notDouble", "input 1 (signal) must be a full double matrix"),
    ("deadtime", (np.ones((2, 2, 2)), 16000), "notDouble", "input 1 (signal) must be a full double matrix"),
    ("adaptstage", (np.ones(3), True), "notDouble", "input 2 (s) must be a full double matrix"),
    ("chirpcascade", (np.ones(3), [], 16000), "empty", "input 2 (fc) must hold a value, got an empty matrix"),
    ("softclip", (np.broadcast_to(0.0, (2, 2**31)),), "tooLarge", "input 1 (x) has 2147483648 columns, more than 2147483647"),
    ("haircell", (np.broadcast_to(0.0, (2**32, 1)), 1), "tooLarge", "input 1 (signal) has 4294967296 rows, more than 2147483647"),
    ("haircellparam", (np.ones(3), 16000, [1, 2, 3]), "shortParams",
     "input 3 (params) must hold the seven parameters A, B, g, y, l, r, x, got 3 elements"),
    ("deadtime", (np.ones(3), np.inf), "badRate",
     "input 2 (fs) must be finite, with |fs| * 0.001 below 2^31 dead samples, got inf"),
    ("gammatonedesign", (0, 4, 100, 4000), "badRate", "fs must be a positive sampling rate, got 0"),
    ("gammatonedesign", (16000, 2.5, 100, 4000), "badCount", "nChannels must be a whole number from 1 to 2147483647, got 2.5"),
    ("gammatonedesign", (16000, 4, 100, 9000), "badRange",
     "the centre frequencies must satisfy 0 < fLow <= fHigh < fs/2 = 8000 Hz, got fLow = 100 Hz and fHigh = 9000 Hz"),
    ("phasorfilter", ([[1, 2]], [[1, 2], [3, 4]], [1]), "rowMismatch",
     "input 2 (a) must have one row per channel like input 1 (b), got 2 rows for 1 channel"),
    ("phasorfilter", (np.zeros((2, 0)), [[1], [1]], [1]), "noCoefficients",
     "every channel needs its first numerator and denominator coefficients, got 0 columns in input 1 (b) and 1 in input 2 (a)"),
    ("phasorfilter", ([[1, 2]], [[1, 2, 3]], [1], [1, 2]), "stateTooShort",
     "input 4 (state) must hold at least L = max(columns of b, columns of a) = 3 elements, got 2"),
    ("phasorfilter", (np.zeros((0, 2**31 - 1)), np.zeros((0, 1)), [1]), "tooLarge",
     "2147483647 coefficient columns would need a state of one element more than 2147483647"),
]


@pytest.mark.parametrize("plugin, inputs, reason, detail", REFUSALS, ids=[f"{r[0]}-{r[2]}" for r in REFUSALS])
def test_refusals(plugin, inputs, reason, detail):
    nargin = pytest.raises(corti.Error, corti.call, plugin).value  # its usage ends every message
    usage = str(nargin).rpartition(". Usage: ")[2]
    with pytest.raises(corti.Error) as refused:
        corti.call(plugin, *inputs)
    assert isinstance(refused.value, ValueError)
    assert refused.value.identifier == f"corti:{plugin}:{reason}"
    assert str(refused.value) == f"{plugin}: {detail}. Usage: {usage}"


def test_usage_texts():
    expected = {
        "haircell": "y = haircell(signal, fs)",
        "adaptstage": "y = adaptstage(signal, s)",
        "logadapt": "[level, ratio] = logadapt(signal, fs)",
    }
    for plugin, usage in expected.items():
        with pytest.raises(corti.Error, match=r"\. Usage: " + re.escape(usage) + "$"):
            corti.call(plugin)


def test_console_text_before_a_refusal_is_warned():
    # adaptstage prints its first message before it reads the loop coefficient.
    with pytest.warns(corti.ModelWarning, match=r"^More channels than samples\?$"):
        with pytest.raises(corti.Error) as refused:
            corti.adaptstage(np.ones((1, 3)), "s")
    assert refused.value.identifier == "corti:adaptstage:notDouble"


def test_guard_warnings_and_zero_outputs():
    for plugin, inputs, n in (("haircell", (16000,), 1), ("haircellparam", (16000,), 1), ("logadapt", (16000,), 2),
                              ("deadtime", (16000,), 1)):
        outputs, console = run(plugin, np.ones((2, 5)), *inputs)
        assert console == ["More channels than samples?"], plugin
        assert len(outputs) == n
        for out in outputs:
            assert out.shape == (2, 5) and not out.any(), plugin
    # Warnings can be errors, as any Python warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error", corti.ModelWarning)
        with pytest.raises(corti.ModelWarning):
            corti.haircell(np.ones((1, 4)), 16000)


def test_unknown_plugin():
    with pytest.raises(ValueError, match="no plug-in named 'nothing'"):
        corti.call("nothing", 1)


def test_the_interpreter_lock_is_released_while_a_kernel_runs():
    # The main thread waits for a call on another thread to take its signal; it can go on
    # at once only if the kernel then runs without the lock, and not a whole call later.
    x = np.asfortranarray(np.full((1000000, 4), 40.0))
    start = time.perf_counter()
    corti.haircell(x, 44100.0)
    alone = time.perf_counter() - start
    taken = threading.Event()
    when = []

    class Signal:
        def __array__(self, dtype=None):
            when.append(time.perf_counter())
            taken.set()
            return x

    worker = threading.Thread(target=corti.haircell, args=(Signal(), 44100.0))
    worker.start()
    taken.wait()
    resumed = time.perf_counter()
    worker.join()
    assert resumed - when[0] < alone / 2, (resumed - when[0], alone)
