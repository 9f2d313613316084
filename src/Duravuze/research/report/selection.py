"""The report's section "Is the best run real?": how much of the best in-sample run is selection.

Each figure comes with plain words on what it shows and which value is
worrying: the probabilistic and deflated Sharpe ratios of the top runs, the
probability of backtest overfitting with its logits, the degradation from
in-sample to out-of-sample Sharpe ratio, and the walk-forward equity.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze.research.backtest import NativeCosts
from Duravuze.research.report.figures import Curve, degradation_figure, logits_figure, walk_forward_figure
from Duravuze.research.report.tables import Cell, Row, fmt
from Duravuze.research.scan_result import ScanResult
from Duravuze.research.walk_forward import WalkForwardResult

__all__ = ["selection_section"]


def _dsr_rows(table: pd.DataFrame, count: int) -> list[Row]:
    rows = []
    for r in table.head(count).to_dict("records"):
        rows.append(
            Row(
                [
                    Cell(str(r["rank"]), "l"),
                    Cell(str(r["name"]), "l"),
                    Cell(fmt(r["sharpe"])),
                    Cell(fmt(r["psr"], "pct")),
                    Cell(fmt(r["dsr"], "pct")),
                    Cell(fmt(r["oos_sharpe"])),
                ]
            )
        )
    return rows


def selection_section(
    result: ScanResult, bars: pd.DataFrame, times: pd.DatetimeIndex, walked: WalkForwardResult | None
) -> dict[str, Any]:
    """The template's names of the section (``selection`` is None where the scan has no measures)."""
    chosen = result.selection
    if chosen is None:
        return {"selection": None}
    best = result.table.iloc[0]
    out: dict[str, Any] = {
        "selection": {
            "dsr_rows": _dsr_rows(result.table, 10),
            "best": str(best["name"]),
            "best_dsr": fmt(best["dsr"], "pct"),
            "trials": f"{chosen.trials:,}",
            "effective": fmt(chosen.effective_trials, "f1")
            if chosen.effective_trials == chosen.effective_trials
            else "\u2013",
            "correlation": fmt(chosen.mean_correlation),
            "pbo": fmt(chosen.pbo),
            "combinations": f"{len(chosen.logits):,}",
            "logits": logits_figure(chosen.logits, chosen.pbo) if chosen.logits else None,
            "degradation": degradation_figure(chosen.is_sharpe, chosen.oos_sharpe) if chosen.logits else None,
            "walk": None,
        }
    }
    if walked is not None:
        s = result.settings
        chg = np.asarray(bars["price_chg"], dtype=np.float64)
        first = int(np.searchsorted(times.asi8, walked.pnl.index[0].value))
        window = times[first:]
        winner = result.positions.get(str(best["name"]))
        costs: NativeCosts = {
            "fee": s.fee, "slippage": s.slippage, "financing": s.financing, "periods_per_year": s.periods_per_year
        }  # fmt: skip
        curves = [Curve("walk-forward", window, walked.pnl.to_numpy(), np.cumsum(walked.pnl.to_numpy()))]
        if winner is not None:
            pnl, cumu = _engine.backtest(np.ascontiguousarray(winner[first:]), chg[first:], s.leverage, **costs)
            curves.append(Curve(f"in-sample winner {best['name']}", window, pnl, cumu))
        ones = np.ones(len(window), dtype=np.int8)
        pnl, cumu = _engine.backtest(ones, chg[first:], s.leverage, enter=True, **costs)
        curves.append(Curve("buy and hold", window, pnl, cumu))
        folds = [
            Row(
                [
                    Cell(str(f["fold"]), "l"),
                    Cell(f"{f['train_start']:%Y-%m-%d} to {f['train_end']:%Y-%m-%d}", "l"),
                    Cell(f"{f['test_start']:%Y-%m-%d} to {f['test_end']:%Y-%m-%d}", "l"),
                    Cell(str(f["name"]), "l"),
                    Cell(fmt(f["train_sharpe"])),
                    Cell(fmt(f["test_sharpe"])),
                ],
                "oosneg" if f["test_sharpe"] < 0 else "",
            )
            for f in walked.folds.to_dict("records")
        ]
        out["selection"]["walk"] = {
            "figure": walk_forward_figure(curves, list(walked.folds["test_start"])),
            "folds": folds,
            "sharpe": fmt(walked.figures["sharpe"]),
        }
    return out
