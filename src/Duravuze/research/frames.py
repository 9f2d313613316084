"""Indicator columns: what each rule family of ``signalbook`` reads, built once per window.

The scan works on :class:`RuleColumns` (float64 arrays, averages computed
natively on demand and kept); the ``*_frame`` functions give the same columns
as the DataFrames that ``signalbook``'s functions read.  The averages are
those of :mod:`Duravuze.formula`, bit for bit (the same native kernels).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Literal

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze import _averages

__all__ = [
    "Array",
    "RuleColumns",
    "average",
    "band_columns",
    "band_frame",
    "indicator",
    "macd_columns",
    "macd_frame",
    "macd_slow",
    "threshold_columns",
    "threshold_frame",
]

type Array = npt.NDArray[np.float64]

_KERNELS: dict[str, Callable[[npt.ArrayLike, int], Array]] = {
    "sma": _averages.rolling_mean,
    "ema": _averages.rolling_ema,
    "wma": _averages.rolling_wma,
}


def average(kind: str, values: npt.ArrayLike, window: int) -> Array:
    """The ``formula`` average ``kind`` (``sma``, ``ema`` or ``wma``) of ``values`` as a float64 array
    (NaN while the window fills; NaN throughout for a window of 0 or longer than the values)."""
    data = np.ascontiguousarray(values, dtype=np.float64)
    if window < 1 or window > len(data):
        return np.full(len(data), np.nan)
    return _KERNELS[kind](data, int(window))


def indicator(bars: pd.DataFrame, window: int, column: str | None = None) -> Array:
    """The indicator the rules read: ``bars[column]`` if given, else the rolling
    z-score of the log close over ``window`` bars,
    ``(log(close) - mean_w) / std_w`` (sample standard deviation), NaN while the
    window fills."""
    if column is not None:
        if column not in bars.columns:
            raise ValueError(f"indicator: no column {column!r} in the bars")
        return np.asarray(bars[column], dtype=np.float64)
    log_close = np.log(np.asarray(bars["close"], dtype=np.float64))
    mean = average("sma", log_close, window)  # pandas' rolling mean, bit for bit, natively
    std = pd.Series(log_close, copy=False).rolling(window, min_periods=window).std().to_numpy()
    out = np.subtract(log_close, mean)
    del log_close, mean  # each temporary let go at once: 10^7 bars are 80 MB a column
    with np.errstate(divide="ignore", invalid="ignore"):
        np.divide(out, std, out=out)
    return out


@dataclass(frozen=True)
class RuleColumns:
    """The columns of one rule family at one window, as float64 arrays.

    ``data`` is what the rule compares (the indicator, or MACD); ``averages``
    holds the averages of ``data`` by kind (and ``signal`` for MACD),
    computed on first use by :meth:`average`; ``upper`` and ``lower`` are the
    band rules' levels.
    """

    family: Literal["threshold", "band", "macd"]
    window: int
    data: Array
    averages: dict[str, Array] = field(default_factory=dict)
    upper: Array | None = None
    lower: Array | None = None

    def average(self, kind: str) -> Array:
        """The ``kind`` average of ``data`` over the window (kept for the next rule that reads it)."""
        found = self.averages.get(kind)
        if found is None:
            found = self.averages[kind] = average(kind, self.data, self.window)
        return found


def threshold_columns(bars: pd.DataFrame, window: int, column: str | None = None) -> RuleColumns:
    """The threshold rules' column: the :func:`indicator` (averages on demand)."""
    return RuleColumns("threshold", window, np.ascontiguousarray(indicator(bars, window, column)))


def band_columns(bars: pd.DataFrame, window: int, width: float = 1.5, column: str | None = None) -> RuleColumns:
    """The band rules' columns: ``data`` = :func:`indicator`, its ``sma``, ``ema``
    and ``wma`` over ``window`` (``ema`` and ``wma`` computed on first use), and
    ``upper`` / ``lower`` = ``sma`` +/- ``width`` times the rolling standard
    deviation of ``data`` over ``window``."""
    data = np.ascontiguousarray(indicator(bars, window, column))
    sma = average("sma", data, window)
    spread = pd.Series(data, copy=False).rolling(window, min_periods=window).std().to_numpy()
    scaled = width * spread
    del spread  # each temporary let go at once: 10^7 bars are 80 MB a column
    upper, lower = sma + scaled, sma - scaled
    del scaled
    # ema and wma on first use (RuleColumns.average): a band rule reads one average at most
    return RuleColumns("band", window, data, {"sma": sma}, upper, lower)


def macd_columns(bars: pd.DataFrame, fast: int = 12, slow: int = 26, signal: int = 9) -> RuleColumns:
    """The MACD rule's columns: ``data`` = EMA(close, fast) - EMA(close, slow) and
    ``averages['signal']`` = EMA(MACD with its warm-up NaN as 0, signal).  The
    window is the larger of ``fast`` and ``slow`` (the rule's warm-up)."""
    close = np.asarray(bars["close"], dtype=np.float64)
    macd = average("ema", close, fast) - average("ema", close, slow)
    signal_line = average("ema", np.where(np.isnan(macd), 0.0, macd), signal)
    return RuleColumns("macd", max(fast, slow), macd, {"signal": signal_line})


def threshold_frame(bars: pd.DataFrame, window: int, column: str | None = None) -> pd.DataFrame:
    """The frame ``entry_exit_threshold`` reads: ``processed_data`` = :func:`indicator`."""
    return pd.DataFrame({"processed_data": indicator(bars, window, column)})


def band_frame(bars: pd.DataFrame, window: int, width: float = 1.5, column: str | None = None) -> pd.DataFrame:
    """The frame ``entry_exit_band`` reads (:func:`band_columns` as ``data``, ``sma``,
    ``ema``, ``wma``, ``upper_band`` and ``lower_band``)."""
    cols = band_columns(bars, window, width, column)
    frame = pd.DataFrame({"data": cols.data})
    for kind in ("sma", "ema", "wma"):
        frame[kind] = cols.average(kind)
    frame["upper_band"] = cols.upper
    frame["lower_band"] = cols.lower
    return frame


def macd_frame(bars: pd.DataFrame, fast: int = 12, slow: int = 26, signal: int = 9) -> pd.DataFrame:
    """The frame ``entry_exit_macd`` reads: ``close``, ``MACD`` = EMA(close, fast) - EMA(close, slow),
    ``Signal`` = EMA(MACD with its warm-up NaN as 0, signal)."""
    cols = macd_columns(bars, fast, slow, signal)
    return pd.DataFrame(
        {"close": np.asarray(bars["close"], dtype=np.float64), "MACD": cols.data, "Signal": cols.averages["signal"]}
    )


def macd_slow(window: int) -> int:
    """The slow MACD window paired with a fast ``window`` in a scan (the 12/26 proportion)."""
    return int(round(window * 26 / 12))
