"""The research workflow: your own bars in, a ranked scan of every rule and one offline HTML report out.

::

    from Duravuze import research

    bars = research.load_bars("eurusd_1h.csv")           # or a Parquet file, or a DataFrame
    table = research.scan(bars, modes=["mr_0", "band:mr_sma", "macd"], windows=[24, 48, 96],
                          thresholds=[1.0, 1.5, 2.0], split=0.7)
    research.report(table, bars, "out/report.html")

The pieces, each usable on its own:

* :func:`load_bars` reads and checks bars (time strictly increasing, close finite and
  positive) and returns ``start_time`` (ms), ``datetime`` (UTC), ``close`` and
  ``price_chg``; :func:`sample_bars` makes seeded synthetic hourly bars.
* :func:`indicator`, :func:`threshold_frame`, :func:`band_frame` and :func:`macd_frame`
  build the columns each rule family of :mod:`Duravuze.signalbook` reads.
* :func:`backtest` turns positions into per-bar PnL in the native kernel
  ``Duravuze._engine`` with exactly the bookkeeping of ``diagram.process_file``
  (bit for bit), and writes strategy result files in the format that function reads.
* :func:`stats` gives the portfolio figures of ``diagram.plot_combined_equity``
  (same definitions) plus Sortino ratio, volatility, trades, turnover, time in
  market, hit rate, profit factor and worst bar.
* :func:`scan` runs a grid of modes x windows x thresholds through joblib with an
  in-sample / out-of-sample split, ranked by in-sample Sharpe ratio.
* :func:`report` and :func:`report_from_files` write one self-contained HTML page.
"""

from __future__ import annotations

import difflib
import math
import os
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

import numpy as np
import pandas as pd

from Duravuze import _engine, formula

__all__ = [
    "BAND_MODES",
    "BarsError",
    "DEFAULT_MODES",
    "FEE",
    "FIGURES",
    "THRESHOLD_MODES",
    "Run",
    "backtest",
    "band_frame",
    "bars_per_year",
    "indicator",
    "load_bars",
    "macd_frame",
    "parse_modes",
    "read_result_file",
    "report",
    "report_from_files",
    "sample_bars",
    "scan",
    "stats",
    "threshold_frame",
    "write_result_file",
]

FEE = 0.06 / 100
"""Fee per unit of position change, as the result-file processing charges it."""

HOUR_MS = 3_600_000
_DAY_S = 86_400.0

# The 84 threshold rules of signalbook.entry_exit_threshold and the 15 band
# rules of signalbook.entry_exit_band, in their dispatch order, as the rule
# tables hold them.
THRESHOLD_MODES: tuple[str, ...] = tuple(_engine.THRESHOLD_MODES)
BAND_MODES: tuple[str, ...] = tuple(_engine.BAND_MODES)

Family = Literal["threshold", "band", "macd"]

DEFAULT_MODES: tuple[str, ...] = (
    "mr",
    "mr_0",
    "momentum_0",
    "mr_sma",
    "cross-ema",
    "band:mr_sma",
    "band:momentum",
    "macd",
)
"""A handful of rules across the three families: the scan's default."""

DEFAULT_WINDOWS: tuple[int, ...] = (24, 48, 96, 168)
DEFAULT_THRESHOLDS: tuple[float, ...] = (0.5, 1.0, 1.5, 2.0)

# The raw figures of Duravuze._engine.figures, in order.
_RAW = (
    "bars", "mean", "std", "mdd", "trough", "recovery", "trades", "turnover_total", "in_market", "wins", "losses",
    "gross_profit", "gross_loss", "worst", "best", "downside_sq", "final_cumu",
)  # fmt: skip

FIGURES: tuple[str, ...] = (
    "sharpe", "annual_return", "max_drawdown", "recovery_days", "calmar", "sortino", "volatility", "trades",
    "turnover", "time_in_market", "hit_rate", "profit_factor", "worst_bar", "total_return",
)  # fmt: skip
"""The figures of :func:`stats`, in order (the scan table's columns, with ``oos_`` for out of sample)."""


class BarsError(ValueError):
    """Bars (or a result file) that cannot be used: the message names the file, column and first bad row."""


# ---------------------------------------------------------------------------
# Bars


def sample_bars(days: int = 2 * 365 + 30, seed: int = 2024, start: str = "2022-01-01") -> pd.DataFrame:
    """Deterministic hourly bars: a random walk plus a mean-reverting swing.

    The log price is the sum of a Gaussian random walk (0.3 % per hour) and an
    AR(1) component with a half-life of about a day, so that a mean-reversion
    rule on a price z-score has something to find.  Columns: ``start_time``
    (bar start, ms since the epoch, UTC), ``datetime`` (naive UTC time stamps),
    ``close`` and ``price_chg`` (the bar's close-to-close change as a fraction,
    0.0 on the first bar).
    """
    n = days * 24
    rng = np.random.default_rng(seed)
    walk = np.cumsum(rng.normal(0.0, 0.003, n))
    phi = 0.5 ** (1.0 / 24.0)
    shocks = rng.normal(0.0, 0.0035, n)
    swing = np.empty(n)
    level = 0.0
    for k in range(n):
        level = phi * level + shocks[k]
        swing[k] = level
    close = 20_000.0 * np.exp(walk + swing)
    times = pd.date_range(start, periods=n, freq="h")
    start_ms = (times - pd.Timestamp("1970-01-01")) // pd.Timedelta(milliseconds=1)
    price_chg = np.zeros(n)
    price_chg[1:] = close[1:] / close[:-1] - 1.0
    return pd.DataFrame(
        {
            "start_time": np.asarray(start_ms, dtype=np.int64),
            "datetime": times,
            "close": close,
            "price_chg": price_chg,
        }
    )


_TIME_NAMES = ("datetime", "time", "timestamp", "date", "date_time", "start_time", "open_time", "time_utc", "ts")
_CLOSE_NAMES = ("close", "close_price", "adj_close", "adj close", "closeprice", "price", "last", "c")


def _describe(source: object) -> str:
    return str(source) if isinstance(source, (str, os.PathLike)) else "DataFrame"


def _pick_column(frame: pd.DataFrame, given: str | None, names: Sequence[str], what: str, where: str) -> str:
    by_lower: dict[str, str] = {}
    for col in frame.columns:
        by_lower.setdefault(str(col).strip().lower(), col)
    if given is not None:
        if given in frame.columns:
            return given
        if given.strip().lower() in by_lower:
            return by_lower[given.strip().lower()]
        raise BarsError(f"{where}: no {what} column {given!r} (columns: {', '.join(map(str, frame.columns))})")
    for name in names:
        if name in by_lower:
            return by_lower[name]
    raise BarsError(
        f"{where}: no {what} column found (looked for {', '.join(names)}; columns: "
        f"{', '.join(map(str, frame.columns))}); name it with the {what} argument"
    )


def _read_table(source: str | os.PathLike[str]) -> pd.DataFrame:
    path = Path(source)
    where = str(source)
    if not path.exists():
        raise BarsError(f"{where}: no such file")
    if path.is_dir():
        raise BarsError(f"{where}: is a directory, not a file of bars")
    if path.stat().st_size == 0:
        raise BarsError(f"{where}: the file is empty")
    if path.suffix.lower() in (".parquet", ".pq"):
        try:
            return pd.read_parquet(path)
        except Exception as exc:  # pyarrow raises many types
            raise BarsError(f"{where}: not a readable Parquet file ({type(exc).__name__}: {exc})") from None
    try:
        return pd.read_csv(path, encoding="utf-8", encoding_errors="strict")
    except UnicodeDecodeError as exc:
        raise BarsError(f"{where}: not UTF-8 text (byte 0x{exc.object[exc.start]:02x} at offset {exc.start})") from None
    except pd.errors.EmptyDataError:
        raise BarsError(f"{where}: the file is empty") from None
    except pd.errors.ParserError as exc:
        raise BarsError(f"{where}: not a readable CSV file ({str(exc).strip()})") from None


def _row_text(i: int, csv: bool) -> str:
    return f"row {i} (line {i + 2})" if csv else f"row {i}"


def _parse_times(values: pd.Series, where: str, col: str, csv: bool) -> pd.DatetimeIndex:
    if pd.api.types.is_datetime64_any_dtype(values.dtype):
        parsed = pd.to_datetime(values, utc=True)
    elif pd.api.types.is_numeric_dtype(values.dtype) and not pd.api.types.is_bool_dtype(values.dtype):
        num = pd.to_numeric(values, errors="coerce").astype("float64")
        finite = num[np.isfinite(num)]
        big = float(np.abs(finite).max()) if len(finite) else 0.0
        unit: Literal["ns", "us", "ms", "s"] = (
            "ns" if big >= 1e17 else "us" if big >= 1e14 else "ms" if big >= 1e11 else "s"
        )
        parsed = pd.to_datetime(num.to_numpy(), unit=unit, utc=True, errors="coerce").to_series(index=values.index)
    else:
        text = values.astype("string")
        parsed = pd.to_datetime(text, utc=True, errors="coerce", format="mixed")
    bad = parsed.isna().to_numpy()
    if bad.any():
        i = int(np.argmax(bad))
        raise BarsError(f"{where}: column {col!r}: {_row_text(i, csv)}: {values.iloc[i]!r} is not a time stamp")
    return pd.DatetimeIndex(parsed).as_unit("ns")


def load_bars(
    source: str | os.PathLike[str] | pd.DataFrame, time: str | None = None, close: str | None = None
) -> pd.DataFrame:
    """Read and check bars from a CSV or Parquet file or a DataFrame.

    The time column is ``time`` if given, else the first of ``datetime``,
    ``time``, ``timestamp``, ``date``, ``start_time``, ... (case-insensitive);
    the close column is ``close`` if given, else ``close``, ``close_price``,
    ``adj_close``, ``price``, ``last``, ...  Text time stamps are parsed (naive
    ones are read as UTC, others converted to UTC); numbers are epoch seconds,
    milliseconds, microseconds or nanoseconds by magnitude.

    Checks, each a :class:`BarsError` (a ``ValueError``) naming the file, the
    column and the first offending row: time stamps parse and are strictly
    increasing (an equal one is a duplicate bar), close is numeric, finite and
    positive, and there are at least two bars.  The file is only read.

    Returns a new frame with ``start_time`` (bar start, int64 ms since the
    epoch), ``datetime`` (UTC), ``close`` (float64) and ``price_chg`` (close to
    close change as a fraction, 0.0 on the first bar), followed by the other
    numeric columns of the source.
    """
    where = _describe(source)
    csv = False
    if isinstance(source, pd.DataFrame):
        frame = source
    elif isinstance(source, (str, os.PathLike)):
        frame = _read_table(source)
        csv = Path(source).suffix.lower() not in (".parquet", ".pq")
    else:
        raise TypeError(f"load_bars: expected a path or a DataFrame, got {type(source).__name__}")
    if len(frame.columns) == 0 or len(frame) == 0:
        raise BarsError(f"{where}: no bars (the table is empty)")
    time_col = _pick_column(frame, time, _TIME_NAMES, "time", where)
    close_col = _pick_column(frame, close, _CLOSE_NAMES, "close", where)
    times = _parse_times(frame[time_col], where, str(time_col), csv)

    raw_close = frame[close_col]
    prices = pd.to_numeric(raw_close, errors="coerce").astype("float64").to_numpy()
    missing = raw_close.isna().to_numpy()
    if missing.any():
        i = int(np.argmax(missing))
        raise BarsError(f"{where}: column {close_col!r}: {_row_text(i, csv)}: close is missing")
    nonnum = np.isnan(prices)
    if nonnum.any():
        i = int(np.argmax(nonnum))
        raise BarsError(f"{where}: column {close_col!r}: {_row_text(i, csv)}: {raw_close.iloc[i]!r} is not a number")
    bad = ~np.isfinite(prices) | (prices <= 0.0)
    if bad.any():
        i = int(np.argmax(bad))
        raise BarsError(
            f"{where}: column {close_col!r}: {_row_text(i, csv)}: close {float(prices[i])!r} is not a finite positive price"
        )

    ns = times.asi8
    step = np.diff(ns)
    if (step <= 0).any():
        i = int(np.argmax(step <= 0)) + 1
        kind = (
            "duplicate bar (same time stamp as the row before)"
            if step[i - 1] == 0
            else "time goes backwards (rows not sorted by time)"
        )
        raise BarsError(f"{where}: column {time_col!r}: {_row_text(i, csv)}: {kind}: {times[i]}")
    if len(frame) < 2:
        raise BarsError(f"{where}: only one bar; at least two are needed")

    price_chg = np.zeros(len(prices))
    price_chg[1:] = prices[1:] / prices[:-1] - 1.0
    out = pd.DataFrame(
        {
            "start_time": ns // 1_000_000,
            "datetime": times,
            "close": prices,
            "price_chg": price_chg,
        }
    )
    for col in frame.columns:
        if col in (time_col, close_col) or str(col) in out.columns:
            continue
        if pd.api.types.is_numeric_dtype(frame[col].dtype) and not pd.api.types.is_bool_dtype(frame[col].dtype):
            out[str(col)] = frame[col].to_numpy()
    out.attrs["source"] = where
    return out


def _bar_times(bars: pd.DataFrame) -> pd.DatetimeIndex:
    if "datetime" in bars.columns:
        return pd.DatetimeIndex(pd.to_datetime(bars["datetime"], utc=True)).as_unit("ns")
    return pd.DatetimeIndex(pd.to_datetime(bars["start_time"], unit="ms", utc=True)).as_unit("ns")


def bars_per_year(times: pd.DatetimeIndex | pd.Series | np.ndarray) -> float:
    """Bars per year of a time axis, from its median spacing and calendar span.

    ``(bars - 1) / span`` with a 365-day year, rounded to a whole number; when
    that is within 1 % of what the median spacing gives without gaps (8,760
    for hourly bars around the clock), the latter is used exactly.  Hourly FX
    (closed at weekends) comes out near 6,200, equity hours near 1,640.
    """
    ns = pd.DatetimeIndex(pd.to_datetime(times, utc=True)).as_unit("ns").asi8
    if len(ns) < 2:
        raise ValueError("bars_per_year: at least two time stamps are needed")
    span_s = (ns[-1] - ns[0]) / 1e9
    median_s = float(np.median(np.diff(ns))) / 1e9
    if span_s <= 0 or median_s <= 0:
        raise ValueError("bars_per_year: time stamps must increase")
    gapless = 365 * _DAY_S / median_s
    observed = (len(ns) - 1) * 365 * _DAY_S / span_s
    if abs(observed - gapless) <= 0.01 * gapless:
        return float(round(gapless, 6))
    return float(round(observed))


# ---------------------------------------------------------------------------
# Indicator columns for the rule families


def indicator(bars: pd.DataFrame, window: int, column: str | None = None) -> np.ndarray:
    """The indicator the rules read: ``bars[column]`` if given, else the rolling
    z-score of the log close over ``window`` bars,
    ``(log(close) - mean_w) / std_w`` (sample standard deviation), NaN while the
    window fills."""
    if column is not None:
        if column not in bars.columns:
            raise ValueError(f"indicator: no column {column!r} in the bars")
        return np.asarray(bars[column], dtype=np.float64)
    log_close = pd.Series(np.log(np.asarray(bars["close"], dtype=np.float64)))
    roll = log_close.rolling(window, min_periods=window)
    return ((log_close - roll.mean()) / roll.std()).to_numpy()


def threshold_frame(bars: pd.DataFrame, window: int, column: str | None = None) -> pd.DataFrame:
    """The frame ``entry_exit_threshold`` reads: ``processed_data`` = :func:`indicator`."""
    return pd.DataFrame({"processed_data": indicator(bars, window, column)})


def band_frame(bars: pd.DataFrame, window: int, width: float = 1.5, column: str | None = None) -> pd.DataFrame:
    """The frame ``entry_exit_band`` reads.

    ``data`` = :func:`indicator`; ``sma``, ``ema``, ``wma`` = the ``formula``
    averages of ``data`` over ``window``; ``upper_band`` / ``lower_band`` =
    ``sma`` +/- ``width`` times the rolling standard deviation of ``data``
    over ``window``.
    """
    data = pd.Series(indicator(bars, window, column))
    frame = pd.DataFrame({"data": data})
    frame["sma"] = formula.rolling_mean(data, window)
    frame["ema"] = formula.rolling_ema(data, window)
    frame["wma"] = formula.rolling_wma(data, window)
    spread = data.rolling(window, min_periods=window).std()
    frame["upper_band"] = frame["sma"] + width * spread
    frame["lower_band"] = frame["sma"] - width * spread
    return frame


def macd_frame(bars: pd.DataFrame, fast: int = 12, slow: int = 26, signal: int = 9) -> pd.DataFrame:
    """The frame ``entry_exit_macd`` reads: ``MACD`` = EMA(close, fast) - EMA(close, slow),
    ``Signal`` = EMA(MACD with its warm-up NaN as 0, signal)."""
    close = pd.Series(np.asarray(bars["close"], dtype=np.float64))
    frame = pd.DataFrame({"close": close})
    frame["MACD"] = formula.rolling_ema(close, fast) - formula.rolling_ema(close, slow)
    frame["Signal"] = formula.rolling_ema(frame["MACD"].fillna(0.0), signal)
    return frame


def macd_slow(window: int) -> int:
    """The slow MACD window paired with a fast ``window`` in a scan (the 12/26 proportion)."""
    return int(round(window * 26 / 12))


# ---------------------------------------------------------------------------
# Positions: the one seam between the scan and the rule evaluator


def _positions(family: str, mode: str, frame: pd.DataFrame, window: int, threshold: float, slow: int = 0) -> np.ndarray:
    """Positions of one run as int8 (-1, 0, 1), the warm-up (0.0 or NaN) as flat.

    Everything the scan does to make positions goes through here: the rule
    tables and evaluator of ``signalbook``, run natively into an int8 array
    (``signalbook``'s list for the same frame, warm-up as flat).  A threshold
    rule on an average computes it with ``Duravuze.formula`` as
    ``entry_exit_threshold`` does, once per frame: it is kept in the frame's
    ``processed_<average>`` column.
    """
    if family == "threshold":
        data = frame["processed_data"].to_numpy()
        average = _engine.mode_average("threshold", mode)
        avg = None
        if average is not None:
            function, column = _engine.AVERAGES[average]
            if column not in frame.columns:
                frame[column] = getattr(formula, function)(frame["processed_data"], window)
            avg = frame[column].to_numpy()
        return _engine.positions("threshold", mode, data, avg, None, None, threshold, window)
    if family == "band":
        return _engine.positions(
            "band",
            mode,
            frame["data"].to_numpy(),
            _band_average(frame, mode),
            frame["upper_band"].to_numpy(),
            frame["lower_band"].to_numpy(),
            0.0,
            window,
        )
    if family == "macd":
        return _engine.positions(
            "macd",
            "macd",
            frame["MACD"].to_numpy(),
            frame["Signal"].to_numpy(),
            None,
            None,
            0.0,
            window if window > slow else slow,
        )
    raise ValueError(f"unknown rule family {family!r}")


def _band_average(frame: pd.DataFrame, mode: str) -> np.ndarray | None:
    average = _engine.mode_average("band", mode)
    return None if average is None else frame[average].to_numpy()


# ---------------------------------------------------------------------------
# Backtest and result files


def _as_positions(positions: Sequence[float] | np.ndarray, n: int) -> np.ndarray:
    if isinstance(positions, list):
        try:
            arr = _engine.positions_from_list(positions)
        except ValueError:
            arr = np.asarray(positions, dtype=np.float64)
    else:
        arr = np.asarray(positions)
        if arr.dtype != np.int8:
            arr = np.asarray(arr, dtype=np.float64)
    if arr.ndim != 1 or len(arr) != n:
        raise ValueError(f"positions: expected {n} entries (one per bar), got {arr.shape}")
    return arr


def _window_slice(bars: pd.DataFrame, start: object = None, end: object = None) -> slice:
    """Rows with ``start_time`` in [start, end), as process_file selects them."""
    ms = np.asarray(bars["start_time"])
    lo, hi = 0, len(ms)
    if start is not None:
        start_ms = int(_timestamp(start) * 1000)
        lo = int(np.searchsorted(ms, start_ms, side="left"))
    if end is not None:
        end_ms = int(_timestamp(end) * 1000)
        hi = max(lo, int(np.searchsorted(ms, end_ms, side="left")))
    return slice(lo, hi)


def _timestamp(t: object) -> float:
    if isinstance(t, str):
        t = pd.Timestamp(t, tz="UTC") if pd.Timestamp(t).tzinfo is None else pd.Timestamp(t)
    stamp = getattr(t, "timestamp", None)
    if stamp is None:
        raise TypeError(f"expected a time with a timestamp() method, got {type(t).__name__}")
    return float(stamp())


def result_frame(bars: pd.DataFrame, positions: Sequence[float] | np.ndarray) -> pd.DataFrame:
    """The strategy result file as a frame: ``start_time`` (ms), ``pos`` (NaN as 0.0),
    ``price_chg``, ``datetime`` (text ``YYYY-MM-DD HH:MM:SS``, UTC) and ``close``."""
    pos = _as_positions(positions, len(bars)).astype(np.float64)
    times = _bar_times(bars)
    return pd.DataFrame(
        {
            "start_time": np.asarray(bars["start_time"], dtype=np.int64),
            "pos": pos,
            "price_chg": np.asarray(bars["price_chg"], dtype=np.float64),
            "datetime": times.strftime("%Y-%m-%d %H:%M:%S"),
            "close": np.asarray(bars["close"], dtype=np.float64),
        }
    )


def write_result_file(
    path: str | os.PathLike[str], bars: pd.DataFrame, positions: Sequence[float] | np.ndarray
) -> Path:
    """Write a strategy result file that ``diagram.process_file`` reads (see :func:`result_frame`)."""
    out = Path(path)
    frame = result_frame(bars, positions)
    # repr-exact floats, so that process_file reads back the very same doubles
    frame.to_csv(out, index=False, float_format=None)
    return out


def read_result_file(path: str | os.PathLike[str]) -> pd.DataFrame:
    """Read a strategy result file into bars-with-positions: ``start_time``, ``datetime`` (UTC,
    from ``start_time``), ``close``, ``price_chg``, ``pos``.  Raises :class:`BarsError` naming
    the file for a missing column, an empty or unreadable file."""
    where = str(path)
    frame = _read_table(path)
    need = ["start_time", "pos", "price_chg", "close"]
    missing = [c for c in need if c not in frame.columns]
    if missing:
        raise BarsError(f"{where}: not a strategy result file (missing column {', '.join(missing)})")
    if len(frame) < 2:
        raise BarsError(f"{where}: fewer than two rows")
    for col in need:
        values = pd.to_numeric(frame[col], errors="coerce")
        bad = values.isna().to_numpy() & (col != "pos")
        if bad.any():
            i = int(np.argmax(bad))
            raise BarsError(f"{where}: column {col!r}: row {i} (line {i + 2}): {frame[col].iloc[i]!r} is not a number")
    ms = frame["start_time"].to_numpy(dtype=np.int64)
    if (np.diff(ms) <= 0).any():
        i = int(np.argmax(np.diff(ms) <= 0)) + 1
        raise BarsError(f"{where}: column 'start_time': row {i} (line {i + 2}): not after the row before")
    return pd.DataFrame(
        {
            "start_time": ms,
            "datetime": pd.to_datetime(ms, unit="ms", utc=True),
            "close": frame["close"].to_numpy(dtype=np.float64),
            "price_chg": frame["price_chg"].to_numpy(dtype=np.float64),
            "pos": frame["pos"].to_numpy(dtype=np.float64),
        }
    )


def backtest(
    bars: pd.DataFrame,
    positions: Sequence[float] | np.ndarray,
    leverage: float = 1.0,
    start: object = None,
    end: object = None,
    path: str | os.PathLike[str] | None = None,
) -> pd.DataFrame:
    """Per-bar PnL of a position series, in the native kernel.

    ``positions`` is a list as the signal functions return it or an array
    (float64 or int8), one entry per bar; NaN (the warm-up of the band and
    MACD rules) counts as flat.  The bookkeeping is that of
    ``diagram.process_file``, bit for bit: positions are scaled by
    ``leverage``, each bar earns ``price_chg`` times the previous bar's
    position, every unit of position change pays 0.06 %, and the first bar of
    the window earns 0.  ``start`` (included) and ``end`` (excluded) select
    bars by ``start_time`` as that function does.

    With ``path``, the whole series is also written as a strategy result file
    (unleveraged ``pos``; see :func:`write_result_file`).

    Returns ``datetime``, ``close``, ``pos`` (leveraged), ``pnl`` and ``cumu``
    for the bars of the window.
    """
    pos = _as_positions(positions, len(bars))
    if path is not None:
        write_result_file(path, bars, pos)
    window = _window_slice(bars, start, end)
    sub_pos = np.ascontiguousarray(pos[window])
    chg = np.ascontiguousarray(np.asarray(bars["price_chg"], dtype=np.float64)[window])
    pnl, cumu = _engine.backtest(sub_pos, chg, float(leverage))
    lev = np.nan_to_num(sub_pos.astype(np.float64), nan=0.0) * leverage
    return pd.DataFrame(
        {
            "datetime": _bar_times(bars)[window],
            "close": np.asarray(bars["close"], dtype=np.float64)[window],
            "pos": lev,
            "pnl": pnl,
            "cumu": cumu,
        }
    )


# ---------------------------------------------------------------------------
# Statistics


def _figures(raw: Sequence[Any], periods: float, times: pd.DatetimeIndex | None = None) -> dict[str, Any]:
    r = dict(zip(_RAW, raw))
    n = int(r["bars"])
    mean, std, mdd = float(r["mean"]), float(r["std"]), float(r["mdd"])
    root = float(np.sqrt(periods))
    sharpe: float = mean / std * root if std != 0 else 0.0
    # mean * 365 * (bars a day): for hourly bars exactly the report's mean * 365 * 24
    annual = mean * 365 * (periods / 365)
    recovery_days: float | None = None
    if r["recovery"] >= 0:
        if times is not None:
            recovery_days = (times[int(r["recovery"])] - times[int(r["trough"])]).total_seconds() / 86400
        else:
            recovery_days = (int(r["recovery"]) - int(r["trough"])) / (periods / 365)
    downside = math.sqrt(r["downside_sq"] / n) if n else math.nan
    decided = int(r["wins"]) + int(r["losses"])
    gp, gl = float(r["gross_profit"]), float(r["gross_loss"])
    return {
        "sharpe": sharpe,
        "annual_return": annual,
        "max_drawdown": mdd,
        "recovery_days": recovery_days,
        "calmar": annual / abs(mdd) if mdd != 0 else math.inf,
        "sortino": mean / downside * root if downside != 0 else 0.0,
        "volatility": std * root,
        "trades": int(r["trades"]),
        "turnover": float(r["turnover_total"]) / n * periods if n else math.nan,
        "time_in_market": int(r["in_market"]) / n if n else math.nan,
        "hit_rate": int(r["wins"]) / decided if decided else math.nan,
        "profit_factor": gp / gl if gl > 0 else (math.inf if gp > 0 else math.nan),
        "worst_bar": float(r["worst"]),
        "total_return": float(r["final_cumu"]),
    }


def stats(
    bars: pd.DataFrame,
    positions: Sequence[float] | np.ndarray,
    leverage: float = 1.0,
    start: object = None,
    end: object = None,
    periods_per_year: float | None = None,
) -> dict[str, Any]:
    """Figures of one run over the window [start, end) of the bars.

    The PnL is :func:`backtest`'s.  With ``n`` bars per year (inferred by
    :func:`bars_per_year` unless ``periods_per_year`` is given):

    * ``sharpe`` = mean / std * sqrt(n) (std with one degree of freedom; 0 if std is 0);
    * ``annual_return`` = mean * 365 * (n / 365), i.e. mean * n;
    * ``max_drawdown`` = min(cumu - running max of cumu) (0 or negative);
    * ``recovery_days``: from the deepest point to the first bar back at the peak
      before it, in days of the time stamps (``None`` if never recovered);
    * ``calmar`` = annual_return / |max_drawdown| (inf if no drawdown);

    the report's five figures, equal to what ``diagram.plot_combined_equity``
    prints for a one-strategy portfolio at n = 8,760; and

    * ``sortino`` = mean / sqrt(sum(min(pnl, 0)^2) / bars) * sqrt(n) (0 if no losing bar);
    * ``volatility`` = std * sqrt(n);
    * ``trades``: bars at which the position changes; ``turnover``: units of
      position traded per year; ``time_in_market``: share of bars with a position;
    * ``hit_rate``: winning bars / bars with non-zero PnL; ``profit_factor``:
      gross profit / gross loss; ``worst_bar``: the lowest bar PnL;
      ``total_return``: the final cumulative PnL.

    Also ``bars``, ``periods_per_year``, ``start`` and ``end`` (first and last bar).
    """
    pos = _as_positions(positions, len(bars))
    window = _window_slice(bars, start, end)
    times = _bar_times(bars)[window]
    if len(times) == 0:
        raise ValueError("stats: no bars in the window")
    periods = float(periods_per_year) if periods_per_year is not None else bars_per_year(times)
    chg = np.asarray(bars["price_chg"], dtype=np.float64)
    raw = _engine.figures(pos, chg, float(leverage), window.start, window.stop)
    out: dict[str, Any] = {"bars": len(times), "periods_per_year": periods, "start": times[0], "end": times[-1]}
    out.update(_figures(raw, periods, times))
    return out


# ---------------------------------------------------------------------------
# Scan


@dataclass(frozen=True)
class Run:
    """One run of a scan: a rule family, its mode and parameters."""

    family: str
    mode: str
    window: int
    threshold: float = math.nan
    slow: int = 0

    @property
    def name(self) -> str:
        """A file-name friendly label, e.g. ``mr_0_w48_t1.5``, ``band-mr_sma_w48``, ``macd_w24-52``."""
        if self.family == "macd":
            return f"macd_w{self.window}-{self.slow}"
        safe = self.mode.replace("(", "").replace(")", "")
        if self.family == "band":
            return f"band-{safe}_w{self.window}"
        return f"{safe}_w{self.window}_t{self.threshold:g}"


def parse_modes(modes: Iterable[str]) -> list[tuple[str, str]]:
    """``(family, mode)`` pairs from mode names, checked before any work.

    A plain name is a threshold rule (``mr_0``), ``band:NAME`` a band rule and
    ``macd`` the MACD rule; ``all`` stands for every rule, ``threshold:all``
    and ``band:all`` for every rule of one family.  An unknown name raises
    ``ValueError`` naming the closest valid names.
    """
    out: list[tuple[str, str]] = []
    valid = list(THRESHOLD_MODES) + [f"band:{m}" for m in BAND_MODES] + ["macd", "all", "threshold:all", "band:all"]
    for raw in modes:
        name = str(raw).strip()
        if name == "all":
            out += [("threshold", m) for m in THRESHOLD_MODES] + [("band", m) for m in BAND_MODES] + [("macd", "macd")]
        elif name == "threshold:all":
            out += [("threshold", m) for m in THRESHOLD_MODES]
        elif name == "band:all":
            out += [("band", m) for m in BAND_MODES]
        elif name == "macd":
            out.append(("macd", "macd"))
        elif name.startswith("band:") and name[5:] in BAND_MODES:
            out.append(("band", name[5:]))
        elif name.startswith("threshold:") and name[10:] in THRESHOLD_MODES:
            out.append(("threshold", name[10:]))
        elif name in THRESHOLD_MODES:
            out.append(("threshold", name))
        else:
            close = difflib.get_close_matches(name, valid, n=3, cutoff=0.5)
            hint = f"; did you mean {', '.join(close)}?" if close else ""
            raise ValueError(
                f"unknown mode {name!r}{hint} (threshold rules by name, band rules as band:NAME, macd, or all)"
            )
    seen: set[tuple[str, str]] = set()
    unique = [p for p in out if not (p in seen or seen.add(p))]  # type: ignore[func-returns-value]
    if not unique:
        raise ValueError("no modes given")
    return unique


def _grid(pairs: Sequence[tuple[str, str]], windows: Sequence[int], thresholds: Sequence[float]) -> list[Run]:
    runs: list[Run] = []
    for family, mode in pairs:
        for w in windows:
            if family == "threshold":
                runs += [Run(family, mode, w, float(t)) for t in thresholds]
            elif family == "band":
                runs.append(Run(family, mode, w))
            else:
                runs.append(Run(family, mode, w, slow=macd_slow(w)))
    return runs


@dataclass
class _Task:
    family: str
    window: int
    runs: list[Run] = field(default_factory=list)


def _frame_for(
    family: str, bars: pd.DataFrame, window: int, slow: int, band_width: float, column: str | None
) -> pd.DataFrame:
    if family == "threshold":
        return threshold_frame(bars, window, column)
    if family == "band":
        return band_frame(bars, window, band_width, column)
    return macd_frame(bars, window, slow)


def _scan_task(
    bars: pd.DataFrame, task: _Task, split_at: int, leverage: float, band_width: float, column: str | None
) -> list[tuple[Any, ...]]:
    """Runs of one family and window: the indicator is built once for all of them."""
    chg = np.ascontiguousarray(bars["price_chg"].to_numpy(dtype=np.float64))
    n = len(chg)
    out: list[tuple[Any, ...]] = []
    frames: dict[int, pd.DataFrame] = {}
    for run in task.runs:
        frame = frames.get(run.slow)
        if frame is None:
            frame = frames[run.slow] = _frame_for(run.family, bars, run.window, run.slow, band_width, column)
        pos = _positions(run.family, run.mode, frame, run.window, run.threshold, run.slow)
        is_raw = _engine.figures(pos, chg, leverage, 0, split_at)
        oos_raw = _engine.figures(pos, chg, leverage, split_at, n) if split_at < n else None
        out.append((is_raw, oos_raw))
    return out


def _tasks(runs: Sequence[Run], chunk: int) -> list[_Task]:
    tasks: list[_Task] = []
    groups: dict[tuple[str, int], list[Run]] = {}
    for run in runs:
        groups.setdefault((run.family, run.window), []).append(run)
    for (family, window), members in groups.items():
        for k in range(0, len(members), chunk):
            tasks.append(_Task(family, window, members[k : k + chunk]))
    return tasks


def _progress_wanted(progress: bool | None) -> bool:
    if progress is not None:
        return progress
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def scan(
    bars: pd.DataFrame,
    modes: Iterable[str] = DEFAULT_MODES,
    windows: Sequence[int] = DEFAULT_WINDOWS,
    thresholds: Sequence[float] = DEFAULT_THRESHOLDS,
    split: float = 0.7,
    periods_per_year: float | None = None,
    leverage: float = 1.0,
    band_width: float = 1.5,
    column: str | None = None,
    n_jobs: int | None = -1,
    backend: str | None = None,
    progress: bool | None = None,
) -> pd.DataFrame:
    """Every run of a grid, figures in and out of sample, ranked by in-sample Sharpe ratio.

    The grid: each threshold mode x ``windows`` x ``thresholds``; each band
    mode (``band:NAME``) x ``windows`` (bands of :func:`band_frame` with
    ``band_width``); ``macd`` x ``windows`` as fast windows, paired with the
    slow window :func:`macd_slow` (signal 9).  The indicator of a window is
    :func:`indicator` (a z-score of the log close over the window, or
    ``bars[column]``).  Modes are checked first (:func:`parse_modes`), then
    windows (at least 2 and shorter than the in-sample part) and thresholds.

    The first ``split`` share of the bars is in sample, the rest out of
    sample (``split=1.0``: no out-of-sample part, its columns are NaN).
    Positions are computed on the whole series (the rules only look back);
    each part is then backtested on its own as ``process_file`` would over
    that window.  Figures are those of :func:`stats` (``oos_`` in front for
    out of sample), with ``bars_per_year`` inferred unless
    ``periods_per_year`` is given.

    Runs go through ``joblib.Parallel``: ``n_jobs=-1`` uses every core with
    joblib's active backend (loky processes unless a
    ``joblib.parallel_config`` says otherwise, e.g. ``backend="dask"``);
    ``n_jobs=1`` is a plain loop here.  The result does not depend on the
    backend.  A tqdm progress bar is shown when stderr is a terminal (or
    ``progress=True``); ``progress=False`` silences it.

    Returns one row per run: ``rank``, ``family``, ``mode``, ``window``,
    ``slow_window``, ``threshold``, the figures, the ``oos_`` figures and
    ``name``; ranked by ``sharpe`` (ties keep grid order).
    """
    pairs, windows, thresholds, split_at = _validate_scan(bars, modes, windows, thresholds, split, column)
    n = len(bars)
    times = _bar_times(bars)
    periods = float(periods_per_year) if periods_per_year is not None else bars_per_year(times)
    oos_periods = periods

    runs = _grid(pairs, windows, thresholds)
    core = bars[["start_time", "close", "price_chg"] + ([column] if column else [])].copy()
    chunk = max(1, min(len(thresholds) * 12, 96))
    tasks = _tasks(runs, chunk)
    results = _run_tasks(
        core, tasks, split_at, float(leverage), float(band_width), column, n_jobs, backend, progress, len(runs)
    )

    order = {id(run): i for i, run in enumerate(runs)}
    rows: list[dict[str, Any]] = []
    is_times, oos_times = times[:split_at], times[split_at:]
    for task, task_results in zip(tasks, results):
        for run, (is_raw, oos_raw) in zip(task.runs, task_results):
            row: dict[str, Any] = {
                "family": run.family,
                "mode": run.mode,
                "window": run.window,
                "slow_window": run.slow if run.family == "macd" else np.nan,
                "threshold": run.threshold,
            }
            row.update(_figures(is_raw, periods, is_times))
            if oos_raw is not None:
                row.update({f"oos_{k}": v for k, v in _figures(oos_raw, oos_periods, oos_times).items()})
            else:
                row.update({f"oos_{k}": np.nan for k in FIGURES})
            row["name"] = run.name
            row["_grid"] = order[id(run)]
            rows.append(row)
    table = pd.DataFrame(rows)
    table = table.sort_values(["sharpe", "_grid"], ascending=[False, True], kind="mergesort").drop(columns="_grid")
    table = table.reset_index(drop=True)
    table.insert(0, "rank", np.arange(1, len(table) + 1))
    table.attrs.update(
        {
            "bars": n,
            "split_at": split_at,
            "split": float(split),
            "periods_per_year": periods,
            "leverage": float(leverage),
            "band_width": float(band_width),
            "column": column,
            "start": str(times[0]),
            "end": str(times[-1]),
            "oos_start": str(times[split_at]) if split_at < n else None,
        }
    )
    return table


def _validate_scan(
    bars: pd.DataFrame,
    modes: Iterable[str],
    windows: Sequence[int],
    thresholds: Sequence[float],
    split: float,
    column: str | None,
) -> tuple[list[tuple[str, str]], list[int], list[float], int]:
    """Check a scan's arguments before any work: (mode pairs, windows, thresholds, first out-of-sample bar)."""
    pairs = parse_modes(modes)
    windows = [_check_window(w) for w in windows]
    if not windows:
        raise ValueError("no windows given")
    thresholds = [_check_threshold(t) for t in thresholds]
    if any(f == "threshold" for f, _ in pairs) and not thresholds:
        raise ValueError("no thresholds given")
    if not (isinstance(split, (int, float)) and 0.0 < float(split) <= 1.0):
        raise ValueError(f"split must be in (0, 1], got {split!r}")
    n = len(bars)
    split_at = n if float(split) >= 1.0 else int(n * float(split))
    if split_at < 2 or max(windows) >= split_at:
        raise ValueError(
            f"window {max(windows)} is not shorter than the {split_at} in-sample bars "
            f"(of {n}); use shorter windows or more data"
        )
    if any(f == "macd" for f, _ in pairs) and macd_slow(max(windows)) >= split_at:
        raise ValueError(
            f"MACD slow window {macd_slow(max(windows))} (of window {max(windows)}) is not shorter than the "
            f"{split_at} in-sample bars (of {n}); use shorter windows or more data"
        )
    if column is not None and column not in bars.columns:
        raise ValueError(f"no column {column!r} in the bars")
    return pairs, windows, thresholds, split_at


def _check_window(w: object) -> int:
    try:
        value: int = int(w)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        raise ValueError(f"window {w!r} is not a whole number") from None
    if value != w or value < 2:
        raise ValueError(f"window {w!r} must be a whole number of at least 2 bars")
    return value


def _check_threshold(t: object) -> float:
    try:
        value = float(t)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError(f"threshold {t!r} is not a number") from None
    if not math.isfinite(value):
        raise ValueError(f"threshold {t!r} is not finite")
    return value


def _run_tasks(
    core: pd.DataFrame,
    tasks: list[_Task],
    split_at: int,
    leverage: float,
    band_width: float,
    column: str | None,
    n_jobs: int | None,
    backend: str | None,
    progress: bool | None,
    total: int,
) -> list[list[tuple[Any, ...]]]:
    from tqdm.auto import tqdm

    bar = tqdm(total=total, unit="run", desc="scan", disable=not _progress_wanted(progress), leave=False)
    try:
        if n_jobs == 1 and backend is None:
            out = []
            for task in tasks:
                out.append(_scan_task(core, task, split_at, leverage, band_width, column))
                bar.update(len(task.runs))
            return out
        from joblib import Parallel, delayed

        parallel = Parallel(n_jobs=n_jobs, backend=backend, return_as="generator")
        gen: Iterator[list[tuple[Any, ...]]] = parallel(
            delayed(_scan_task)(core, task, split_at, leverage, band_width, column) for task in tasks
        )
        out = []
        for task, result in zip(tasks, gen):
            out.append(result)
            bar.update(len(task.runs))
        return out
    finally:
        bar.close()


def run_positions(bars: pd.DataFrame, run: Run, band_width: float = 1.5, column: str | None = None) -> np.ndarray:
    """The int8 positions of one scan run over all the bars."""
    frame = _frame_for(run.family, bars, run.window, run.slow, band_width, column)
    return _positions(run.family, run.mode, frame, run.window, run.threshold, run.slow)


def run_of(row: Any) -> Run:
    """The :class:`Run` of a row of a scan table (a Series or a named tuple)."""
    get = row.__getitem__ if isinstance(row, (pd.Series, dict)) else lambda k: getattr(row, k)
    family = str(get("family"))
    return Run(
        family,
        str(get("mode")),
        int(get("window")),
        float(get("threshold")) if family == "threshold" else math.nan,
        int(get("slow_window")) if family == "macd" else 0,
    )


# ---------------------------------------------------------------------------
# Report

from Duravuze._report import report, report_from_files  # noqa: E402  (the report builds on the above)
