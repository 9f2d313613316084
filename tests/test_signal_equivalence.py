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
import support
from Duravuze import signalbook
from support import FakeFormula, outcome, same_outcome

LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])
N = 30
WINDOWS = [0, 1, 3, N, N + 2]
THRESHOLDS = [1, 1.5, 0.5, 0, -1, 0.0]


def _column(rng, n=N):
    return rng.choice(LEVELS, size=n)


def _warm_identity(result, warm, window):
    """Warm-up entries, and holds that carry them, are the warm-up object itself."""
    floats = [v for v in result if isinstance(v, float)]
    return all(v is warm for v in floats) if window > 0 else not floats


def test_model_has_a_rule_for_exactly_the_package_modes():
    assert sorted(rule_model.THRESHOLD_RULES) == sorted(support.THRESHOLD_MODES)
    assert len(support.THRESHOLD_MODES) == 84 and len(support.BAND_MODES) == 15
    assert set(support.BAND_MODES) <= set(rule_model.THRESHOLD_RULES)
    assert rule_model.THRESHOLD_MODES == support.THRESHOLD_MODES
    assert rule_model.BAND_MODES == support.BAND_MODES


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
                fast_formula = FakeFormula.constant(average)
                slow_formula = FakeFormula.constant(average.astype(object))
                monkeypatch.setattr(signalbook, "formula", fast_formula)
                fast = outcome(lambda: signalbook.entry_exit_threshold(fast_df, window, t, mode))
                monkeypatch.setattr(signalbook, "formula", slow_formula)
                slow = outcome(lambda: signalbook.entry_exit_threshold(slow_df, window, t, mode))
                model = outcome(lambda: rule_model.threshold(fast_df, window, t, mode, average))
                case = (seed, window, t)
                assert same_outcome(fast, slow), case
                assert same_outcome(fast, model), case
                if fast[0] == "ok":
                    assert _warm_identity(fast[1], fast[1][0] if window else None, window), case
                    assert _warm_identity(slow[1], fast[1][0] if window else None, window), case
                if avg_kind:
                    # One call, before the loop, with the column and the window object.
                    for formula in (fast_formula, slow_formula):
                        assert [c[0] for c in formula.calls] == [rule_model.AVERAGE_FUNCTION[avg_kind]]
                        ((_, (series, window_arg), kwargs),) = formula.calls
                        assert isinstance(series, pd.Series) and window_arg is window and kwargs == {}
                    assert f"processed_{avg_kind}" in fast_df.columns
                else:
                    assert fast_formula.calls == [] and list(fast_df.columns) == ["processed_data"]


def _band_frame(rng, dtype):
    cols = {name: _column(rng) for name in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}
    return pd.DataFrame({k: v.astype(dtype) for k, v in cols.items()})


@pytest.mark.parametrize("mode", [*rule_model.BAND_MODES, "cross-sma", "mr-l", "mr(sma)"])
def test_band_paths_agree(mode, capsys):
    for seed in range(4):
        fast_df = _band_frame(np.random.default_rng(seed), "float64")
        slow_df = fast_df.astype(object)
        for window in WINDOWS:
            fast = outcome(lambda: signalbook.entry_exit_band(fast_df, window, mode))
            slow = outcome(lambda: signalbook.entry_exit_band(slow_df, window, mode))
            model = outcome(lambda: rule_model.band(fast_df, window, mode))
            assert same_outcome(fast, slow), (seed, window)
            assert same_outcome(fast, model), (seed, window)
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
        fast = outcome(lambda: signalbook.entry_exit_macd(fast_df, *windows))
        slow = outcome(lambda: signalbook.entry_exit_macd(slow_df, *windows))
        model = outcome(lambda: rule_model.macd(fast_df, *windows))
        assert same_outcome(fast, slow) and same_outcome(fast, model), seed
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
        assert same_outcome(("ok", got), ("ok", want))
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


# ---------------------------------------------------------------------------
# numpy parameter types and float32 / nullable columns on the double path

F32_LEVELS = np.array([-0.1, 0.1, -1.5, 1.5, 0.0, 1e-3, np.nan], dtype=np.float32)
PARAMETER_KINDS = {
    "np.float64 threshold": (np.float64, int, "float64"),
    "np.float32 threshold": (np.float32, int, "float64"),
    "np.int64 window": (float, np.int64, "float64"),
    "float32 column": (float, int, "float32"),
    "float32 column, np.float64 threshold": (np.float64, int, "float32"),
    "float32 column, np.float32 threshold": (np.float32, np.int32, "float32"),
    "float32 column, int threshold": (int, int, "float32"),
    "Float64 column": (float, np.int64, "Float64"),
    "Float32 column": (np.float64, int, "Float32"),
}


def _scalars(array):
    """An object column of the numpy scalars that item access on `array` yields."""
    out = np.empty(len(array), dtype=object)
    out[:] = list(array)
    return out


def _typed_column(values, dtype):
    """The column as the frame holds it, and the object column of what item access yields."""
    raw = values.astype(dtype.lower())
    if dtype in ("Float64", "Float32"):
        # NaN stays a value, not a missing entry: nothing is masked
        return pd.arrays.FloatingArray(raw, mask=np.zeros(len(raw), dtype=bool)), _scalars(raw)
    return raw, _scalars(raw)


@pytest.mark.parametrize("kind", PARAMETER_KINDS.values(), ids=PARAMETER_KINDS.keys())
@pytest.mark.parametrize("mode", rule_model.THRESHOLD_MODES)
def test_numpy_parameters_agree_with_the_object_path(mode, kind, monkeypatch):
    threshold_type, window_type, dtype = kind
    avg_kind = rule_model.THRESHOLD_RULES[mode][0]
    rng = np.random.default_rng(7)
    data = rng.choice(np.concatenate([LEVELS, F32_LEVELS.astype(np.float64)]), size=N)
    if threshold_type is int:
        data = np.where(np.isnan(data), data, np.round(data))
    average = _column(rng)
    fast_col, slow_col = _typed_column(data, dtype)
    thresholds = [1, 0, -1] if threshold_type is int else [0.1, 1.5, 0.0, -0.1, 1e-3]
    for window in (0, 1, 3):
        for t in thresholds:
            t = threshold_type(t)
            w = window_type(window)
            fast_df = pd.DataFrame({"processed_data": fast_col})
            slow_df = pd.DataFrame({"processed_data": slow_col})
            monkeypatch.setattr(signalbook, "formula", FakeFormula.constant(average))
            fast = outcome(lambda: signalbook.entry_exit_threshold(fast_df, w, t, mode))
            slow = outcome(lambda: signalbook.entry_exit_threshold(slow_df, w, t, mode))
            model = outcome(lambda: rule_model.threshold(slow_df, window, t, mode, average if avg_kind else None))
            case = (window, t)
            assert same_outcome(fast, slow), case
            assert same_outcome(fast, model), case


@pytest.mark.parametrize("dtype", ["float32", "Float64", "Float32"])
@pytest.mark.parametrize("mode", rule_model.BAND_MODES)
def test_band_float32_and_nullable_columns_agree(mode, dtype):
    rng = np.random.default_rng(5)
    pool = np.concatenate([LEVELS, F32_LEVELS.astype(np.float64)])
    values = {name: rng.choice(pool, size=N) for name in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}
    fast_df = pd.DataFrame(
        {k: _typed_column(v, dtype if k in ("data", "upper_band") else "float64")[0] for k, v in values.items()}
    )
    slow_df = pd.DataFrame(
        {k: _typed_column(v, dtype if k in ("data", "upper_band") else "float64")[1] for k, v in values.items()}
    )
    for window in (0, 2, np.int64(3)):
        fast = outcome(lambda: signalbook.entry_exit_band(fast_df, window, mode))
        slow = outcome(lambda: signalbook.entry_exit_band(slow_df, window, mode))
        model = outcome(lambda: rule_model.band(slow_df, window, mode))
        assert same_outcome(fast, slow) and same_outcome(fast, model), window


@pytest.mark.parametrize("dtype", ["float32", "Float64"])
def test_macd_float32_and_nullable_columns_agree(dtype):
    rng = np.random.default_rng(9)
    pool = np.concatenate([LEVELS, F32_LEVELS.astype(np.float64)])
    macd, signal = rng.choice(pool, size=N), rng.choice(pool, size=N)
    fast_df = pd.DataFrame({"MACD": _typed_column(macd, dtype)[0], "Signal": signal})
    slow_df = pd.DataFrame({"MACD": _typed_column(macd, dtype)[1], "Signal": signal.astype(object)})
    for windows in [(0, 0), (np.int64(2), 1), (3, np.int32(5))]:
        fast = outcome(lambda: signalbook.entry_exit_macd(fast_df, *windows))
        slow = outcome(lambda: signalbook.entry_exit_macd(slow_df, *windows))
        model = outcome(lambda: rule_model.macd(slow_df, *windows))
        assert same_outcome(fast, slow) and same_outcome(fast, model), windows


def test_nullable_column_with_a_missing_value_fails_where_the_statements_do():
    frame = pd.DataFrame({"processed_data": pd.array([2.0, None, -2.0], dtype="Float64")})
    with pytest.raises(TypeError, match="boolean value of NA is ambiguous"):
        signalbook.entry_exit_threshold(frame, 0, 1.0, "mr")
    # a missing value before the first decided bar is never read
    assert signalbook.entry_exit_threshold(frame, 2, 1.0, "mr") == [0.0, 0.0, 1]


@pytest.mark.parametrize(
    "column, threshold, mode",
    [
        (np.array([1.0, 2.0], dtype=np.float32), 1e39, "mr"),  # the cast of t to float32 overflows
        (np.array([1.0, 2.0]), 1.0, "mr(sma)_sma"),  # A * (1 + t) overflows
        (np.array([1.0, 2.0]), 0.5, "momentum(ema)"),  # A * (1 + t) of a tiny average underflows
    ],
)
def test_numpy_floating_point_reports_come_from_the_same_statements(column, threshold, mode, monkeypatch):
    average = np.array([1e308, 1e308]) if "sma" in mode else np.array([5e-324, 5e-324])
    monkeypatch.setattr(signalbook, "formula", FakeFormula.constant(average))
    fast_df = pd.DataFrame({"processed_data": column})
    slow_df = pd.DataFrame({"processed_data": _scalars(column)})
    with np.errstate(all="raise"):
        fast = outcome(lambda: signalbook.entry_exit_threshold(fast_df, 1, threshold, mode))
        monkeypatch.setattr(signalbook, "formula", FakeFormula.constant(_scalars(average)))
        slow = outcome(lambda: signalbook.entry_exit_threshold(slow_df, 1, threshold, mode))
    assert fast[0] == "error" and fast[1] is FloatingPointError
    assert same_outcome(fast, slow)
    with np.errstate(all="ignore"):
        monkeypatch.setattr(signalbook, "formula", FakeFormula.constant(average))
        assert outcome(lambda: signalbook.entry_exit_threshold(fast_df, 1, threshold, mode))[0] == "ok"
