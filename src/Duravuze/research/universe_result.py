"""A universe scan's result: each instrument's scan, the runs across instruments, and a portfolio.

:func:`universe_table` is ``universe.csv``: per run, the median and mean
Sharpe ratio across instruments in and out of sample, the share of
instruments with a positive out-of-sample Sharpe ratio, and the deflated
Sharpe ratio with N = runs x instruments.  :func:`portfolio_of` is the
equal-weight portfolio of one run across all instruments and of buy-and-hold.
"""

from __future__ import annotations

import json
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from scipy.special import ndtr

from Duravuze.research.bars import bars_per_year
from Duravuze.research.runs import Run, run_of
from Duravuze.research.scan_result import ScanResult
from Duravuze.research.selection import expected_max_sharpe

__all__ = [
    "PORTFOLIO_FIGURES",
    "UNIVERSE_COLUMNS",
    "Leg",
    "Portfolio",
    "PortfolioSums",
    "UniverseResult",
    "portfolio_figures",
    "portfolio_of",
    "universe_table",
]

_RUN_COLUMNS = ("family", "mode", "window", "slow_window", "threshold", "name")
UNIVERSE_COLUMNS: tuple[str, ...] = (
    "rank",
    *_RUN_COLUMNS,
    "instruments",
    "median_sharpe",
    "mean_sharpe",
    "median_oos_sharpe",
    "mean_oos_sharpe",
    "positive_oos_share",
    "dsr",
)
"""The columns of ``universe.csv``, in order."""

PORTFOLIO_FIGURES: tuple[str, ...] = ("sharpe", "annual_return", "volatility", "max_drawdown", "total_return")
"""The figures of the portfolio and of buy-and-hold (``oos_`` and ``benchmark_`` in front as in a scan)."""


def _psr(sr: np.ndarray, n_obs: np.ndarray, benchmark: float, skew: np.ndarray, kurt: np.ndarray) -> np.ndarray:
    """:func:`~Duravuze.research.probabilistic_sharpe_ratio` over arrays (NaN where it is undefined)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        denominator = 1.0 - skew * sr + (kurt - 1.0) / 4.0 * sr * sr
        z = (sr - benchmark) * np.sqrt(n_obs - 1.0) / np.sqrt(denominator)
        out = ndtr(z)
    bad = (n_obs < 2) | np.isnan(sr) | np.isnan(skew) | np.isnan(kurt) | ~(denominator > 0)
    return np.where(bad, np.nan, out)


def universe_table(results: Mapping[str, ScanResult], grid_names: Sequence[str]) -> pd.DataFrame:
    """``universe.csv``: one row per run (``grid_names``, the runs' names in grid order) across the
    instruments of ``results``, ranked by the median in-sample Sharpe ratio (ties in grid order;
    runs without one last).

    ``instruments`` counts those with an in-sample Sharpe ratio; medians and
    means skip the missing ones; ``positive_oos_share`` is the share of all
    instruments whose out-of-sample Sharpe ratio is above 0.  ``dsr`` is the
    median across instruments of each instrument's deflated Sharpe ratio of
    the run against the best of N = runs x instruments trials without skill
    (V: the variance of the in-sample per-bar Sharpe ratios of all of them).
    """
    symbols = list(results)
    names = list(grid_names)
    runs = results[symbols[0]].table.set_index("name").reindex(names).reset_index()[list(_RUN_COLUMNS)]
    # Each instrument's rows in grid order (-1: a run its table lacks), found once for all columns.
    where = {s: pd.Index(results[s].table["name"]).get_indexer(names) for s in symbols}

    def matrix(column: str) -> np.ndarray:
        out = np.full((len(names), len(symbols)), np.nan)
        for k, s in enumerate(symbols):
            rows = where[s]
            found = rows >= 0
            out[found, k] = results[s].table[column].to_numpy(dtype=np.float64)[rows[found]]
        return out

    sharpe, oos = matrix("sharpe"), matrix("oos_sharpe")
    skew, kurt = matrix("skew"), matrix("kurtosis")
    periods = np.array([results[s].settings.periods_per_year for s in symbols])
    n_obs = np.broadcast_to(np.array([float(results[s].settings.split_at) for s in symbols]), sharpe.shape)
    per_bar = sharpe / np.sqrt(periods)
    finite = per_bar[np.isfinite(per_bar)]
    trials = sharpe.size
    variance = float(np.var(finite, ddof=1)) if len(finite) > 1 else math.nan
    if math.isfinite(variance):
        pair_dsr = _psr(per_bar, n_obs, expected_max_sharpe(trials, variance), skew, kurt)
    else:
        pair_dsr = np.full(sharpe.shape, np.nan)
    with np.errstate(invalid="ignore"):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a run with no instrument's figure: NaN
            out = runs.copy()
            out["instruments"] = np.isfinite(sharpe).sum(axis=1)
            out["median_sharpe"] = np.nanmedian(sharpe, axis=1)
            out["mean_sharpe"] = np.nanmean(sharpe, axis=1)
            out["median_oos_sharpe"] = np.nanmedian(oos, axis=1)
            out["mean_oos_sharpe"] = np.nanmean(oos, axis=1)
            out["positive_oos_share"] = (oos > 0).sum(axis=1) / len(symbols)
            out["dsr"] = np.nanmedian(pair_dsr, axis=1)
    out["_grid"] = np.arange(len(out))
    out = out.sort_values(["median_sharpe", "_grid"], ascending=[False, True], kind="mergesort", na_position="last")
    out = out.drop(columns="_grid").reset_index(drop=True)
    out.insert(0, "rank", np.arange(1, len(out) + 1))
    out.attrs.update(trials=trials, trials_sharpe_variance=variance)
    return out[list(UNIVERSE_COLUMNS)]


@dataclass(frozen=True)
class Leg:
    """One instrument's share of the portfolio: its bars' start times (ms), the chosen run's bar PnL
    and buy-and-hold's, and the run's int8 positions."""

    symbol: str
    start_time: npt.NDArray[np.int64]
    pnl: npt.NDArray[np.float64]
    hold: npt.NDArray[np.float64]
    positions: npt.NDArray[np.int8]
    oos_start: int | None


def _part_figures(pnl: np.ndarray, periods: float) -> dict[str, float]:
    n = len(pnl)
    if n == 0:
        return dict.fromkeys(PORTFOLIO_FIGURES, math.nan)
    mean = float(np.mean(pnl))
    std = float(np.std(pnl, ddof=1)) if n > 1 else math.nan
    equity = np.concatenate(([0.0], np.cumsum(pnl)))
    return {
        "sharpe": mean / std * math.sqrt(periods) if std > 0 else math.nan,
        "annual_return": mean * periods,
        "volatility": std * math.sqrt(periods),
        "max_drawdown": float(np.min(equity - np.maximum.accumulate(equity))),
        "total_return": float(equity[-1]),
    }


def portfolio_figures(pnl: np.ndarray, hold: np.ndarray, split_at: int, periods: float) -> dict[str, float]:
    """:data:`PORTFOLIO_FIGURES` of the portfolio's bar PnL in sample (bars before ``split_at``) and
    out of sample (``oos_``), and of buy-and-hold's (``benchmark_``, ``oos_benchmark_``): Sharpe
    ratio (mean / standard deviation with one degree of freedom x sqrt(bars per year)), annual
    return (mean x bars per year), volatility, maximum drawdown and total return (additive, the
    equity starting at 0)."""
    out: dict[str, float] = {}
    for prefix, values in (("", pnl), ("benchmark_", hold)):
        out |= {f"{prefix}{k}": v for k, v in _part_figures(values[:split_at], periods).items()}
        out |= {f"oos_{prefix}{k}": v for k, v in _part_figures(values[split_at:], periods).items()}
    return out


@dataclass(frozen=True)
class Portfolio:
    """The equal-weight portfolio of ``run`` across the instruments: ``equity`` (``start_time`` in
    ms, ``datetime``, ``pnl``, ``equity``, ``hold_pnl``, ``hold_equity``: the mean bar PnL of the
    instruments that have the bar, and its sum), ``figures`` (:func:`portfolio_figures`),
    ``oos_start`` (the first bar out of sample for every instrument; None without that part) and
    ``positions`` of the run per symbol (kept in memory only)."""

    run: Run
    equity: pd.DataFrame
    figures: dict[str, float]
    oos_start: str | None
    periods_per_year: float
    positions: dict[str, npt.NDArray[np.int8]] = field(default_factory=dict)


class PortfolioSums:
    """The equal-weight portfolio's running sums, a leg at a time in symbol order (so that its sums do
    not depend on how the legs were computed): on the union of the legs' bars, each bar's PnL sum and
    count.  A leg is dropped once added, but for its positions: the caller holds one leg at a time."""

    def __init__(self) -> None:
        self.times = np.empty(0, dtype=np.int64)
        self.sums = np.empty(0)
        self.holds = np.empty(0)
        self.counts = np.empty(0)
        self.starts: list[int | None] = []
        self.positions: dict[str, npt.NDArray[np.int8]] = {}

    def add(self, leg: Leg) -> None:
        """Add ``leg`` (the legs in symbol order)."""
        if not np.array_equal(self.times, leg.start_time):
            union = np.union1d(self.times, leg.start_time)
            if len(union) != len(self.times):
                where = np.searchsorted(union, self.times)
                for name in ("sums", "holds", "counts"):
                    grown = np.zeros(len(union))
                    grown[where] = getattr(self, name)
                    setattr(self, name, grown)
                self.times = union
        at = np.searchsorted(self.times, leg.start_time)
        self.sums[at] += leg.pnl
        self.holds[at] += leg.hold
        self.counts[at] += 1.0
        self.starts.append(leg.oos_start)
        self.positions[leg.symbol] = leg.positions

    def portfolio(self, run: Run) -> Portfolio:
        """The portfolio of ``run`` over the legs added: each bar's PnL the mean over the instruments
        that have that bar; out of sample from the latest first out-of-sample bar of the
        instruments, so that no instrument's in-sample bar is counted out of sample."""
        times = self.times
        pnl, hold = self.sums / self.counts, self.holds / self.counts
        starts = self.starts
        oos_ms = None if any(s is None for s in starts) else max(s for s in starts if s is not None)
        split_at = len(times) if oos_ms is None else int(np.searchsorted(times, oos_ms))
        stamps = pd.to_datetime(times, unit="ms", utc=True)
        periods = bars_per_year(stamps) if len(times) > 1 else math.nan
        equity = pd.DataFrame(
            {
                "start_time": times,
                "datetime": stamps.strftime("%Y-%m-%d %H:%M:%S"),
                "pnl": pnl,
                "equity": np.cumsum(pnl),
                "hold_pnl": hold,
                "hold_equity": np.cumsum(hold),
            }
        )
        return Portfolio(
            run=run,
            equity=equity,
            figures=portfolio_figures(pnl, hold, split_at, periods),
            oos_start=None if split_at >= len(times) else str(stamps[split_at]),
            periods_per_year=periods,
            positions=dict(self.positions),
        )


def portfolio_of(run: Run, legs: Sequence[Leg]) -> Portfolio:
    """The equal-weight portfolio of ``legs`` (:class:`PortfolioSums`, the legs in symbol order)."""
    sums = PortfolioSums()
    for leg in sorted(legs, key=lambda leg: leg.symbol):
        sums.add(leg)
    return sums.portfolio(run)


@dataclass(frozen=True)
class UniverseResult:
    """A scan of many instruments: ``results`` (each instrument's :class:`ScanResult`, by symbol in
    symbol order; its ``selection`` keeps the PBO without its logits), ``table`` (``universe.csv``,
    :func:`universe_table`), ``portfolio`` (the equal-weight portfolio of the table's first run) and
    ``skipped`` (symbol: why, for the instruments left out with ``skip_bad``)."""

    results: dict[str, ScanResult]
    table: pd.DataFrame
    portfolio: Portfolio
    skipped: dict[str, str] = field(default_factory=dict)

    @property
    def symbols(self) -> list[str]:
        """The instruments scanned, in symbol order."""
        return list(self.results)

    def best(self) -> Run:
        """The run with the best median in-sample Sharpe ratio across the instruments."""
        return run_of(self.table.iloc[0])

    def scan_table(self) -> pd.DataFrame:
        """``scan.csv`` of the universe: every instrument's table, ``symbol`` first, in symbol order."""
        return pd.concat(
            [r.table.assign(symbol=s)[["symbol", *r.table.columns]] for s, r in self.results.items()],
            ignore_index=True,
        )

    def best_runs(self) -> pd.DataFrame:
        """Per instrument its best in-sample run: ``symbol``, ``name``, ``sharpe``, ``oos_sharpe``,
        ``dsr``, and buy-and-hold's Sharpe ratios."""
        rows = []
        for symbol, result in self.results.items():
            top = result.table.iloc[0]
            rows.append(
                {
                    "symbol": symbol,
                    "name": top["name"],
                    "sharpe": top["sharpe"],
                    "oos_sharpe": top["oos_sharpe"],
                    "dsr": top["dsr"],
                    "benchmark_sharpe": result.benchmark.get("benchmark_sharpe", math.nan),
                    "oos_benchmark_sharpe": result.benchmark.get("oos_benchmark_sharpe", math.nan),
                }
            )
        return pd.DataFrame(rows)

    def sidecar(self) -> str:
        """``universe.json``: the instruments, the skipped ones, the best run and the portfolio's figures."""
        p = self.portfolio
        data: dict[str, Any] = {
            "instruments": {
                s: {
                    "source": r.settings.source,
                    "bars": r.settings.bars,
                    "start": r.settings.start,
                    "end": r.settings.end,
                }
                for s, r in self.results.items()
            },
            "skipped": self.skipped,
            "trials": int(self.table.attrs.get("trials", len(self.table) * len(self.results))),
            "portfolio": {
                "run": p.run.name,
                "oos_start": p.oos_start,
                "periods_per_year": p.periods_per_year,
                "figures": {k: (None if math.isnan(v) else v) for k, v in p.figures.items()},
            },
        }
        return json.dumps(data, indent=1) + "\n"
