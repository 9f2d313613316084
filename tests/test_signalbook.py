"""Behaviour of the signal functions: worked examples, edge cases and failures.

One file for the three functions' behaviour: most of its length is tables of worked cases.
"""

import numpy as np
import pandas as pd
import pytest

from Duravuze import formula, signalbook
from support import FakeFormula, band_frame, same_entries, threshold_frame

WARN = "Warning: Unsupported duravuze_mode '{}' - skipping this iteration.\n"


frame = threshold_frame


def typed(result):
    return [(type(v).__name__, v) for v in result]


# ---------------------------------------------------------------------------
# entry_exit_threshold on the raw indicator

WORKED = frame(5, -2, 0, 2, 0)


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("mr", [0.0, 1, 1, -1, -1]),
        ("mr_0", [0.0, 1, 0, -1, 0]),
        ("mr-l", [0.0, 1, 1, 0, 0]),
        ("mr-s", [0.0, 0, 0, -1, -1]),
        ("momentum", [0.0, -1, -1, 1, 1]),
    ],
)
@pytest.mark.parametrize("dtype", ["float64", "object", "int64", "float32", "Float64"])
def test_worked_example(mode, expected, dtype):
    df = WORKED.astype(dtype)
    result = signalbook.entry_exit_threshold(df, 1, 1, mode)
    assert typed(result) == typed(expected)


@pytest.mark.parametrize(
    "mode, d, p, expected",
    [
        # ties at the levels hold; at zero the zero-exit rules close
        ("mr", [1.0], 1, 1),
        ("mr", [-1.0], -1, -1),
        ("mr_0", [0.0], 1, 0),
        ("mr_0", [0.0], -1, 0),
        ("momentum_0", [0.0], 1, 0),
        ("momentum_0", [0.0], -1, 0),
        ("momentum_sideline", [1.0], 1, 0),
        ("momentum_sideline", [-1.0], -1, 0),
        ("momentum_sideline", [1.0], -1, 0),
        ("momentum_sideline", [0.5], 1, 0),
        ("0_sideline", [1.0], 0, 0.0),
        ("0_sideline", [1.0], 1, 0),
        ("0_sideline", [0.0], 1, 1),
        ("0_sideline", [-1.0], -1, 0),
        ("0_sideline", [0.5], 0, 1),
        ("0_sideline", [-0.5], 0, -1),
        ("0_sideline-l", [-0.5], 0, 0.0),
        ("0_sideline-s", [0.5], 0, 0.0),
        # the one-sided variants drop the other side's rows: only the exit fires
        ("mr_0-l", [-5.0], 0, 1),
        ("mr_0-l", [5.0], 1, 0),
        ("mr_0-s", [-5.0], -1, 0),
        ("momentum_0-l", [-5.0], 1, 0),
        ("momentum_0-s", [5.0], -1, 0),
        ("momentum-l", [-5.0], 1, 0),
        ("momentum-s", [5.0], -1, 0),
        # NaN makes every comparison false: hold
        ("mr_0", [np.nan], 1, 1),
        ("0_sideline", [np.nan], -1, -1),
        ("momentum_sideline", [np.nan], 1, 1),
    ],
)
def test_boundaries_after_an_entry(mode, d, p, expected, signal_path):
    """Bar 1 enters `p` (threshold 1), bar 2 is `d`."""
    entry = {1: 5.0 if mode.startswith("momentum") else -5.0, -1: -5.0 if mode.startswith("momentum") else 5.0}
    if mode.startswith("0_sideline"):
        entry = {1: 0.5, -1: -0.5}
    first = entry.get(p, 0.0 if not mode.startswith("0_sideline") else 7.0)
    df = signal_path.frame(0.0, first, *d)
    result = signalbook.entry_exit_threshold(df, 1, 1, mode)
    if p != 0:
        assert result[1] == p
    assert result[2] == expected and type(result[2]) is type(expected)


def test_hold_after_warm_up_is_the_float_warm_up_object(signal_path):
    result = signalbook.entry_exit_threshold(signal_path.frame(0.0, 0.0, 0.0, 0.0), 2, 1.0, "mr")
    assert typed(result) == typed([0.0, 0.0, 0.0, 0.0])
    assert all(v is result[0] for v in result)
    # the float 0.0 equals neither 1 nor -1, so no exit row fires on it
    assert signalbook.entry_exit_threshold(signal_path.frame(0.0, 0.0), 1, 1, "mr_0") == [0.0, 0.0]
    assert type(signalbook.entry_exit_threshold(signal_path.frame(0.0, 0.0), 1, 1, "mr_0")[1]) is float


def test_threshold_zero_never_opens_sideline(signal_path):
    df = signal_path.frame(*np.linspace(-3, 3, 13))
    assert set(signalbook.entry_exit_threshold(df, 1, 0, "0_sideline")) == {0.0}


@pytest.mark.parametrize("window", [5, 6, 9])
@pytest.mark.parametrize("mode", ["mr", "mr(sma)_sma", "cross-wma", "bogus"])
def test_window_at_or_beyond_length_gives_warm_up_only(window, mode, capsys, signal_path):
    df = signal_path.frame(1, 2, 3, 4, 5)
    result = signalbook.entry_exit_threshold(df, window, 1, mode)
    assert result == [0.0] * window and all(type(v) is float for v in result)


@pytest.mark.parametrize("mode", ["MR", "mr ", " mr", "mr_SMA", "", 3, None, b"mr"])
def test_unsupported_mode_warns_and_returns_warm_up(mode, capsys, signal_path):
    df = signal_path.frame(1, 2, 3)
    before = df.copy()
    assert signalbook.entry_exit_threshold(df, 2, 1, mode) == [0.0, 0.0]
    assert capsys.readouterr().out == WARN.format(str(mode))
    pd.testing.assert_frame_equal(df, before)


def test_mode_compared_through_its_own_equality(capsys, signal_path):
    class Mode:
        def __init__(self, target):
            self.target = target
            self.seen = []

        def __eq__(self, other):
            self.seen.append(other)
            return other == self.target

        __hash__ = None

        def __str__(self):
            return "custom"

    m = Mode("mr_0")
    assert signalbook.entry_exit_threshold(signal_path(WORKED), 1, 1, m) == [0.0, 1, 0, -1, 0]
    assert m.seen == ["mr", "mr_0"]  # dispatch order, stopping at the first match

    class Sub(str):
        pass

    assert signalbook.entry_exit_threshold(signal_path(WORKED), 1, 1, Sub("mr")) == [0.0, 1, 1, -1, -1]


# ---------------------------------------------------------------------------
# failures of entry_exit_threshold


def test_missing_column_fails_before_the_mode_is_looked_at(capsys):
    with pytest.raises(KeyError, match="processed_data"):
        signalbook.entry_exit_threshold(pd.DataFrame({"x": [1.0]}), 1, 1, "not a mode")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("window", [1.0, "2", None])
def test_window_that_cannot_repeat_a_list(window, capsys, signal_path):
    with pytest.raises(TypeError, match="can't multiply sequence by non-int"):
        signalbook.entry_exit_threshold(signal_path(WORKED), window, 1, "not a mode")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "mode, data, raises",
    [
        ("mr", [5.0, 0.0], False),  # bar 0 decided without reading p, bar 1 holds it
        ("mr", [0.0], True),  # bar 0 holds: the list is still empty
        ("mr_0", [5.0, 0.0], False),
        ("mr_0", [1.0, 0.0], True),  # exit row reads p at bar 0
        ("cross-sma", [1.0, 2.0], True),  # NaN average: hold at bar 0
    ],
)
def test_window_zero_reads_the_previous_entry_only_where_needed(mode, data, raises, signal_path):
    df = signal_path.frame(*data)
    if raises:
        with pytest.raises(IndexError, match="list index out of range"):
            signalbook.entry_exit_threshold(df, 0, 1, mode)
    else:
        assert len(signalbook.entry_exit_threshold(df, 0, 1, mode)) == len(data)
    if "sma" in mode:
        assert "processed_sma" in df.columns  # computed and stored before the loop


def test_window_zero_average_rule_stores_average_before_failing(signal_path):
    df = signal_path.frame(1.0, 2.0, 3.0)
    with pytest.raises(IndexError):
        signalbook.entry_exit_threshold(df, 0, 1, "cross-ema")
    assert "processed_ema" in df.columns


@pytest.mark.parametrize(
    "data, threshold, mode, message",
    [
        (["a", "b"], 1, "mr", "'<' not supported between instances of 'str' and 'int'"),
        ([1.0, 2.0], "x", "mr", "bad operand type for unary -: 'str'"),
        # 0_sideline compares with t before it ever negates it
        ([0.5, 0.2], "x", "0_sideline", "'<' not supported between instances of 'float' and 'str'"),
    ],
)
def test_comparison_that_cannot_be_made(data, threshold, mode, message):
    df = pd.DataFrame({"processed_data": pd.array(data, dtype=object)})
    with pytest.raises(TypeError) as info:
        signalbook.entry_exit_threshold(df, 0, threshold, mode)
    assert str(info.value) == message


def test_nullable_missing_value_is_ambiguous():
    df = frame(1.0, None, 3.0, dtype="Float64")
    with pytest.raises(TypeError, match="boolean value of NA is ambiguous"):
        signalbook.entry_exit_threshold(df, 1, 1, "mr")


def test_large_int_threshold_is_exact():
    big = 2**53 + 1
    df = pd.DataFrame({"processed_data": np.array([0.0, float(2**53), float(2**53 + 2)])})
    got = signalbook.entry_exit_threshold(df, 1, big, "momentum")
    want = signalbook.entry_exit_threshold(df.astype(object), 1, big, "momentum")
    assert got == want


# ---------------------------------------------------------------------------
# moving-average rules


@pytest.mark.parametrize("avg, fn", [("sma", "rolling_mean"), ("ema", "rolling_ema"), ("wma", "rolling_wma")])
def test_average_rule_calls_formula_once_and_stores_column(avg, fn, monkeypatch, signal_path):
    fake = FakeFormula()
    monkeypatch.setattr(signalbook, "formula", fake)
    df = signal_path.frame(*np.arange(10.0))
    window = 3
    signalbook.entry_exit_threshold(df, window, 0.1, f"mr({avg})_{avg}")
    ((name, args, kwargs),) = fake.calls
    assert name == fn and kwargs == {} and args[1] is window
    pd.testing.assert_series_equal(args[0], df["processed_data"])
    pd.testing.assert_series_equal(
        df[f"processed_{avg}"], getattr(formula, fn)(df["processed_data"], 3), check_names=False
    )


def test_two_average_rules_overwrite_the_same_column(monkeypatch, signal_path):
    df = signal_path.frame(1.0, 2.0, 3.0, 4.0)
    monkeypatch.setattr(signalbook, "formula", FakeFormula(result=signal_path.column([9.0, 9.0, 9.0, 9.0])))
    signalbook.entry_exit_threshold(df, 1, 1, "mr(sma)")
    monkeypatch.setattr(signalbook, "formula", FakeFormula(result=signal_path.column([7.0, 7.0, 7.0, 7.0])))
    signalbook.entry_exit_threshold(df, 1, 1, "momentum_sma")
    assert df["processed_sma"].tolist() == [7.0] * 4


def test_formula_failure_propagates_and_leaves_frame(monkeypatch, signal_path):
    monkeypatch.setattr(signalbook, "formula", FakeFormula(error=ZeroDivisionError("boom")))
    df = signal_path.frame(1.0, 2.0)
    with pytest.raises(ZeroDivisionError, match="boom"):
        signalbook.entry_exit_threshold(df, 1, 1, "cross-sma")
    assert list(df.columns) == ["processed_data"]


def test_average_of_wrong_length_fails_in_assignment(monkeypatch, signal_path):
    monkeypatch.setattr(signalbook, "formula", FakeFormula(result=signal_path.column([1.0, 2.0, 3.0])))
    with pytest.raises(ValueError):
        signalbook.entry_exit_threshold(signal_path.frame(1.0, 2.0), 1, 1, "cross-wma")


def test_missing_formula_global(monkeypatch, signal_path):
    monkeypatch.delattr(signalbook, "formula")
    with pytest.raises(NameError, match="^name 'formula' is not defined$"):
        signalbook.entry_exit_threshold(signal_path.frame(1.0), 0, 1, "cross-sma")
    assert signalbook.entry_exit_threshold(signal_path.frame(5.0), 0, 1, "mr") == [-1]


@pytest.mark.parametrize(
    "mode, A, d, expected",
    [
        # A = 10, t = 0.1: U = 11, L = 9 in both band families
        ("mr(sma)_sma", 10.0, 11.5, -1),
        ("mr(sma)", 10.0, 8.5, 1),
        ("mr(sma)_sma", 10.0, 11.0, 0.0),
        # A = -10: signed gives U = -9, L = -11; plain gives U = -11, L = -9
        ("mr(sma)_sma", -10.0, -10.0, 0.0),
        ("mr(sma)", -10.0, -10.0, -1),
        ("momentum(sma)", -10.0, -10.0, 1),
        ("mr(sma)-s", -10.0, -10.0, -1),
        ("mr(sma)-l", -10.0, -10.0, 0),
        # A = 0: both levels 0
        ("mr(sma)_sma", 0.0, 0.5, -1),
        ("mr(sma)_sma", 0.0, -0.5, 1),
        ("mr(sma)_sma", 0.0, 0.0, 0.0),
        ("cross-sma", 3.0, 3.0, 0.0),
        ("cross-sma", 3.0, 3.5, 1),
        ("cross-sma", 3.0, 2.5, -1),
        ("cross-sma", np.nan, 2.5, 0.0),
        ("mr(sma)", np.nan, 100.0, 0.0),
    ],
)
def test_average_band_levels(mode, A, d, expected, monkeypatch, signal_path):
    monkeypatch.setattr(signalbook, "formula", FakeFormula(result=signal_path.column([A, A])))
    result = signalbook.entry_exit_threshold(signal_path.frame(0.0, d), 1, 0.1, mode)
    assert result[1] == expected and type(result[1]) is type(expected)


@pytest.mark.parametrize(
    "mode, A, path, expected",
    [
        # a long closes at d == A when A lies within [-t, t]
        ("momentum_sma", 0.5, [5.0, 0.5], [1, 0]),
        ("mr_sma", 0.5, [-5.0, 0.5], [1, 0]),
        # above t, momentum_sma at d == A re-enters long from row 2
        ("momentum_sma", 3.0, [5.0, 3.0], [1, 1]),
        # sideline: above A but at t does not open; with a long it closes
        ("momentum(sma)_sideline", 0.0, [1.0], [0.0]),
        ("momentum(sma)_sideline", 0.0, [0.5, 1.0], [1, 0]),
        ("momentum(sma)_sideline-s", 0.0, [-0.5, -1.0], [-1, 0]),
        # NaN average: average-exit opens at the levels, never closes
        ("mr_sma", np.nan, [-5.0, 0.0], [1, 1]),
        ("momentum(sma)_sideline", np.nan, [0.5, 2.0], [0.0, 0.0]),
    ],
)
def test_average_exit_and_sideline(mode, A, path, expected, monkeypatch, signal_path):
    n = len(path) + 1
    monkeypatch.setattr(signalbook, "formula", FakeFormula(result=signal_path.column([A] * n)))
    assert signalbook.entry_exit_threshold(signal_path.frame(0.0, *path), 1, 1, mode)[1:] == expected


# ---------------------------------------------------------------------------
# entry_exit_band


@pytest.mark.parametrize(
    "mode, data, expected",
    [
        ("mr", [0.0, -1.0, -1.5, 1.0, 2.0], [np.nan, np.nan, 1, 1, -1]),
        ("mr_sma", [0.0, -1.5, 0.0, 1.5, 0.0], [np.nan, 1, 0, -1, 0]),
        ("momentum_sideline", [0.0, 2.0, 1.0, -2.0, 0.0], [np.nan, 1, 0, -1, 0]),
        ("momentum_sideline", [0.0, 2.0, -2.0, 2.0], [np.nan, 1, -1, 1]),
        ("0_sideline", [0.0, 0.0, 0.5, 1.0, -0.5, -1.0], [np.nan, np.nan, 1, 0, -1, 0]),
        ("momentum_0", [0.0, 2.0, 0.0, -2.0, 0.0], [np.nan, 1, 0, -1, 0]),
    ],
)
def test_band_rules(mode, data, expected, signal_path):
    result = signalbook.entry_exit_band(signal_path.band_frame(data), 1, mode)
    assert [("nan" if v != v else v) for v in result] == [("nan" if v != v else v) for v in expected]
    assert result[0] is np.nan


def test_band_reads_all_six_columns_first(capsys, signal_path):
    df = signal_path.band_frame([1.0, 2.0]).drop(columns="wma")
    with pytest.raises(KeyError, match="wma"):
        signalbook.entry_exit_band(df, 1, "mr")
    with pytest.raises(KeyError, match="wma"):
        signalbook.entry_exit_band(df, 1, "bogus")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("mode", ["cross-sma", "mr-l", "mr(sma)", "mr(sma)_sma", "momentum_0-s", "MR"])
def test_band_threshold_only_modes_warn(mode, capsys, signal_path):
    df = signal_path.band_frame([1.0, 2.0, 3.0])
    result = signalbook.entry_exit_band(df, 2, mode)
    assert len(result) == 2 and all(v is np.nan for v in result)
    assert capsys.readouterr().out == WARN.format(mode)


def test_band_warning_uses_format(capsys):
    class Mode:
        def __format__(self, fmt):
            return "formatted"

        def __str__(self):
            return "str"

    signalbook.entry_exit_band(band_frame([1.0]), 0, Mode())
    signalbook.entry_exit_threshold(frame(1.0), 0, 1, Mode())
    assert capsys.readouterr().out == WARN.format("formatted") + WARN.format("str")


def test_band_warm_up_comes_from_module_numpy(monkeypatch, signal_path):
    marker = object()
    monkeypatch.setattr(signalbook, "np", type("FakeNumpy", (), {"nan": marker}))
    result = signalbook.entry_exit_band(signal_path.band_frame([0.0, 0.0, 0.0]), 2, "mr")
    assert result == [marker, marker, marker] and all(v is marker for v in result)


@pytest.mark.parametrize("window", [1.5, None])
def test_band_bad_window(window, signal_path):
    with pytest.raises(TypeError):
        signalbook.entry_exit_band(signal_path.band_frame([1.0]), window, "mr")


def test_band_window_zero_reads_empty_list(signal_path):
    with pytest.raises(IndexError, match="list index out of range"):
        signalbook.entry_exit_band(signal_path.band_frame([0.0]), 0, "mr")
    assert signalbook.entry_exit_band(signal_path.band_frame([5.0, 0.0]), 0, "mr") == [-1, -1]


# ---------------------------------------------------------------------------
# entry_exit_macd


def test_macd_rule(signal_path):
    df = signal_path.macd_frame([0.0, 1.0, 1.0, np.nan, 0.0, 2.0], [0.0, 1.0, 2.0, 1.0, np.nan, 1.0])
    result = signalbook.entry_exit_macd(df, 1, 0)
    assert result[0] is np.nan and result[1:] == [1, -1, -1, -1, 1]


def test_macd_window_choice_and_nan_carry(signal_path):
    df = signal_path.macd_frame(np.arange(40.0), np.arange(40.0)[::-1].copy())
    a = signalbook.entry_exit_macd(df, 12, 26)
    assert same_entries(a, signalbook.entry_exit_macd(df, 26, 12))  # the larger window, whichever comes first
    assert len(a) == 40 and all(v is np.nan for v in a[:26]) and a[26:] == [1] * 14
    nan_start = signal_path.macd_frame([np.nan, np.nan, 1.0], [1.0, 1.0, 2.0])
    assert str(signalbook.entry_exit_macd(nan_start, 1, 1)) == "[nan, nan, -1]"
    assert len(signalbook.entry_exit_macd(df, 50, 3)) == 50


@pytest.mark.parametrize(
    "args, exc, match",
    [
        ((1, "2"), TypeError, "'>' not supported"),
        ((1.5, 1), TypeError, "can't multiply sequence"),
        ((0, 0), IndexError, "list index out of range"),
    ],
)
def test_macd_failures(args, exc, match, signal_path):
    with pytest.raises(exc, match=match):
        signalbook.entry_exit_macd(signal_path.macd_frame([np.nan], [1.0]), *args)


def test_macd_missing_column():
    with pytest.raises(KeyError, match="Signal"):
        signalbook.entry_exit_macd(pd.DataFrame({"MACD": [1.0]}), 0, 0)


# ---------------------------------------------------------------------------
# formula


@pytest.mark.parametrize("fn", [formula.rolling_mean, formula.rolling_ema, formula.rolling_wma])
def test_formula_contract(fn):
    s = pd.Series(np.arange(1.0, 11.0), index=pd.date_range("2024", periods=10, freq="h"))
    out = fn(s, 4)
    assert len(out) == 10 and out.index.equals(s.index)
    assert out.iloc[:3].isna().all() and out.iloc[3:].notna().all()
    assert fn(s, 0).isna().all() and fn(s, 11).isna().all()


def test_formula_values():
    s = pd.Series([1.0, 2.0, 3.0, 4.0, np.nan, 6.0])
    assert formula.rolling_mean(s, 2).tolist()[1:4] == [1.5, 2.5, 3.5]
    np.testing.assert_allclose(formula.rolling_wma(s, 3).tolist()[2:4], [(1 + 4 + 9) / 6, (2 + 6 + 12) / 6])
    assert np.isnan(formula.rolling_wma(s, 3).iloc[4])
    ema = formula.rolling_ema(pd.Series([2.0, 2.0, 8.0]), 3)
    assert np.isnan(ema.iloc[1]) and ema.iloc[2] == 5.0
    rng = np.random.default_rng(0)
    x = pd.Series(rng.normal(size=5000))
    w = 7
    ref = np.convolve(x.values, np.arange(w, 0, -1) / (w * (w + 1) / 2), "valid")
    np.testing.assert_allclose(formula.rolling_wma(x, w).values[w - 1 :], ref, atol=1e-10)
