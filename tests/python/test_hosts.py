"""Cross-host identity: the same seeded inputs, NaN and infinities among them, through
Python, through the stand-in host (`corti call`) and through Octave give the same outputs
bit for bit, the same console text and the same refusals."""

import warnings

import numpy as np
import pytest

import corti
from support import assert_bits, corti_call, corti_exe, octave_calls, octave_mex_dir


def with_specials(x, rng):
    """x with a NaN, +Inf and -Inf at seeded places."""
    x = x.copy()
    x.flat[rng.choice(x.size, 3, replace=False)] = [np.nan, np.inf, -np.inf]
    return x


def cases():
    """(plugin, inputs) for every plug-in: seeded signals with specials, guarded shapes,
    empty ones, and calls each plug-in refuses."""
    rng = np.random.default_rng(12)
    X = with_specials(60 * rng.standard_normal((400, 3)), rng)
    defaults = np.array([[5, 300, 2000, 5.05, 2500, 6580, 66.31]])
    P = 0.2 * rng.random((600, 3))
    P.flat[rng.choice(P.size, 2, replace=False)] = [np.nan, 2]
    b = rng.standard_normal((3, 7)) + 1j * rng.standard_normal((3, 7))
    a = np.hstack([np.ones((3, 1)), 0.2 * (rng.standard_normal((3, 6)) + 1j * rng.standard_normal((3, 6)))])
    a[1, 0] = 0  # channel 2 is NaN
    x = rng.standard_normal((1, 400))
    return [
        ("haircell", (X, 16000.0)),
        ("haircell", (rng.standard_normal((1, 4)), 10000.0)),
        ("haircell", (np.zeros((5, 0)), 10000.0)),
        ("haircellparam", (X, 16000.0, defaults * (0.8 + 0.4 * rng.random((1, 7))))),
        ("haircellparam", (X, 22050.0)),
        ("haircellparam", (X, 16000.0, np.array([[0, 300, 2000, 5.05, 2500, 6580, 66.31]]))),
        ("logadapt", (np.abs(X) * 0.7, 16000.0)),
        ("logadapt", (rng.standard_normal((2, 3)), 16000.0)),
        ("adaptstage", (np.hstack([1 + 10 * np.abs(rng.standard_normal((1200, 2))), np.zeros((1200, 1))]), rng.random())),
        ("adaptstage", (rng.standard_normal((1, 3)), 0.5)),
        ("deadtime", (P, 44100.0)),
        ("deadtime", (P, -999.0)),
        ("deadtime", (rng.random((2, 6)), 2000.0)),
        ("softclip", (with_specials(5 * rng.standard_normal((7, 5)), rng),)),
        ("softclip", (with_specials(5 * rng.standard_normal((1, 9)), rng),)),
        ("chirpcascade", (x, 500 + 3000 * rng.random(), 16000.0)),
        ("chirpcascade", (1e6 * x.T, 1000.0, 16000.0)),
        ("chirpcascade", (x[:, :600].reshape(20, 20), 2000.0, 32000.0)),
        ("phasorfilter", (b, a, x)),
        ("phasorfilter", (b, a, x.T, rng.standard_normal((1, 8)) + 1j * rng.standard_normal((1, 8)))),
        ("phasorfilter", (np.zeros((0, 2)), np.zeros((0, 3)), x, np.array([[1j, 2, 3]]))),
        ("gammatonedesign", (16000.0, 8.0, 100.0, 6000.0)),
        ("gammatonedesign", (8000.0, 30.0, 50.0, 3999.0)),
        # Refused, each in its own way. (An input of another class is refused by every host,
        # but Python converts integers where a MAT-file keeps them.)
        ("haircell", (X,)),
        ("deadtime", (P, np.inf)),
        ("adaptstage", (np.ones((1, 3)), np.zeros((0, 1)))),
        ("haircellparam", (X, 16000.0, defaults[:, :6])),
        ("gammatonedesign", (16000.0, 2.5, 100.0, 4000.0)),
        ("phasorfilter", (b, a[:2], x)),
        ("phasorfilter", (b, a, x, np.ones((1, 2)))),
    ]


def python_call(plugin, inputs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outputs = corti.call(plugin, *inputs)
            refusal = ("", "")
        except corti.Error as e:
            outputs, refusal = (), (e.identifier, str(e))
    return outputs, "".join(str(w.message) for w in caught), refusal


def compare(host, calls):
    plugins_seen = set()
    for (plugin, inputs), other in zip(cases(), calls):
        outputs, console, refusal = python_call(plugin, inputs)
        what = f"{host}: {plugin}{tuple(np.shape(i) for i in inputs)}"
        assert (other.identifier, other.message) == refusal, what
        assert other.console == console, what
        assert len(other.outputs) == len(outputs), what
        for k, (mine, theirs) in enumerate(zip(outputs, other.outputs)):
            assert_bits(mine, theirs, f"{what} output {k + 1}")
        plugins_seen.add(plugin)
    assert plugins_seen == set(corti.plugins())


def test_the_cases_hold_nan_and_refusals():
    outcomes = [python_call(p, i) for p, i in cases()]
    assert any(np.isnan(o).any() for outputs, _, _ in outcomes for o in outputs)
    assert sum(1 for _, _, r in outcomes if r[0]) == 7


@pytest.mark.skipif(not corti_exe(), reason="CORTI_EXE does not name the corti command")
def test_python_and_corti_call_give_the_same_bits():
    compare("corti call", [corti_call(p, i) for p, i in cases()])


@pytest.mark.skipif(not octave_mex_dir(), reason="no Octave MEX files (CORTI_OCTAVE_MEX_DIR)")
def test_python_and_octave_give_the_same_bits():
    compare("octave", octave_calls([(p, i, len(python_call(p, i)[0]) or 1) for p, i in cases()]))
