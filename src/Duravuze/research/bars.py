"""Bars in: read, check and normalise a researcher's bars; seeded sample bars; bars per year."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import pandas as pd

from Duravuze.research.bars_csv import read_columns
from Duravuze.research.errors import BarsError, row_text
from Duravuze.research.times import TIME_FORMATS, parse_times

__all__ = [
    "TIME_FORMATS",
    "BarsError",
    "bar_times",
    "bars_per_year",
    "check_periods_per_year",
    "load_bars",
    "read_table",
    "row_text",
    "sample_bars",
]

_DAY_S = 86_400.0
_UTC_NS = pd.DatetimeTZDtype("ns", "UTC")

_TIME_NAMES = ("datetime", "time", "timestamp", "date", "date_time", "start_time", "open_time", "time_utc", "ts")
_CLOSE_NAMES = ("close", "close_price", "adj_close", "adj close", "closeprice", "price", "last", "c")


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


def _pick_column(
    frame: pd.DataFrame, given: str | None, names: Sequence[str], what: str, where: str
) -> tuple[str, str]:
    """The column for ``what`` and why it was taken (given, or found by name with the other candidates)."""
    by_lower: dict[str, str] = {}
    for col in frame.columns:
        by_lower.setdefault(str(col).strip().lower(), col)
    if given is not None:
        if given in frame.columns:
            return given, "given"
        if given.strip().lower() in by_lower:
            return by_lower[given.strip().lower()], "given"
        raise BarsError(f"{where}: no {what} column {given!r} (columns: {', '.join(map(str, frame.columns))})")
    found = [by_lower[name] for name in names if name in by_lower]
    if found:
        others = f"; also there: {', '.join(repr(str(c)) for c in found[1:])}" if len(found) > 1 else ""
        return found[0], f"found by name{others}"
    raise BarsError(
        f"{where}: no {what} column found (looked for {', '.join(names)}; columns: "
        f"{', '.join(map(str, frame.columns))}); name it with the {what} argument"
    )


def read_table(
    source: str | os.PathLike[str], columns: Sequence[str] | None = None, header_only: bool = False
) -> pd.DataFrame:
    """A CSV (UTF-8) or Parquet file as a DataFrame (only ``columns`` if given; no rows with
    ``header_only``); :class:`BarsError` naming the file if it cannot be read."""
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
            if header_only:
                import pyarrow.parquet as pq

                return pd.DataFrame(columns=pq.read_schema(path).names)
            return pd.read_parquet(path, columns=None if columns is None else list(columns))
        except Exception as exc:  # pyarrow raises many types
            raise BarsError(f"{where}: not a readable Parquet file ({type(exc).__name__}: {exc})") from None
    try:
        return pd.read_csv(
            path,
            encoding="utf-8",
            encoding_errors="strict",
            usecols=None if columns is None else list(columns),
            nrows=0 if header_only else None,
        )
    except UnicodeDecodeError as exc:
        raise BarsError(f"{where}: not UTF-8 text (byte 0x{exc.object[exc.start]:02x} at offset {exc.start})") from None
    except pd.errors.EmptyDataError:
        raise BarsError(f"{where}: the file is empty") from None
    except pd.errors.ParserError as exc:
        raise BarsError(f"{where}: not a readable CSV file ({str(exc).strip()})") from None


def _check_moves(prices: np.ndarray, max_move: float, where: str, col: str, csv: bool) -> np.ndarray:
    """The one-bar change of the prices as a fraction; :class:`BarsError` naming the row where it
    overflows or where the price moves by more than ``max_move`` times (up or down) in one bar."""
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        ratio = prices[1:] / prices[:-1]
    bad = ~np.isfinite(ratio) | (ratio == 0.0)
    if max_move != math.inf:
        bad |= (ratio > max_move) | (ratio < 1.0 / max_move)
    if bad.any():
        i = int(np.argmax(bad)) + 1
        raise BarsError(
            f"{where}: column {col!r}: {row_text(i, csv)}: close moves from {float(prices[i - 1])!r} to {float(prices[i])!r} in one "
            f"bar (x{ratio[i - 1]:.3g}), beyond the {max_move:g}x a bar may move; fix the data or allow it with --max-move"
        )
    del bad
    chg = np.zeros(len(prices))
    np.subtract(ratio, 1.0, out=chg[1:])
    return chg


_COUNT_NAMES = ("volume", "vol", "count", "trades", "qty", "quantity", "size", "amount", "turnover", "ticks")


def _check_price_name(where: str, col: str) -> None:
    """:class:`BarsError` for a close column named like a volume or a count."""
    name = col.strip().lower()
    if any(word == name or name.startswith(word + " ") or name.endswith(" " + word) for word in _COUNT_NAMES):
        raise BarsError(
            f"{where}: column {col!r} is named like a volume or count, not a price; name the close column "
            "with --close-col (or pass --force-close to use it anyway)"
        )


def _check_price_values(prices: np.ndarray, where: str, col: str) -> None:
    """:class:`BarsError` for a close column whose values move like a volume or a count."""
    if len(prices) > 2 and bool(np.all(prices == np.round(prices))):
        with np.errstate(divide="ignore", invalid="ignore"):
            moves = np.abs(np.diff(np.log(prices)))
        if float(np.median(moves)) > math.log(1.2):
            raise BarsError(
                f"{where}: column {col!r} holds whole numbers that move by more than 20 % on the median bar, "
                "like a volume or count, not a price; name the close column with --close-col (or pass "
                "--force-close to use it anyway)"
            )


def check_periods_per_year(value: float | None) -> float | None:
    """``value`` as a float if it is a usable number of bars per year (finite, positive), or None."""
    if value is None:
        return None
    out = float(value)
    if not (math.isfinite(out) and out > 0.0):
        raise ValueError(f"bars per year must be finite and positive, got {value!r}")
    return out


def load_bars(
    source: str | os.PathLike[str] | pd.DataFrame,
    time: str | None = None,
    close: str | None = None,
    time_format: str | None = None,
    max_move: float = 10.0,
    force_close: bool = False,
    extra: Sequence[str] | None = None,
) -> pd.DataFrame:
    """Read and check bars from a CSV or Parquet file or a DataFrame.

    The time column is ``time`` if given, else the first of ``datetime``,
    ``time``, ``timestamp``, ``date``, ``start_time``, ... (case-insensitive);
    the close column is ``close`` if given, else ``close``, ``close_price``,
    ``adj_close``, ``price``, ``last``, ...  Text time stamps are parsed (naive
    ones are read as UTC, others converted to UTC); dates written day/month
    or month/day take the order the data proves (a first number above 12 is a
    day), and stop with an error where both orders read.  Whole numbers
    ``YYYYMMDD`` are dates; other numbers are epoch seconds, milliseconds,
    microseconds or nanoseconds by magnitude, where every value falls in the
    same unit at a date after 1973; numbers too small for that (Excel serial
    days, bar counts) stop with an error.  ``time_format`` names the format
    instead: a ``strftime`` pattern such as ``%d/%m/%Y``, ``excel`` (serial
    days since 1899-12-30) or an epoch unit ``s``, ``ms``, ``us``, ``ns``.

    Checks, each a :class:`BarsError` (a ``ValueError``) naming the file, the
    column and the first offending row: time stamps parse and are strictly
    increasing (an equal one is a duplicate bar), close is numeric, finite and
    positive, no bar moves the price by more than ``max_move`` times up or
    down (``math.inf`` allows any move) and the one-bar change does not
    overflow, the dates lie between 1677-09-22 and 2262-04-11, and there are
    at least two bars.  The file is only read.

    A close column that does not look like a price (whole numbers that
    move by more than 20 % on the median bar, or a name such as ``volume``)
    is refused unless ``force_close``: a volume or count chosen by mistake.

    Returns a new frame with ``start_time`` (bar start, int64 ms since the
    epoch), ``datetime`` (UTC), ``close`` (float64) and ``price_chg`` (close to
    close change as a fraction, 0.0 on the first bar), followed by the other
    numeric columns of the source (only those named in ``extra`` if given: a
    file is then read for the time, close and those columns alone, which
    saves time and memory on large files: a CSV file whose chosen columns
    hold numbers and ISO 8601 or epoch times is converted by pyarrow, the
    other columns never parsed; see :mod:`~Duravuze.research.bars_csv`).  ``attrs['columns']`` says which time and
    close columns were used and why (given, or found by name, with the other
    candidates).
    """
    where = _describe(source)
    csv = False
    fast_times: pd.DatetimeIndex | None = None
    picked: tuple[tuple[str, str], tuple[str, str]] | None = None
    if isinstance(source, pd.DataFrame):
        frame = source
    elif isinstance(source, (str, os.PathLike)):
        csv = Path(source).suffix.lower() not in (".parquet", ".pq")
        if extra is None:
            frame = read_table(source)
        else:
            header = read_table(source, header_only=True)
            picked = (
                _pick_column(header, time, _TIME_NAMES, "time", where),
                _pick_column(header, close, _CLOSE_NAMES, "close", where),
            )
            wanted = [picked[0][0], picked[1][0]]
            absent = [c for c in extra if c not in header.columns]
            if absent:
                raise BarsError(f"{where}: no column {absent[0]!r} (columns: {', '.join(map(str, header.columns))})")
            chosen = list(dict.fromkeys([*wanted, *extra]))
            fast = (
                read_columns(source, [str(c) for c in header.columns], picked[0][0], chosen, stamps=time_format is None)
                if csv and picked[0][0] != picked[1][0]
                else None
            )
            if fast is not None:
                frame, fast_times = fast.frame, fast.times
            else:
                frame = read_table(source, chosen)
    else:
        raise TypeError(f"load_bars: expected a path or a DataFrame, got {type(source).__name__}")
    if (len(frame.columns) == 0 and fast_times is None) or len(frame) == 0:
        raise BarsError(f"{where}: no bars (the table is empty)")
    if picked is None:
        picked = (
            _pick_column(frame, time, _TIME_NAMES, "time", where),
            _pick_column(frame, close, _CLOSE_NAMES, "close", where),
        )
    (time_col, time_why), (close_col, close_why) = picked
    if not (max_move > 1.0):
        raise ValueError(f"max_move must be above 1, got {max_move!r}")
    stamps = frame[time_col] if fast_times is None else pd.Series(fast_times, copy=False)
    times = parse_times(stamps, where, str(time_col), csv, time_format)
    del stamps, fast_times

    raw_close = frame[close_col]
    # A file's columns are this call's own: used as they are rather than copied (10^7 bars are 80 MB
    # a column); a caller's frame is copied.
    own = not isinstance(source, pd.DataFrame)
    prices = pd.to_numeric(raw_close, errors="coerce").to_numpy(dtype=np.float64, copy=not own)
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
    del step
    if len(frame) < 2:
        raise BarsError(f"{where}: only one bar; at least two are needed")

    if not force_close:
        _check_price_name(where, str(close_col))
    price_chg = _check_moves(prices, float(max_move), where, str(close_col), csv)
    if not force_close:
        _check_price_values(prices, where, str(close_col))
    out = pd.DataFrame(
        {
            "start_time": ns // 1_000_000,
            "datetime": times,
            "close": prices,
            "price_chg": price_chg,
        },
        copy=not own,
    )
    for col in frame.columns if extra is None else [c for c in extra if c in frame.columns]:
        if col in (time_col, close_col) or str(col) in out.columns:
            continue
        if pd.api.types.is_numeric_dtype(frame[col].dtype) and not pd.api.types.is_bool_dtype(frame[col].dtype):
            out[str(col)] = frame[col].to_numpy()
    out.attrs["source"] = where
    out.attrs["columns"] = {"time": (str(time_col), time_why), "close": (str(close_col), close_why)}
    return out


def bar_times(bars: pd.DataFrame) -> pd.DatetimeIndex:
    """The bars' time stamps in UTC: ``datetime``, or ``start_time`` (ms) where that column is absent."""
    if "datetime" in bars.columns:
        column = bars["datetime"]
        if column.dtype == _UTC_NS:  # as load_bars gives them: the column itself, not a copy
            return pd.DatetimeIndex(column, copy=False)
        return pd.DatetimeIndex(pd.to_datetime(column, utc=True)).as_unit("ns")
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
