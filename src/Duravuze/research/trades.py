"""Trades: a run's holding periods, one row each, with their PnL and excursions.

A holding period is a maximal run of bars with the same non-zero position; a
flip from long to short closes one and opens the next.  Its PnL is what the
backtest books over it: the price changes it earns (from the bar after it is
entered to the bar at which it is left) and the fee of its own share of the
position changes (entering and leaving), so the trades' returns add up to the
run's total PnL.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd

from Duravuze.research.backtest import FEE, Costs, as_positions, check_leverage, periods_of, window_slice
from Duravuze.research.bars import bar_times

__all__ = ["TRADE_COLUMNS", "trades"]

TRADE_COLUMNS = ("entry_time", "exit_time", "side", "bars", "return", "mae", "mfe")


def trades(
    bars: pd.DataFrame,
    positions: Sequence[float] | np.ndarray,
    leverage: float = 1.0,
    start: object = None,
    end: object = None,
    fee: float = FEE,
    slippage: float = 0.0,
    financing: float = 0.0,
    periods_per_year: float | None = None,
) -> pd.DataFrame:
    """The holding periods of a position series over the window [start, end) of the bars.

    One row per holding period: ``entry_time`` (the bar whose close opens it),
    ``exit_time`` (the bar whose close leaves it; the window's last bar while
    it is still open), ``side`` (``long`` or ``short``), ``bars`` (bars held),
    ``return`` (its PnL as a fraction of notional, costs included), ``mae``
    and ``mfe`` (the lowest and highest running PnL while it is held: maximum
    adverse and favourable excursion, 0 or beyond).  The PnL is that of
    :func:`~Duravuze.research.backtest` with the same leverage and costs; a
    change's fee and slippage are shared by the trades it closes and opens in
    proportion to the positions left and entered, so the returns add up to
    the window's PnL.
    """
    lev_factor = check_leverage(leverage)
    costs = Costs(fee, slippage, financing)
    pos = as_positions(positions, len(bars))
    window = window_slice(bars, start, end)
    per_bar = costs.financing / periods_of(bars, periods_per_year, window) if costs.financing else 0.0
    times = bar_times(bars)[window]
    held = np.nan_to_num(np.asarray(pos[window], dtype=np.float64), nan=0.0)
    chg = np.asarray(bars["price_chg"], dtype=np.float64)[window]
    n = len(held)
    if n == 0:
        return pd.DataFrame({c: [] for c in TRADE_COLUMNS})
    lev = held * lev_factor
    earned = np.zeros(n)
    earned[1:] = chg[1:] * lev[:-1] - np.abs(lev[:-1]) * per_bar
    moved = np.zeros(n)
    moved[1:] = np.abs(lev[1:] - lev[:-1])
    cost = moved * (costs.fee * 100) / 100 + moved * (costs.slippage * 100) / 100
    before, after = np.zeros(n), np.abs(lev)
    before[1:] = np.abs(lev[:-1])
    both = before + after
    with np.errstate(invalid="ignore", divide="ignore"):
        leave = np.where(both > 0, cost * (before / np.where(both > 0, both, 1.0)), 0.0)
    enter = cost - leave
    change = np.zeros(n, dtype=bool)
    change[1:] = held[1:] != held[:-1]
    starts = np.flatnonzero((held != 0) & (change | (np.arange(n) == 0)))
    rows = []
    for first in starts:
        a = b = int(first)
        while b + 1 < n and held[b + 1] == held[a]:
            b += 1
        exit_bar = min(b + 1, n - 1)
        part = earned[a + 1 : exit_bar + 1].copy()
        if b + 1 < n:
            part[-1] -= leave[b + 1]
        path = np.cumsum(np.concatenate(([-enter[a] if change[a] else 0.0], part)))
        rows.append(
            (
                times[a],
                times[exit_bar],
                "long" if held[a] > 0 else "short",
                int(b - a + 1),
                float(path[-1]),
                float(min(0.0, path.min())),
                float(max(0.0, path.max())),
            )
        )
    return pd.DataFrame(rows, columns=list(TRADE_COLUMNS))
