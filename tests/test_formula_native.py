"""Duravuze.formula's native averages against the pandas computations that defined them.

The references below are the pure-pandas definitions the averages had
before they were native; the native results must equal them bit for bit
(NaN where they are NaN), which is stronger than the 1e-12 relative bound
the averages promise.
"""

import math

import numpy as np
import pandas as pd
import pytest

from Duravuze import _averages, formula, signalbook


def _reference_mean(values, w):
    return pd.Series(values).rolling(w, min_periods=w).mean().to_numpy()


def _reference_ema(values, w):
    return pd.Series(values).ewm(span=w, adjust=False, min_periods=w).mean().to_numpy()


def _reference_wma(values, w):
    arr = np.asarray(values, dtype="float64")
    pos = np.arange(len(arr), dtype="float64")
    with np.errstate(invalid="ignore", over="ignore"):
        plain = pd.Series(arr).rolling(w, min_periods=w).sum().to_numpy()
        weighted = pd.Series(arr * pos).rolling(w, min_periods=w).sum().to_numpy()
        return ((w - pos) * plain + weighted) / (w * (w + 1) / 2.0)


AVERAGES = {
    "rolling_mean": _reference_mean,
    "rolling_ema": _reference_ema,
    "rolling_wma": _reference_wma,
}


def _columns(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    holes = x.copy()
    holes[rng.random(n) < 0.1] = np.nan
    runs = x.copy()
    for start in (0, n // 3, n - max(1, n // 10)):  # runs of NaN at the start, the middle and the end
        runs[start : start + max(1, n // 10)] = np.nan
    offset = 1e9 + rng.normal(size=n)
    offset[n // 2 : n // 2 + 3] = np.nan
    infinite = x.copy()
    infinite[rng.random(n) < 0.05] = np.inf
    infinite[rng.random(n) < 0.05] = -np.inf
    return {
        "normal": x,
        "holes": holes,
        "runs": runs,
        "offset": offset,
        "constant": np.full(n, 0.1),
        "two levels": np.where(rng.random(n) < 0.5, 3.0, -3.0),
        "signed zeros": np.where(rng.random(n) < 0.5, 0.0, -0.0),
        "infinite": infinite,
        "all nan": np.full(n, np.nan),
        "tiny": x * 1e-300,
    }


def _same(actual, expected):
    """Equal bits, except that any NaN matches any NaN."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    nan = np.isnan(expected)
    return bool(np.array_equal(np.isnan(actual), nan)) and np.array_equal(
        actual[~nan].view(np.int64), expected[~nan].view(np.int64)
    )


@pytest.mark.parametrize("name", list(AVERAGES))
@pytest.mark.parametrize("n", [1, 2, 3, 10, 257])
def test_native_equals_pandas_bit_for_bit(name, n):
    reference = AVERAGES[name]
    for seed in range(2):
        for label, x in _columns(n, seed).items():
            for w in sorted({1, 2, 3, 7, n - 1, n}):
                if not 1 <= w <= n:
                    continue
                got = getattr(formula, name)(pd.Series(x), w).to_numpy()
                assert _same(got, reference(x, w)), (label, n, w)
                assert _same(getattr(_averages, name)(x, w), got), (label, n, w)


@pytest.mark.parametrize("name", list(AVERAGES))
def test_large_series_and_max_relative_difference(name):
    rng = np.random.default_rng(7)
    n = 200_000
    x = 1e9 + rng.normal(size=n).cumsum()
    x[rng.random(n) < 0.001] = np.nan
    for w in (2, 20, 500):
        got = getattr(formula, name)(x, w).to_numpy()
        expected = AVERAGES[name](x, w)
        assert np.array_equal(np.isnan(got), np.isnan(expected))
        ok = ~np.isnan(expected)
        relative = np.abs(got[ok] - expected[ok]) / np.maximum(np.abs(expected[ok]), 1e-300)
        assert relative.max(initial=0.0) <= 1e-12
        assert _same(got, expected)


def test_weighted_average_is_no_less_accurate_than_before():
    # exact window sums with math.fsum on large offsets, where the two-sum form cancels
    rng = np.random.default_rng(11)
    n, w = 5000, 7
    x = 1e9 + rng.normal(size=n)
    weights = np.arange(1, w + 1, dtype="float64")
    exact = np.array([math.fsum(x[t - w + 1 : t + 1] * weights) for t in range(w - 1, n)]) / (w * (w + 1) / 2)
    got = formula.rolling_wma(x, w).to_numpy()[w - 1 :]
    before = _reference_wma(x, w)[w - 1 :]
    assert np.max(np.abs(got - exact)) <= np.max(np.abs(before - exact))


@pytest.mark.parametrize("name", list(AVERAGES))
def test_window_out_of_range_is_all_nan(name):
    s = pd.Series([1.0, 2.0, 3.0], index=[10, 20, 30], name="p")
    for w in (0, -1, 4, 100):
        out = getattr(formula, name)(s, w)
        assert out.isna().all() and len(out) == 3 and out.dtype == np.float64
        assert out.index.equals(s.index) and out.name == "p"
        assert np.isnan(getattr(_averages, name)(s.to_numpy(), w)).all()
    assert len(getattr(formula, name)(pd.Series([], dtype="float64"), 1)) == 0


@pytest.mark.parametrize("name", list(AVERAGES))
def test_index_name_and_input_kinds(name):
    idx = pd.date_range("2024", periods=6, freq="h")
    s = pd.Series([1, 2, 3, 4, 5, 6], index=idx, name="close")  # int64 in, float64 out
    out = getattr(formula, name)(s, 3)
    assert out.dtype == np.float64 and out.name == "close"
    assert out.index.is_(s.index)  # the same index in pandas' sense: a frame stores it without reindexing
    expected = AVERAGES[name](s.to_numpy(dtype="float64"), 3)
    for values in ([1, 2, 3, 4, 5, 6], (1.0, 2.0, 3.0, 4.0, 5.0, 6.0), np.arange(1, 7), range(1, 7)):
        got = getattr(formula, name)(values, 3)
        assert isinstance(got, pd.Series) and got.index.equals(pd.RangeIndex(6))
        assert _same(got.to_numpy(), expected)
    assert _same(getattr(formula, name)(s.astype("float32"), np.int64(3)).to_numpy(), expected)
    with pytest.raises(TypeError):
        getattr(formula, name)(s, 3.0)


@pytest.mark.parametrize("name", list(AVERAGES))
def test_strided_and_readonly_arrays(name):
    x = np.random.default_rng(3).normal(size=40)
    view = x[::2]
    view.flags.writeable = False
    assert _same(getattr(_averages, name)(view, 5), AVERAGES[name](view.copy(), 5))
    with pytest.raises(ValueError):
        getattr(_averages, name)(np.zeros((3, 3)), 2)


@pytest.mark.parametrize(
    "mode, name", [("mr_sma", "rolling_mean"), ("mr_ema", "rolling_ema"), ("mr_wma", "rolling_wma")]
)
def test_signalbook_average_modes_unchanged(mode, name, monkeypatch):
    rng = np.random.default_rng(5)
    data = rng.normal(size=3000).cumsum() / 50 + rng.normal(size=3000)
    data[rng.random(3000) < 0.01] = np.nan
    native = signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": data}), 20, 0.8, mode)

    class Before:
        rolling_mean = staticmethod(lambda s, w: pd.Series(_reference_mean(s.to_numpy(), w), index=s.index))
        rolling_ema = staticmethod(lambda s, w: pd.Series(_reference_ema(s.to_numpy(), w), index=s.index))
        rolling_wma = staticmethod(lambda s, w: pd.Series(_reference_wma(s.to_numpy(), w), index=s.index))

    monkeypatch.setattr(signalbook, "formula", Before)
    before = signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": data}), 20, 0.8, mode)
    assert native == before
    assert getattr(Before, name) is not None
