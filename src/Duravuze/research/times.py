"""Time stamps of bars: read from text, numbers or dates, only where the values leave no doubt.

Text dates written day/month or month/day take the order the data proves;
whole numbers ``YYYYMMDD`` are dates; other numbers are epoch time stamps in
the unit their magnitude decides, where every value falls in the same unit
at a date after 1973.  Everything else stops with a one-line error that
suggests ``--time-format``.
"""

from __future__ import annotations

import re
from typing import Literal

import numpy as np
import pandas as pd

from Duravuze.research.errors import BarsError, row_text

__all__ = ["TIME_FORMATS", "parse_times"]

_FIRST_DATE = pd.Timestamp("1677-09-22", tz="UTC")
_LAST_DATE = pd.Timestamp("2262-04-11", tz="UTC")
_EPOCH_UNITS: tuple[tuple[float, Literal["ns", "us", "ms", "s"]], ...] = (
    (1e17, "ns"),
    (1e14, "us"),
    (1e11, "ms"),
    (1e8, "s"),
)
_DAY_MONTH = re.compile(r"^\s*(\d{1,2})[/.-](\d{1,2})[/.-](\d{2,4})\b")
TIME_FORMATS = ("excel", "s", "ms", "us", "ns")
"""The named time formats of :func:`load_bars` besides strftime patterns: Excel serial days and epoch units."""


def _epoch_unit(magnitude: float) -> Literal["ns", "us", "ms", "s"] | None:
    return next((unit for floor, unit in _EPOCH_UNITS if magnitude >= floor), None)


def _parse_numbers(values: pd.Series, where: str, col: str) -> pd.Series:
    num = pd.to_numeric(values, errors="coerce").astype("float64")
    finite = num[np.isfinite(num)].to_numpy()
    if len(finite) == 0:
        return pd.Series(pd.NaT, index=values.index, dtype="datetime64[ns, UTC]")
    whole = bool(np.all(finite == np.round(finite)))
    if whole and finite.min() >= 10_000_101 and finite.max() <= 99_991_231:
        text = pd.Series(finite.astype(np.int64).astype(str))
        days = pd.to_datetime(text, format="%Y%m%d", utc=True, errors="coerce")
        if days.notna().all():  # every value is a calendar date written as YYYYMMDD
            out = pd.Series(pd.NaT, index=values.index, dtype=days.dtype)
            out[np.isfinite(num.to_numpy())] = days.to_numpy()
            return out
    low, high = _epoch_unit(float(np.abs(finite).min())), _epoch_unit(float(np.abs(finite).max()))
    if low is None or high is None:
        example = finite[np.argmin(np.abs(finite))]
        looks = (
            "look like Excel serial dates"
            if 1 <= example < 2_958_466
            else "are too small for epoch time stamps of a date after 1973"
        )
        raise BarsError(
            f"{where}: column {col!r}: numbers such as {example:g} {looks}; "
            f"name the format with --time-format (excel, s, ms, us, ns or a pattern such as %Y%m%d)"
        )
    if low != high:
        raise BarsError(
            f"{where}: column {col!r}: the numbers mix epoch units ({low} and {high} by magnitude); "
            f"name the unit with --time-format"
        )
    return pd.to_datetime(num.to_numpy(), unit=high, utc=True, errors="coerce").to_series(index=values.index)


def _parse_text(values: pd.Series, where: str, col: str) -> pd.Series:
    text = values.astype("string")
    found = text.dropna().str.extract(_DAY_MONTH)
    if len(found) and found.notna().all().all():
        first, second = found[0].astype(int), found[1].astype(int)
        if first.max() > 12 and second.max() <= 12:
            return pd.to_datetime(text, utc=True, errors="coerce", format="mixed", dayfirst=True)
        if first.max() <= 12 and second.max() <= 12:
            example = str(text.dropna().iloc[0]).strip()
            raise BarsError(
                f"{where}: column {col!r}: dates such as {example!r} read both as day/month and as month/day; "
                f"name the order with --time-format (for example %d/%m/%Y or %m/%d/%Y)"
            )
    return pd.to_datetime(text, utc=True, errors="coerce", format="mixed")


def _parse_with_format(values: pd.Series, fmt: str, where: str, col: str) -> pd.Series:
    if fmt == "excel":
        num = pd.to_numeric(values, errors="coerce").astype("float64")
        return (pd.Timestamp("1899-12-30", tz="UTC") + pd.to_timedelta(num, unit="D")).astype("datetime64[ns, UTC]")
    unit = next((u for _, u in _EPOCH_UNITS if u == fmt), None)
    if unit is not None:
        num = pd.to_numeric(values, errors="coerce").astype("float64")
        return pd.to_datetime(num.to_numpy(), unit=unit, utc=True, errors="coerce").to_series(index=values.index)
    if "%" not in fmt:
        raise BarsError(f"{where}: time format {fmt!r} is neither one of {', '.join(TIME_FORMATS)} nor a %-pattern")
    text = values.astype("string")
    if pd.api.types.is_numeric_dtype(values.dtype):
        text = values.map(lambda v: f"{v:.0f}" if isinstance(v, float) and v == v else str(v)).astype("string")
    return pd.to_datetime(text, utc=True, errors="coerce", format=fmt)


def parse_times(values: pd.Series, where: str, col: str, csv: bool, time_format: str | None = None) -> pd.DatetimeIndex:
    """The time stamps of ``values`` in UTC (ns); :class:`BarsError` naming ``where``, the column ``col``
    and the first bad row (a line of the CSV file if ``csv``) where they cannot be read without a guess,
    or fall outside 1677-09-22 to 2262-04-11.  ``time_format``: see :func:`~Duravuze.research.load_bars`."""
    try:
        if time_format is not None:
            parsed = _parse_with_format(values, time_format, where, col)
        elif pd.api.types.is_datetime64_any_dtype(values.dtype):
            parsed = pd.to_datetime(values, utc=True)
        elif pd.api.types.is_numeric_dtype(values.dtype) and not pd.api.types.is_bool_dtype(values.dtype):
            parsed = _parse_numbers(values, where, col)
        else:
            parsed = _parse_text(values, where, col)
    except (OverflowError, pd.errors.OutOfBoundsDatetime, ValueError) as exc:
        if isinstance(exc, BarsError):
            raise
        raise BarsError(f"{where}: column {col!r}: time stamps out of range ({exc})") from None
    bad = parsed.isna().to_numpy()
    if bad.any():
        i = int(np.argmax(bad))
        hint = f" for the format {time_format!r}" if time_format is not None else ""
        raise BarsError(f"{where}: column {col!r}: {row_text(i, csv)}: {values.iloc[i]!r} is not a time stamp{hint}")
    outside = ((parsed < _FIRST_DATE) | (parsed > _LAST_DATE)).to_numpy()
    if outside.any():
        i = int(np.argmax(outside))
        raise BarsError(
            f"{where}: column {col!r}: {row_text(i, csv)}: {parsed.iloc[i].date().isoformat()} is outside the dates "
            f"bars can have ({_FIRST_DATE:%Y-%m-%d} to {_LAST_DATE:%Y-%m-%d})"
        )
    return pd.DatetimeIndex(parsed).as_unit("ns")
