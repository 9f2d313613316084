"""Vectorised moving averages used by the threshold rules of ``Duravuze.signalbook``.

Each function takes a pandas Series (or anything ``pandas.Series`` accepts)
and an integer window, and returns a float64 Series of the same length and
index.  Entry ``k`` is the average of the window ending at row ``k``; while
the window is still filling (the first ``window - 1`` rows) the entry is NaN,
and a window of 0 or a window longer than the series gives NaN throughout.
A NaN inside a window makes the simple and weighted averages of that window
NaN; the exponential average skips NaN values.

All three run in O(n) in the native module ``Duravuze._averages``, which
repeats the pandas computation of each average operation for operation
(``rolling(window, min_periods=window).mean()``,
``ewm(span=window, adjust=False, min_periods=window).mean()``, and for the
weighted average two compensated rolling sums), so the results are pandas'
bits.  The returned Series shares the input's index object, so storing it in
the frame it came from does not reindex.
"""

from __future__ import annotations

import operator
from collections.abc import Callable, Iterable
from typing import SupportsIndex

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze import _averages

__all__ = ["rolling_mean", "rolling_ema", "rolling_wma"]

#: What the averages accept: a Series, an array, or any iterable of numbers.
type Values = pd.Series[float] | npt.NDArray[np.floating] | Iterable[float]


type _Kernel = Callable[[npt.ArrayLike, int], npt.NDArray[np.float64]]


def _prepare(series: Values, window: SupportsIndex) -> tuple[pd.Series[float], int]:
    size = operator.index(window)
    if not isinstance(series, pd.Series):
        # pandas takes any iterable of numbers; pandas-stubs lists sequences and arrays only
        series = pd.Series(series)  # type: ignore[arg-type]
    values: pd.Series[float] = series.astype("float64")
    return values, size


def _all_nan(values: pd.Series[float]) -> pd.Series[float]:
    return pd.Series(np.full(len(values), np.nan), index=values.index, name=values.name)


def _native(values: pd.Series[float], size: int, kernel: _Kernel) -> pd.Series[float]:
    if size < 1 or size > len(values):
        return _all_nan(values)
    result = kernel(values.to_numpy(dtype="float64", copy=False), size)
    return pd.Series(result, index=values.index, name=values.name, copy=False)


def rolling_mean(series: Values, window: int) -> pd.Series[float]:
    """Simple moving average over ``window`` rows."""
    values, size = _prepare(series, window)
    return _native(values, size, _averages.rolling_mean)


def rolling_ema(series: Values, window: int) -> pd.Series[float]:
    """Exponential moving average with span ``window`` (alpha = 2 / (window + 1)).

    The recursion starts at the first value; the first ``window - 1`` rows are NaN.
    A NaN row leaves the average unchanged but still ages it (the weights follow
    positions), and a row is NaN until ``window`` values have been seen.
    """
    values, size = _prepare(series, window)
    return _native(values, size, _averages.rolling_ema)


def rolling_wma(series: Values, window: int) -> pd.Series[float]:
    """Linearly weighted moving average: weights 1, 2, ..., ``window``, the newest row heaviest."""
    values, size = _prepare(series, window)
    # sum_{k<w} (w - k) x[t-k]  =  (w - t) * S_t + R_t, where S and R are the
    # compensated rolling sums of x[j] and j * x[j] over the window ending at t.
    return _native(values, size, _averages.rolling_wma)
