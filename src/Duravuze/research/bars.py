"""Bars in: read, check and normalise a researcher's bars; seeded sample bars; bars per year."""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path
from typing import Literal

import numpy as np
import pandas as pd

__all__ = ["BarsError", "bar_times", "bars_per_year", "load_bars", "read_table", "row_text", "sample_bars"]

_DAY_S = 86_400.0

_TIME_NAMES = ("datetime", "time", "timestamp", "date", "date_time", "start_time", "open_time", "time_utc", "ts")
_CLOSE_NAMES = ("close", "close_price", "adj_close", "adj close", "closeprice", "price", "last", "c")


class BarsError(ValueError):
    """Bars (or a result file) that cannot be used: the message names the file, column and first bad row."""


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


def read_table(source: str | os.PathLike[str]) -> pd.DataFrame:
    """A CSV (UTF-8) or Parquet file as a DataFrame; :class:`BarsError` naming the file if it cannot be read."""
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


def row_text(i: int, csv: bool) -> str:
    """How a message names row ``i``: with its line number in a CSV file (after the header)."""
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
        raise BarsError(f"{where}: column {col!r}: {row_text(i, csv)}: {values.iloc[i]!r} is not a time stamp")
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
        frame = read_table(source)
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
        raise BarsError(f"{where}: column {close_col!r}: {row_text(i, csv)}: close is missing")
    nonnum = np.isnan(prices)
    if nonnum.any():
        i = int(np.argmax(nonnum))
        raise BarsError(f"{where}: column {close_col!r}: {row_text(i, csv)}: {raw_close.iloc[i]!r} is not a number")
    bad = ~np.isfinite(prices) | (prices <= 0.0)
    if bad.any():
        i = int(np.argmax(bad))
        raise BarsError(
            f"{where}: column {close_col!r}: {row_text(i, csv)}: close {float(prices[i])!r} is not a finite positive price"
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
        raise BarsError(f"{where}: column {time_col!r}: {row_text(i, csv)}: {kind}: {times[i]}")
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


def bar_times(bars: pd.DataFrame) -> pd.DatetimeIndex:
    """The bars' time stamps in UTC: ``datetime``, or ``start_time`` (ms) where that column is absent."""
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
