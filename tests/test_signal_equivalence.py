"""The float64 fast path, the exact object path and a plain Python model agree.

For every mode of the three signal functions, random columns with NaN and
exact ties (at the levels, at the average and at zero) are run through:

* float64 numpy columns and a plain float or int threshold (the fast path),
* the same values in object columns (the exact path),
* the Python model in rule_model.py,

and the three lists must match in values, types and identities, or all three
calls must raise the same exception.
"""

import types

import numpy as np
import pandas as pd
import pytest

import rule_model
from Duravuze import signalbook

LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])
N = 30
WINDOWS = [0, 1, 3, N, N + 2]
THRESHOLDS = [1, 1.5, 0.5, 0, -1, 0.0]


def _column(rng, n=N):
    return rng.choice(LEVELS, size=n)


def _outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # the exception itself is part of the outcome
        return ("error", type(exc), str(exc))


def _same(a, b):
    """Lists equal entry by entry in type and value (NaN equal to NaN)."""
    if a[0] != b[0]:
        return False
    if a[0] == "error":
        return a == b
    x, y = a[1], b[1]
    return len(x) == len(y) and all(
        type(u) is type(v) and (u == v or (u != u and v != v)) for u, v in zip(x, y)
    )


def _warm_identity(result, warm, window):
    """Warm-up entries, and holds that carry them, are the warm-up object itself."""
    floats = [v for v in result if isinstance(v, float)]
    return all(v is warm for v in floats) if window > 0 else not floats


class FakeFormula:
    """Stands in for Duravuze.formula: returns a fixed average column and records calls."""

    def __init__(self, values):
        self.values = values
        self.calls = []

    def _make(self, name):
        def average(series, window):
            self.calls.append((name, series, window))
            return pd.Series(self.values, index=series.index)

        return average

    def __getattr__(self, name):
        if name.startswith("rolling_"):
            return self._make(name)
        raise AttributeError(name)


@pytest.mark.parametrize("mode", rule_model.THRESHOLD_MODES)
def test_threshold_paths_agree(mode, monkeypatch):
    avg_kind = rule_model.THRESHOLD_RULES[mode][0]
    for seed in range(3):
        rng = np.random.default_rng(seed)
        data = _column(rng)
        average = _column(rng)
        for window in WINDOWS:
            for t in THRESHOLDS:
                fast_df = pd.DataFrame({"processed_data": data})
                slow_df = pd.DataFrame({"processed_data": data.astype(object)})
                fast_formula = FakeFormula(average)
                slow_formula = FakeFormula(average.astype(object))
                monkeypatch.setattr(signalbook, "formula", fast_formula)
                fast = _outcome(lambda: signalbook.entry_exit_threshold(fast_df, window, t, mode))
                monkeypatch.setattr(signalbook, "formula", slow_formula)
                slow = _outcome(lambda: signalbook.entry_exit_threshold(slow_df, window, t, mode))
                model = _outcome(lambda: rule_model.threshold(fast_df, window, t, mode, average))
                case = (seed, window, t)
                assert _same(fast, slow), case
                assert _same(fast, model), case
                if fast[0] == "ok":
                    assert _warm_identity(fast[1], fast[1][0] if window else None, window), case
                    assert _warm_identity(slow[1], fast[1][0] if window else None, window), case
                if avg_kind:
                    # One call, before the loop, with the column and the window object.
                    for formula in (fast_formula, slow_formula):
                        assert [c[0] for c in formula.calls] == [rule_model.AVERAGE_FUNCTION[avg_kind]]
                        assert isinstance(formula.calls[0][1], pd.Series)
                        assert formula.calls[0][2] is window
                    assert f"processed_{avg_kind}" in fast_df.columns
                else:
                    assert fast_formula.calls == [] and list(fast_df.columns) == ["processed_data"]


def _band_frame(rng, dtype):
    cols = {name: _column(rng) for name in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}
    return pd.DataFrame({k: v.astype(dtype) for k, v in cols.items()})


@pytest.mark.parametrize("mode", rule_model.BAND_MODES + ["cross-sma", "mr-l", "mr(sma)"])
def test_band_paths_agree(mode, capsys):
    for seed in range(4):
        fast_df = _band_frame(np.random.default_rng(seed), "float64")
        slow_df = fast_df.astype(object)
        for window in WINDOWS:
            fast = _outcome(lambda: signalbook.entry_exit_band(fast_df, window, mode))
            slow = _outcome(lambda: signalbook.entry_exit_band(slow_df, window, mode))
            model = _outcome(lambda: rule_model.band(fast_df, window, mode))
            assert _same(fast, slow), (seed, window)
            assert _same(fast, model), (seed, window)
            if fast[0] == "ok":
                assert _warm_identity(fast[1], np.nan, window)
                assert _warm_identity(slow[1], np.nan, window)
    printed = capsys.readouterr().out
    if mode not in rule_model.BAND_MODES:
        line = f"Warning: Unsupported duravuze_mode '{mode}' - skipping this iteration.\n"
        assert printed == line * (4 * len(WINDOWS) * 2)
    else:
        assert printed == ""


@pytest.mark.parametrize("windows", [(0, 0), (1, 3), (3, 1), (2, 2), (N, 5), (4, N + 2)])
def test_macd_paths_agree(windows):
    for seed in range(6):
        rng = np.random.default_rng(seed)
        fast_df = pd.DataFrame({"MACD": _column(rng), "Signal": _column(rng)})
        slow_df = fast_df.astype(object)
        fast = _outcome(lambda: signalbook.entry_exit_macd(fast_df, *windows))
        slow = _outcome(lambda: signalbook.entry_exit_macd(slow_df, *windows))
        model = _outcome(lambda: rule_model.macd(fast_df, *windows))
        assert _same(fast, slow) and _same(fast, model), seed
        if fast[0] == "ok":
            assert 0 not in fast[1]
            assert _warm_identity(fast[1], np.nan, max(windows))


def test_fast_path_on_strided_readonly_and_empty_arrays():
    rng = np.random.default_rng(11)
    wide = rng.choice(LEVELS, size=2 * N)
    strided = wide[::2]
    readonly = wide[1::2].copy()
    readonly.setflags(write=False)

    class Frame(dict):
        """A mapping whose columns are the given arrays themselves."""

        def __init__(self, n, **cols):
            super().__init__({k: types.SimpleNamespace(values=v) for k, v in cols.items()})
            self.n = n

        def __len__(self):
            return self.n

    for arr in (strided, readonly):
        got = signalbook.entry_exit_threshold(Frame(N, processed_data=arr), 2, 1, "mr_0")
        want = rule_model.threshold(pd.DataFrame({"processed_data": np.array(arr)}), 2, 1, "mr_0")
        assert _same(("ok", got), ("ok", want))
    empty = pd.DataFrame({"processed_data": np.array([], dtype="float64")})
    assert signalbook.entry_exit_threshold(empty, 0, 1.0, "mr") == []
    assert signalbook.entry_exit_threshold(empty, 2, 1.0, "mr") == [0.0, 0.0]


def test_column_shorter_than_frame_fails_where_the_object_path_does():
    """A short column raises numpy's IndexError at the first read past its end."""
    rng = np.random.default_rng(3)
    cols = {name: rng.choice(LEVELS[:-1], size=6) for name in ("upper_band", "lower_band", "sma", "ema", "wma")}
    cols["data"] = np.array([5.0, 5.0, 5.0, 5.0])  # always above the band: test 2 decides

    class Frame(dict):
        def __len__(self):
            return 6

    frame = Frame({k: types.SimpleNamespace(values=v) for k, v in cols.items()})
    with pytest.raises(IndexError, match="index 4 is out of bounds"):
        signalbook.entry_exit_band(frame, 0, "momentum")
    obj = Frame({k: types.SimpleNamespace(values=v.astype(object)) for k, v in cols.items()})
    with pytest.raises(IndexError, match="index 4 is out of bounds"):
        signalbook.entry_exit_band(obj, 0, "momentum")
