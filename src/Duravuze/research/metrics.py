"""Metrics: the figures of a run, each defined once, from the native kernel's raw figures.

Two conventions, named apart: the additive figures (constant notional: the
PnL of the bars summed, as ``diagram.process_file`` and the diagram module's
printouts have them) and the compounded ones (``cagr``,
``max_drawdown_compounded``: the PnL reinvested, bounded by -100 %).  A
trade is a holding period (a maximal run of the same non-zero position);
the per-bar figures say so in their names (``hit_rate_bars``,
``profit_factor_bars``).  A figure that is undefined for a run (a ratio over
nothing) is NaN, never an infinity or a made-up 0.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze.research.backtest import FEE, Costs, as_positions, check_leverage, periods_of, window_slice
from Duravuze.research.bars import bar_times
from Duravuze.research.selection import probabilistic_sharpe_ratio

__all__ = ["BENCHMARK", "DEFINITIONS", "FIGURES", "benchmark_figures", "figures_of", "stats"]

DEFINITIONS: dict[str, str] = {
    "sharpe": "Sharpe ratio: mean bar PnL / its standard deviation (one degree of freedom) x sqrt(bars per year).",
    "psr": "Probabilistic Sharpe ratio: the probability that the true Sharpe ratio is above 0, given the bars, "
    "the skew and the kurtosis of the PnL (Bailey and Lopez de Prado).",
    "annual_return": "Annual return (additive): mean bar PnL x bars per year, at constant notional.",
    "cagr": "Compound annual growth rate: (product of (1 + bar PnL)) ^ (bars per year / bars) - 1, the PnL "
    "reinvested; -100 % once the account is wiped out.",
    "max_drawdown": "Maximum drawdown (additive): the lowest cumulative PnL less its running maximum, in fractions "
    "of notional (it can pass -100 %).",
    "max_drawdown_compounded": "Maximum drawdown (compounded): the deepest fall of the reinvested equity from its "
    "peak, -100 % to 0.",
    "recovery_days": "Recovery: days from the deepest additive drawdown back to the peak before it.",
    "calmar": "Calmar ratio: annual return / |maximum drawdown| (additive).",
    "sortino": "Sortino ratio: mean bar PnL / sqrt(mean of squared losing bar PnL, over all bars) x sqrt(bars per "
    "year).",
    "volatility": "Volatility: standard deviation of the bar PnL x sqrt(bars per year).",
    "skew": "Skewness of the bar PnL: third central moment / variance^1.5 (population moments).",
    "kurtosis": "Kurtosis of the bar PnL, not excess (3 for a normal distribution): fourth central moment / "
    "variance^2.",
    "trades": "Trades: holding periods, maximal runs of bars with the same non-zero position (a flip from long to "
    "short closes one and opens the next; one still open at the end counts).",
    "win_rate": "Win rate: trades with a positive PnL / trades.",
    "avg_win": "Average win: mean PnL of the winning trades.",
    "avg_loss": "Average loss: mean PnL of the losing trades (negative).",
    "expectancy": "Expectancy: mean PnL per trade, costs included.",
    "profit_factor": "Profit factor: sum of winning trades' PnL / |sum of losing trades' PnL|.",
    "changes": "Changes: bars at which the position changes.",
    "turnover": "Turnover: units of position traded per year.",
    "time_in_market": "Time in market: share of bars with a position.",
    "hit_rate_bars": "Hit rate (bars): winning bars / bars with a non-zero PnL.",
    "profit_factor_bars": "Profit factor (bars): sum of winning bar PnL / |sum of losing bar PnL|.",
    "worst_bar": "Worst bar: the lowest bar PnL.",
    "total_return": "Total return (additive): the sum of the bar PnL, a fraction of notional.",
    "fee_cost": "Fees: the fees paid, a fraction of notional (summed over the bars).",
    "slippage_cost": "Slippage: the slippage paid, booked apart from the fee.",
    "financing_cost": "Financing: what holding the position cost, annual rate / bars per year per bar held.",
}
"""One definition per figure, as the report's glossary and the documentation show it."""

FIGURES: tuple[str, ...] = tuple(DEFINITIONS)
"""The figures of :func:`stats`, in order (the scan table's columns, with ``oos_`` for out of sample)."""

BENCHMARK: tuple[str, ...] = ("sharpe", "annual_return", "max_drawdown", "cagr", "total_return")
"""The figures given for buy-and-hold (``benchmark_`` in front)."""


def _growth(equity: float, power: float) -> float:
    """``equity ** power - 1``: -1 once wiped out; NaN beyond what a double holds."""
    if equity <= 0.0:
        return -1.0
    log_growth = math.log(equity) * power
    return math.expm1(log_growth) if log_growth < 709.0 else math.nan


def _ratio(top: float, bottom: float) -> float:
    return top / bottom if bottom != 0 and math.isfinite(bottom) else math.nan


def figures_of(raw: _engine.Figures, periods: float, times: pd.DatetimeIndex | None = None) -> dict[str, Any]:
    """The figures (:data:`FIGURES`, defined in :data:`DEFINITIONS`) of the native kernel's raw
    figures (``_engine.Figures``) of a window of bars.

    ``periods`` is the bars per year; ``times`` (the window's time stamps)
    gives the recovery in calendar days, else it is counted in bars.
    """
    n = int(raw.bars)
    mean, std, mdd = float(raw.mean), float(raw.std), float(raw.mdd)
    root = math.sqrt(periods)
    per_bar = _ratio(mean, std)
    annual = mean * 365 * (periods / 365)  # for hourly bars exactly the report's mean * 365 * 24
    recovery_days = math.nan
    if raw.recovery >= 0:
        if times is not None:
            recovery_days = (times[int(raw.recovery)] - times[int(raw.trough)]).total_seconds() / 86400
        else:
            recovery_days = (int(raw.recovery) - int(raw.trough)) / (periods / 365)
    variance = std * std * (n - 1) / n if n > 1 else math.nan  # population variance, for the moments
    skew = _ratio(float(raw.m3), variance**1.5)
    kurt = _ratio(float(raw.m4), variance * variance)
    psr = probabilistic_sharpe_ratio(per_bar, n, 0.0, skew, kurt)
    downside = math.sqrt(raw.downside_sq / n) if n else math.nan
    decided = int(raw.wins) + int(raw.losses)
    trades = int(raw.trades)
    equity = float(raw.final_equity)
    return {
        "sharpe": per_bar * root,
        "psr": psr,
        "annual_return": annual,
        "cagr": _growth(equity, periods / n) if n else math.nan,
        "max_drawdown": mdd,
        "max_drawdown_compounded": float(raw.mdd_compounded),
        "recovery_days": recovery_days,
        "calmar": _ratio(annual, abs(mdd)),
        "sortino": _ratio(mean, downside) * root,
        "volatility": std * root,
        "skew": skew,
        "kurtosis": kurt,
        "trades": trades,
        "win_rate": _ratio(raw.trade_wins, trades),
        "avg_win": _ratio(raw.trade_gross_profit, raw.trade_wins),
        "avg_loss": -_ratio(raw.trade_gross_loss, raw.trade_losses),
        "expectancy": _ratio(raw.trade_gross_profit - raw.trade_gross_loss, trades),
        "profit_factor": _ratio(raw.trade_gross_profit, raw.trade_gross_loss),
        "changes": int(raw.changes),
        "turnover": float(raw.turnover) / n * periods if n else math.nan,
        "time_in_market": int(raw.in_market) / n if n else math.nan,
        "hit_rate_bars": _ratio(raw.wins, decided),
        "profit_factor_bars": _ratio(raw.gross_profit, raw.gross_loss),
        "worst_bar": float(raw.worst),
        "total_return": float(raw.final_cumu),
        "fee_cost": float(raw.fees),
        "slippage_cost": float(raw.slippage),
        "financing_cost": float(raw.financing),
    }


def benchmark_figures(
    price_chg: np.ndarray, leverage: float, costs: Costs, periods: float, start: int, stop: int,
    times: pd.DatetimeIndex | None = None,
) -> dict[str, Any]:  # fmt: skip
    """Buy-and-hold over bars [start, stop): long from the first bar, one entry paid, at the same
    leverage and costs; its :data:`BENCHMARK` figures with ``benchmark_`` in front."""
    ones = np.ones(len(price_chg), dtype=np.int8)
    raw = _engine.figures(ones, price_chg, leverage, start, stop, enter=True, **costs.native(periods))
    found = figures_of(raw, periods, times)
    return {f"benchmark_{k}": found[k] for k in BENCHMARK}


def stats(
    bars: pd.DataFrame,
    positions: Sequence[float] | np.ndarray,
    leverage: float = 1.0,
    start: object = None,
    end: object = None,
    periods_per_year: float | None = None,
    fee: float = FEE,
    slippage: float = 0.0,
    financing: float = 0.0,
) -> pd.Series:
    """Figures of one run over the window [start, end) of the bars, as a Series.

    The PnL is :func:`~Duravuze.research.backtest`'s with the same leverage
    and costs; ``n`` bars per year are inferred from the time stamps unless
    ``periods_per_year`` is given.  The figures are :data:`FIGURES`, each
    defined once in :data:`DEFINITIONS`; at 8,760 bars a year and the default
    costs ``sharpe``, ``annual_return``, ``max_drawdown``, ``calmar`` and
    ``recovery_days`` equal what ``diagram.plot_combined_equity`` prints for a
    one-strategy portfolio.  Also ``bars``, ``periods_per_year``, ``start``
    and ``end`` (first and last bar), and buy-and-hold over the same window,
    leverage and costs (one entry): ``benchmark_sharpe``,
    ``benchmark_annual_return``, ``benchmark_max_drawdown``,
    ``benchmark_cagr``, ``benchmark_total_return``.
    """
    leverage = check_leverage(leverage)
    costs = Costs(fee, slippage, financing)
    pos = as_positions(positions, len(bars))
    window = window_slice(bars, start, end)
    times = bar_times(bars)[window]
    if len(times) == 0:
        raise ValueError("stats: no bars in the window")
    periods = periods_of(bars, periods_per_year, window)
    chg = np.asarray(bars["price_chg"], dtype=np.float64)
    raw = _engine.figures(pos, chg, leverage, window.start, window.stop, **costs.native(periods))
    out: dict[str, Any] = {"bars": len(times), "periods_per_year": periods, "start": times[0], "end": times[-1]}
    out.update(figures_of(raw, periods, times))
    out.update(benchmark_figures(chg, leverage, costs, periods, window.start, window.stop, times))
    return pd.Series(out, dtype=object, name="stats")
