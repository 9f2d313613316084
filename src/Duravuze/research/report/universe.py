"""The report's universe section: the runs across instruments, their portfolio, each instrument's best run.

A heatmap of out-of-sample Sharpe ratio by run (the leading runs of the
universe table) and instrument, as coloured HTML grids (see ``grids``), the
equal-weight portfolio of the best run against equal-weight buy-and-hold, the
leading runs' figures across the instruments, and per instrument its own best
in-sample run.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from Duravuze.research.report.figures import Curve, equity_figure
from Duravuze.research.report.grids import instrument_grids
from Duravuze.research.report.tables import Cell, Row, fmt
from Duravuze.research.universe_result import UniverseResult

__all__ = ["universe_report", "universe_section"]


def _runs_rows(table: pd.DataFrame, count: int) -> list[Row]:
    rows = []
    for rec in table.head(count).to_dict("records"):
        rows.append(
            Row(
                [
                    Cell(str(rec["rank"]), "l"),
                    Cell(str(rec["name"]), "l"),
                    Cell(f"{int(rec['instruments'])}"),
                    Cell(fmt(rec["median_sharpe"])),
                    Cell(fmt(rec["mean_sharpe"])),
                    Cell(fmt(rec["median_oos_sharpe"])),
                    Cell(fmt(rec["mean_oos_sharpe"])),
                    Cell(fmt(rec["positive_oos_share"], "pct")),
                    Cell(fmt(rec["dsr"], "f3")),
                ],
                cls="oosneg" if not rec["median_oos_sharpe"] > 0 else "",
            )
        )
    return rows


def _best_rows(result: UniverseResult) -> list[Row]:
    chosen = result.best().name
    rows = []
    for rec in result.best_runs().to_dict("records"):
        table = result.results[rec["symbol"]].table.set_index("name")
        rows.append(
            Row(
                [
                    Cell(str(rec["symbol"]), "l"),
                    Cell(str(rec["name"]), "l"),
                    Cell(fmt(rec["sharpe"])),
                    Cell(fmt(rec["oos_sharpe"])),
                    Cell(fmt(rec["dsr"], "f3")),
                    Cell(fmt(float(table["sharpe"].to_numpy(dtype=float)[table.index.get_loc(chosen)]))),
                    Cell(fmt(float(table["oos_sharpe"].to_numpy(dtype=float)[table.index.get_loc(chosen)]))),
                    Cell(fmt(rec["benchmark_sharpe"])),
                    Cell(fmt(rec["oos_benchmark_sharpe"])),
                ],
                cls="oosneg" if not rec["oos_sharpe"] > 0 else "",
            )
        )
    return rows


def _portfolio_rows(figures: dict[str, float]) -> list[Row]:
    rows = []
    for label, prefix in (("in sample", ""), ("out of sample", "oos_")):
        cells = [Cell(label, "l")]
        for who in ("", "benchmark_"):
            key = f"{prefix}{who}"
            cells += [
                Cell(fmt(figures[f"{key}sharpe"])),
                Cell(fmt(figures[f"{key}annual_return"], "pct")),
                Cell(fmt(figures[f"{key}volatility"], "pct")),
                Cell(fmt(figures[f"{key}max_drawdown"], "pct")),
            ]
        rows.append(Row(cells))
    return rows


def universe_section(result: UniverseResult, runs: int = 15, instruments: int = 60) -> dict[str, Any]:
    """The template's ``universe``: the heatmap of the first ``runs`` runs x the first
    ``instruments`` instruments, the portfolio's figure and tables."""
    table = result.table
    symbols = result.symbols[:instruments]
    leading = table["name"].head(runs).tolist()
    sharpe = np.array(
        [
            result.results[s].table.set_index("name")["oos_sharpe"].reindex(leading).to_numpy(dtype=float)
            for s in symbols
        ]
    ).T.reshape(len(leading), len(symbols))
    p = result.portfolio
    times = pd.DatetimeIndex(pd.to_datetime(p.equity["start_time"], unit="ms", utc=True))
    pnl, hold = p.equity["pnl"].to_numpy(), p.equity["hold_pnl"].to_numpy()
    heatmaps, legend = instrument_grids(leading, symbols, sharpe)
    across = f"{p.run.name} across {len(result.symbols)} instruments"
    equity = equity_figure(
        [Curve(f"portfolio of {p.run.name}", times, pnl, np.cumsum(pnl))],
        Curve("equal-weight buy and hold", times, hold, np.cumsum(hold)),
        pd.Timestamp(p.oos_start) if p.oos_start else None,
        title=f"Equal-weight portfolio of {across} and equal-weight buy-and-hold",
        description="Cumulative PnL and drawdown in % of notional of the equal-weight portfolio of "
        f"{across} and equal-weight buy-and-hold",
    )
    shown = "" if len(symbols) == len(result.symbols) else f" (the first {len(symbols)} of {len(result.symbols)})"
    return {
        "instruments": len(result.symbols),
        "trials": f"{len(table) * len(result.symbols):,}",
        "best": p.run.name,
        "heatmaps": heatmaps,
        "heatmap_legend": legend,
        "heatmap_note": f"The {len(leading)} runs with the best median in-sample Sharpe ratio (rows, in rank order) "
        f"on every instrument{shown} (columns), out of sample: a run that works on one instrument and fails on "
        "its neighbours was fitted to noise.",
        "equity": equity,
        "portfolio_rows": _portfolio_rows(p.figures),
        "run_rows": _runs_rows(table, runs),
        "best_rows": _best_rows(result),
        "skipped": [f"{s}: {why}" for s, why in result.skipped.items()],
    }


def universe_report(
    result: UniverseResult, bars: pd.DataFrame, path: str | os.PathLike[str], top: int = 5, title: str | None = None
) -> Path:
    """Write the report of a scan of many instruments: the universe section first, then the report
    of the first instrument's own scan (``bars``: that instrument's bars)."""
    from Duravuze.research.report import report

    symbol = result.symbols[0]
    return report(
        result.results[symbol], bars, path, top=top, universe=universe_section(result),
        title=title or f"Duravuze universe scan report ({len(result.symbols)} instruments; details of {symbol})",
    )  # fmt: skip
