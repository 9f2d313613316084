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

from Duravuze import _engine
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
    periods = periods_of(bars, periods_per_year, window) if costs.financing else 8760.0
    if window.stop - window.start == 0:
        return pd.DataFrame({c: [] for c in TRADE_COLUMNS})
    chg = np.asarray(bars["price_chg"], dtype=np.float64)[window]
    found = _engine.trades(pos[window], chg, lev_factor, **costs.native(periods))
    if len(found["entry"]) == 0:
        return pd.DataFrame([], columns=list(TRADE_COLUMNS))
    times = bar_times(bars)[window]
    return pd.DataFrame(
        {
            "entry_time": times[found["entry"]],
            "exit_time": times[found["exit"]],
            "side": np.where(found["side"] > 0, "long", "short").astype(object),
            "bars": found["bars"],
            "return": found["return"],
            "mae": found["mae"],
            "mfe": found["mfe"],
        }
    )
