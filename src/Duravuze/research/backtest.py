"""Backtest: positions to per-bar PnL in the native kernel, and strategy result files.

The bookkeeping is that of ``diagram.process_file``, bit for bit, so a
result file written here and read there gives the very same PnL.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TypedDict

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze.research.bars import BarsError, bar_times, bars_per_year, check_periods_per_year, read_table

__all__ = [
    "FEE",
    "Costs",
    "as_positions",
    "check_leverage",
    "periods_of",
    "backtest",
    "read_result_file",
    "result_frame",
    "window_slice",
    "write_result_file",
]

FEE = 0.06 / 100
"""Fee per unit of position change, as the result-file processing charges it."""


class NativeCosts(TypedDict):
    """The cost arguments of the native kernel's calls."""

    fee: float
    slippage: float
    financing: float
    periods_per_year: float


@dataclass(frozen=True)
class Costs:
    """What trading costs: ``fee`` and ``slippage`` as fractions of notional per unit of position
    change (slippage booked apart from the fee), ``financing`` an annual rate on the absolute
    leveraged position held over each bar, paid per bar as ``financing / periods_per_year``.

    The default fee, 0.0006, is the 0.06 % of ``diagram.process_file``: with no slippage and no
    financing the PnL is that function's, bit for bit."""

    fee: float = FEE
    slippage: float = 0.0
    financing: float = 0.0

    def __post_init__(self) -> None:
        for name in ("fee", "slippage", "financing"):
            value = getattr(self, name)
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value >= 0.0):
                raise ValueError(f"{name} must be a finite number, 0 or more, got {value!r}")

    def native(self, periods_per_year: float) -> NativeCosts:
        """The keyword arguments of the native kernel's calls."""
        return {
            "fee": float(self.fee),
            "slippage": float(self.slippage),
            "financing": float(self.financing),
            "periods_per_year": float(periods_per_year),
        }


def check_leverage(leverage: float) -> float:
    """``leverage`` as a float if it is usable (finite and positive); ``ValueError`` otherwise."""
    try:
        value = float(leverage)
    except (TypeError, ValueError):
        raise ValueError(f"leverage must be a number, got {leverage!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"leverage must be finite and positive, got {leverage!r}")
    return value


def as_positions(positions: Sequence[float] | np.ndarray, n: int) -> np.ndarray:
    """Positions as the kernel reads them: int8 as given, anything else as float64; one per bar."""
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


def window_slice(bars: pd.DataFrame, start: object = None, end: object = None) -> slice:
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


def periods_of(bars: pd.DataFrame, periods_per_year: float | None, window: slice | None = None) -> float:
    """Bars per year as given (checked), else inferred from the time stamps of the window's bars."""
    given = check_periods_per_year(periods_per_year)
    if given is not None:
        return given
    times = bar_times(bars)[window if window is not None else slice(None)]
    return bars_per_year(times) if len(times) >= 2 else 8760.0


def result_frame(bars: pd.DataFrame, positions: Sequence[float] | np.ndarray) -> pd.DataFrame:
    """The strategy result file as a frame: ``start_time`` (ms), ``pos`` (NaN as 0.0),
    ``price_chg``, ``datetime`` (text ``YYYY-MM-DD HH:MM:SS``, UTC) and ``close``."""
    pos = as_positions(positions, len(bars)).astype(np.float64)
    times = bar_times(bars)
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
    """Write a strategy result file that ``diagram.process_file`` reads (see :func:`result_frame`).

    Written natively, byte for byte what ``result_frame(...).to_csv(path,
    index=False)`` writes: floats as their shortest repr, so ``process_file``
    reads back the very same doubles."""
    out = Path(path)
    pos = as_positions(positions, len(bars)).astype(np.float64)
    _engine.write_result_file(
        os.fspath(out),
        np.ascontiguousarray(bars["start_time"], dtype=np.int64),
        np.ascontiguousarray(pos),
        np.ascontiguousarray(bars["price_chg"], dtype=np.float64),
        np.ascontiguousarray(bar_times(bars).asi8),
        np.ascontiguousarray(bars["close"], dtype=np.float64),
    )
    return out


def read_result_file(path: str | os.PathLike[str]) -> pd.DataFrame:
    """Read a strategy result file into bars-with-positions: ``start_time``, ``datetime`` (UTC,
    from ``start_time``), ``close``, ``price_chg``, ``pos``.  Raises :class:`BarsError` naming
    the file for a missing column, an empty, unreadable or truncated file (one whose last line
    does not end with a line break), and time stamps not in milliseconds."""
    where = str(path)
    frame = read_table(path)
    with open(path, "rb") as f:
        f.seek(-1, os.SEEK_END)
        if Path(path).suffix.lower() not in (".parquet", ".pq") and f.read(1) not in (b"\n", b"\r"):
            raise BarsError(f"{where}: the last line does not end with a line break (a truncated file?)")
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
    low, high = int(ms.min()), int(ms.max())
    if low < 100_000_000_000 or high >= 100_000_000_000_000:
        unit = (
            "seconds" if high < 100_000_000_000 else "microseconds or nanoseconds" if low >= 10**14 else "mixed units"
        )
        raise BarsError(
            f"{where}: column 'start_time': values such as {low if low < 10**11 else high} are {unit}, not "
            "milliseconds since the epoch as result files hold"
        )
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
    fee: float = FEE,
    slippage: float = 0.0,
    financing: float = 0.0,
    periods_per_year: float | None = None,
) -> pd.DataFrame:
    """Per-bar PnL of a position series, in the native kernel.

    ``positions`` is a list as the signal functions return it or an array
    (float64 or int8), one entry per bar; NaN (the warm-up of the band and
    MACD rules) counts as flat.  The bookkeeping is that of
    ``diagram.process_file``: positions are scaled by ``leverage``, each bar
    earns ``price_chg`` times the previous bar's position, every unit of
    position change pays ``fee`` and ``slippage`` (fractions of notional),
    each bar pays ``financing / periods_per_year`` times the absolute position
    held over it (``periods_per_year`` inferred from the time stamps when
    absent), and the first bar of the window earns 0.  With the defaults
    (0.06 % fee, no slippage, no financing) the PnL equals that function's,
    bit for bit.  ``start`` (included) and ``end`` (excluded) select bars by
    ``start_time`` as that function does.

    With ``path``, the whole series is also written as a strategy result file
    (unleveraged ``pos``; see :func:`write_result_file`).

    Returns ``datetime``, ``close``, ``pos`` (leveraged), ``pnl`` and ``cumu``
    for the bars of the window.
    """
    leverage = check_leverage(leverage)
    costs = Costs(fee, slippage, financing)
    pos = as_positions(positions, len(bars))
    window = window_slice(bars, start, end)
    periods = periods_of(bars, periods_per_year, window)
    if path is not None:
        write_result_file(path, bars, pos)
    sub_pos = np.ascontiguousarray(pos[window])
    chg = np.ascontiguousarray(np.asarray(bars["price_chg"], dtype=np.float64)[window])
    pnl, cumu = _engine.backtest(sub_pos, chg, leverage, **costs.native(periods))
    lev = np.nan_to_num(sub_pos.astype(np.float64), nan=0.0) * leverage
    return pd.DataFrame(
        {
            "datetime": bar_times(bars)[window],
            "close": np.asarray(bars["close"], dtype=np.float64)[window],
            "pos": lev,
            "pnl": pnl,
            "cumu": cumu,
        }
    )
