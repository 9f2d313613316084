"""A scan's plan: its arguments checked before any work, and how many processes it should use."""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import pandas as pd

from Duravuze.research.backtest import Costs, check_leverage
from Duravuze.research.bars import check_periods_per_year
from Duravuze.research.frames import macd_slow
from Duravuze.research.runs import DEFAULT_MODES, DEFAULT_THRESHOLDS, DEFAULT_WINDOWS, parse_modes

__all__ = ["MACD_SIGNAL", "PARALLEL_BREAK_EVEN", "ScanPlan", "auto_jobs", "plan_scan", "usable_cores"]

MACD_SIGNAL = 9
_NOT_INDICATORS = frozenset(("start_time", "datetime", "close", "price_chg"))


PARALLEL_BREAK_EVEN = 750
"""Runs below which a scan is faster in one process than on a process pool (measured: a pool costs
about 1 s to start and 17 to 122 ms per parallel call, a run about 1 ms on 87,600 bars)."""


def usable_cores() -> int:
    """The cores this process may run on (its CPU affinity where the platform tells it)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def auto_jobs(runs: int) -> int:
    """The worker count that is never slower than one process: 1 below :data:`PARALLEL_BREAK_EVEN`
    runs, on one core, or when the other cores are busy (load average); else -1 (every core)."""
    cores = usable_cores()
    busy = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
    if runs < PARALLEL_BREAK_EVEN or cores < 2 or busy >= cores - 1:
        return 1
    return -1


@dataclass(frozen=True)
class ScanPlan:
    """A scan's checked arguments: the ``(family, mode)`` pairs, windows, thresholds and the first
    out-of-sample bar."""

    pairs: list[tuple[str, str]]
    windows: list[int]
    thresholds: list[float]
    split_at: int

    @property
    def modes(self) -> list[str]:
        """The modes by name as :func:`~Duravuze.research.parse_modes` reads them back."""
        return [mode if family != "band" else f"band:{mode}" for family, mode in self.pairs]


def plan_scan(
    bars: pd.DataFrame,
    modes: Iterable[str] = DEFAULT_MODES,
    windows: Sequence[int] = DEFAULT_WINDOWS,
    thresholds: Sequence[float] = DEFAULT_THRESHOLDS,
    split: float = 0.7,
    column: str | None = None,
    leverage: float = 1.0,
    periods_per_year: float | None = None,
    fee: float = Costs.fee,
    slippage: float = 0.0,
    financing: float = 0.0,
) -> ScanPlan:
    """Check a scan's arguments before any work (what :func:`scan` checks first); ``ValueError`` if unusable.

    Modes (:func:`~Duravuze.research.parse_modes`), then windows (whole numbers,
    at least 2 and shorter than the in-sample part; for MACD the slow window
    too), thresholds (finite), ``split`` in (0, 1], the indicator column (a
    numeric column of the bars other than their time and prices), leverage
    and bars per year (finite and positive) and the costs (finite, 0 or more).
    """
    pairs = parse_modes(modes)
    checked_windows = [_check_window(w) for w in windows]
    if not checked_windows:
        raise ValueError("no windows given")
    checked_thresholds = [_check_threshold(t) for t in thresholds]
    if any(f == "threshold" for f, _ in pairs) and not checked_thresholds:
        raise ValueError("no thresholds given")
    if not (isinstance(split, (int, float)) and 0.0 < float(split) <= 1.0):
        raise ValueError(f"split must be in (0, 1], got {split!r}")
    n = len(bars)
    split_at = n if float(split) >= 1.0 else int(n * float(split))
    longest = max(checked_windows)
    if split_at < 2 or longest >= split_at:
        raise ValueError(
            f"window {longest} is not shorter than the {split_at} in-sample bars (of {n}); use shorter windows or more data"
        )
    if any(f == "macd" for f, _ in pairs) and macd_slow(longest) >= split_at:
        raise ValueError(
            f"MACD slow window {macd_slow(longest)} (of window {longest}) is not shorter than the "
            f"{split_at} in-sample bars (of {n}); use shorter windows or more data"
        )
    if column is not None:
        if column not in bars.columns:
            raise ValueError(f"no column {column!r} in the bars")
        if column in _NOT_INDICATORS or not pd.api.types.is_numeric_dtype(bars[column].dtype):
            raise ValueError(
                f"indicator column {column!r} is the bars' time or price (or not numeric); name a column that "
                f"holds an indicator, or leave it out for the z-score of the log close"
            )
    check_leverage(leverage)
    check_periods_per_year(periods_per_year)
    Costs(fee, slippage, financing)
    return ScanPlan(pairs, checked_windows, checked_thresholds, split_at)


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
