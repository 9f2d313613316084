"""Metrics: the figures of a run, each defined once, from the native kernel's raw sums."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze.research.backtest import as_positions, check_leverage, window_slice
from Duravuze.research.bars import bar_times, bars_per_year, check_periods_per_year

__all__ = ["DEFINITIONS", "FIGURES", "figures_of", "stats"]

FIGURES: tuple[str, ...] = (
    "sharpe", "annual_return", "max_drawdown", "recovery_days", "calmar", "sortino", "volatility", "trades",
    "turnover", "time_in_market", "hit_rate", "profit_factor", "worst_bar", "total_return",
)  # fmt: skip
"""The figures of :func:`stats`, in order (the scan table's columns, with ``oos_`` for out of sample)."""


DEFINITIONS: dict[str, str] = {
    "sharpe": "Sharpe ratio: mean bar PnL / its standard deviation (one degree of freedom) x sqrt(bars per year); "
    "0 when the PnL does not vary.",
    "annual_return": "Annual return (AR): mean bar PnL x bars per year, additive (constant notional, as the "
    "diagram module prints it).",
    "max_drawdown": "Maximum drawdown (MDD): the lowest cumulative PnL less its running maximum, additive "
    "(fractions of notional summed, not compounded).",
    "recovery_days": "Recovery: days from the deepest point back to the peak before it; empty if never recovered.",
    "calmar": "Calmar ratio (CR): annual return / |maximum drawdown|.",
    "sortino": "Sortino ratio: mean bar PnL / sqrt(mean of squared losing bar PnL) x sqrt(bars per year).",
    "volatility": "Volatility: standard deviation of the bar PnL x sqrt(bars per year).",
    "trades": "Trades: bars at which the position changes.",
    "turnover": "Turnover: units of position traded per year.",
    "time_in_market": "Time in market: share of bars with a position.",
    "hit_rate": "Hit rate: winning bars / bars with a non-zero PnL.",
    "profit_factor": "Profit factor (PF): sum of winning bar PnL / sum of losing bar PnL.",
    "worst_bar": "Worst bar: the lowest bar PnL.",
    "total_return": "Total return: the sum of the bar PnL (fraction of notional).",
}
"""One definition per figure, as the report's glossary and the documentation show it."""


def figures_of(raw: _engine.Figures, periods: float, times: pd.DatetimeIndex | None = None) -> dict[str, Any]:
    """The figures (:data:`FIGURES`) of the native kernel's raw figures (``_engine.Figures``) of a window of bars.

    ``periods`` is the bars per year; ``times`` (the window's time stamps)
    gives the recovery in calendar days, else it is counted in bars.
    """
    r = raw
    n = int(r.bars)
    mean, std, mdd = float(r.mean), float(r.std), float(r.mdd)
    root = float(np.sqrt(periods))
    sharpe: float = mean / std * root if std != 0 else 0.0
    # mean * 365 * (bars a day): for hourly bars exactly the report's mean * 365 * 24
    annual = mean * 365 * (periods / 365)
    recovery_days: float | None = None
    if r.recovery >= 0:
        if times is not None:
            recovery_days = (times[int(r.recovery)] - times[int(r.trough)]).total_seconds() / 86400
        else:
            recovery_days = (int(r.recovery) - int(r.trough)) / (periods / 365)
    downside = math.sqrt(r.downside_sq / n) if n else math.nan
    decided = int(r.wins) + int(r.losses)
    gp, gl = float(r.gross_profit), float(r.gross_loss)
    return {
        "sharpe": sharpe,
        "annual_return": annual,
        "max_drawdown": mdd,
        "recovery_days": recovery_days,
        "calmar": annual / abs(mdd) if mdd != 0 else math.inf,
        "sortino": mean / downside * root if downside != 0 else 0.0,
        "volatility": std * root,
        "trades": int(r.changes),
        "turnover": float(r.turnover) / n * periods if n else math.nan,
        "time_in_market": int(r.in_market) / n if n else math.nan,
        "hit_rate": int(r.wins) / decided if decided else math.nan,
        "profit_factor": gp / gl if gl > 0 else (math.inf if gp > 0 else math.nan),
        "worst_bar": float(r.worst),
        "total_return": float(r.final_cumu),
    }


def stats(
    bars: pd.DataFrame,
    positions: Sequence[float] | np.ndarray,
    leverage: float = 1.0,
    start: object = None,
    end: object = None,
    periods_per_year: float | None = None,
) -> pd.Series:
    """Figures of one run over the window [start, end) of the bars, as a Series.

    The PnL is :func:`~Duravuze.research.backtest`'s.  With ``n`` bars per year
    (inferred by :func:`bars_per_year` unless ``periods_per_year`` is given):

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
    leverage = check_leverage(leverage)
    given = check_periods_per_year(periods_per_year)
    pos = as_positions(positions, len(bars))
    window = window_slice(bars, start, end)
    times = bar_times(bars)[window]
    if len(times) == 0:
        raise ValueError("stats: no bars in the window")
    periods = given if given is not None else bars_per_year(times)
    chg = np.asarray(bars["price_chg"], dtype=np.float64)
    raw = _engine.figures(pos, chg, leverage, window.start, window.stop)
    out: dict[str, Any] = {"bars": len(times), "periods_per_year": periods, "start": times[0], "end": times[-1]}
    out.update(figures_of(raw, periods, times))
    return pd.Series(out, dtype=object, name="stats")
