"""One self-contained HTML report of a scan or of strategy result files.

Figures are inline SVG and the page loads nothing from the network; a small inline script sorts the ranked table, which reads the same
without it.  The page is rendered from ``report.html.j2`` (Jinja2); its
figures are drawn in ``figures``, its coloured grids (heatmaps, correlation)
built as HTML tables in ``grids`` and its other tables laid out in ``tables``.
Building it costs time in proportion to the top runs times the bars, and
memory of a few float64 columns per top run.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from markupsafe import Markup

from Duravuze import _engine
from Duravuze.research.backtest import NativeCosts, read_result_file
from Duravuze.research.bars import bar_times, bars_per_year
from Duravuze.research.frames import indicator
from Duravuze.research.metrics import DEFINITIONS, FIGURES, figures_of
from Duravuze.research.report.figures import Curve, Drawn, distribution_figure, drawn, equity_figure
from Duravuze.research.report.grids import correlation_grid, heatmap_grids
from Duravuze.research.report.page import render, write_page
from Duravuze.research.report.selection import selection_section
from Duravuze.research.report.tables import (
    RANKED_COLUMNS,
    RUN_HEADERS,
    Cell,
    Row,
    drawdown_rows,
    fmt,
    monthly_rows,
    ranked_rows,
    trade_rows,
)
from Duravuze.research.runs import MODE_GRAMMAR, columns_for, positions
from Duravuze.research.scan_result import ScanResult
from Duravuze.research.trades import trades
from Duravuze.research.walk_forward import WalkForwardResult

__all__ = ["report", "report_from_files"]


def _glossary() -> list[tuple[str, str]]:
    named = {col: head for col, head, _, _ in RANKED_COLUMNS}
    out = []
    for figure in FIGURES:
        head = named.get(figure)
        out.append((f"{figure} ({head})" if head else figure, DEFINITIONS[figure]))
    out.append(("In sample / out of sample", "the first part of the bars, on which runs are ranked, and the rest, "
                "which no ranking saw; a run that is good only in sample was fitted to noise."))  # fmt: skip
    return out


@dataclass
class _Curves:
    """What the report keeps of the top runs' curves, in rank order: each drawn as the equity chart
    draws it and its bar PnL (for the correlation), and the best run's monthly and drawdown tables.
    A curve's cumulative PnL is let go once it is added, so the report holds one such column at a
    time, not one per run."""

    drawn: list[Drawn] = field(default_factory=list)
    pnl: list[np.ndarray] = field(default_factory=list)
    best: dict[str, Any] = field(default_factory=dict)

    def add(self, curve: Curve) -> None:
        if not self.drawn:
            headers, monthly = monthly_rows(curve)
            self.best = {
                "best": curve.name,
                "monthly_headers": headers,
                "monthly": monthly,
                "drawdowns": drawdown_rows(curve),
            }
        self.drawn.append(drawn(curve))
        self.pnl.append(curve.pnl)


def _curve_sections(
    curves: _Curves,
    benchmark: Drawn | None,
    split_time: pd.Timestamp | None,
    distribution: Markup | None,
    indicator_label: str,
) -> dict[str, Any]:
    out: dict[str, Any] = {
        "equity": None,
        "correlation": None,
        "correlation_legend": None,
        "distribution": distribution,
        "indicator_label": indicator_label,
        "trade_rows": None,
        "trade_count": 0,
    }
    if curves.drawn:
        marked = " The dotted line marks the start of the out-of-sample part." if split_time is not None else ""
        out |= {
            "equity": equity_figure(curves.drawn, benchmark, split_time),
            "equity_note": "Cumulative PnL in % of the position's notional (additive, at the scan's leverage and "
            "fee); buy-and-hold dashed." + marked,
            **curves.best,
        }
    if len(curves.drawn) >= 2:
        out["correlation"], out["correlation_legend"] = correlation_grid([c.name for c in curves.drawn], curves.pnl)
    return out


def _distribution(values: np.ndarray, label: str) -> Markup | None:
    return distribution_figure(values, label) if np.isfinite(values).sum() >= 2 else None


def _largest_moves(times: pd.DatetimeIndex, chg: np.ndarray, count: int = 3) -> str:
    size = np.nan_to_num(np.abs(chg[1:]), nan=-1.0, copy=False)
    found = np.argpartition(size, len(size) - count)[-count:] if len(size) > count else np.arange(len(size))
    order = [int(i) + 1 for i in sorted(found, key=lambda i: (-size[i], i))]  # the largest few, no full sort
    return ", ".join(f"{chg[i] * 100:+.2f}% at {times[i]:%Y-%m-%d %H:%M}" for i in order)


def _last_trades(bars: pd.DataFrame, pos: np.ndarray, count: int, **costs: Any) -> tuple[pd.DataFrame, int]:
    """The last ``count`` trades of a run and how many it made in all: the trades are listed from
    the bar before the first of them on, so the cost is that of the few shown, not of every trade."""
    held = np.asarray(pos)
    if held.dtype.kind == "f":
        held = np.nan_to_num(held, nan=0.0)
    opens = held != 0
    opens[1:] &= held[1:] != held[:-1]
    starts = np.flatnonzero(opens)
    del opens
    lo = max(int(starts[-count]) - 1, 0) if len(starts) > count else 0
    table = trades(bars.iloc[lo:], held[lo:], **costs)  # its first row may be the end of an earlier trade
    return table.tail(count).reset_index(drop=True), len(starts)


def _benchmark(times: pd.DatetimeIndex, chg: np.ndarray, leverage: float, costs: NativeCosts | None = None) -> Drawn:
    ones = np.ones(len(chg), dtype=np.int8)
    if costs is None:
        pnl, cumu = _engine.backtest(ones, chg, leverage, enter=True)
    else:
        pnl, cumu = _engine.backtest(ones, chg, leverage, enter=True, **costs)
    return drawn(Curve("buy and hold", times, pnl, cumu))


def _benchmark_rows(result: ScanResult) -> list[Row]:
    mark = result.benchmark
    rows = []
    for label, prefix in (("in sample", ""), ("out of sample", "oos_")):
        if f"{prefix}benchmark_sharpe" not in mark:
            continue
        best = result.table.iloc[0]
        rows.append(
            Row(
                [
                    Cell(label, "l"),
                    Cell(fmt(mark[f"{prefix}benchmark_sharpe"])),
                    Cell(fmt(mark[f"{prefix}benchmark_annual_return"], "pct")),
                    Cell(fmt(mark[f"{prefix}benchmark_max_drawdown"], "pct")),
                    Cell(fmt(best[f"{prefix}sharpe"])),
                    Cell(fmt(best[f"{prefix}annual_return"], "pct")),
                    Cell(fmt(best[f"{prefix}max_drawdown"], "pct")),
                ]
            )
        )
    return rows


def report(
    result: ScanResult,
    bars: pd.DataFrame,
    path: str | os.PathLike[str],
    top: int = 5,
    heatmaps: int = 8,
    rows: int = 40,
    title: str | None = None,
    walked: WalkForwardResult | None = None,
    universe: dict[str, Any] | None = None,
) -> Path:
    """Write the HTML report of a :func:`~Duravuze.research.scan` to ``path``.

    ``result`` is the scan's result (or :meth:`ScanResult.load` of a saved
    one) and ``bars`` the bars it ran on.  The page holds the data summary,
    the settings, the ranked table (first ``rows`` runs, in and out of sample,
    sortable), Sharpe heatmaps by window x threshold for the ``heatmaps``
    threshold modes with the best in-sample runs, the equity and drawdown of
    the ``top`` runs and buy-and-hold on a time axis, the monthly returns and
    drawdown table of the best run, the correlation of the top runs' PnL, the
    distribution of the best run's indicator, the best run's trades, the
    section "Is the best run real?" (PSR and DSR, PBO, degradation, and with
    ``walked``, a :func:`~Duravuze.research.walk_forward` of the same grid,
    its equity) and a glossary.  The top runs' positions are taken from
    ``result.positions`` where it holds them.  ``universe``: the universe
    section of a scan of many instruments (:mod:`.universe`), shown first.
    Returns the path.
    """
    if not isinstance(result, ScanResult):
        raise TypeError(f"report: expected the ScanResult of research.scan, got {type(result).__name__}")
    table, s = result.table, result.settings
    times = bar_times(bars)
    if len(times) != s.bars:
        raise ValueError(f"report: the scan ran on {s.bars} bars, these are {len(times)}")
    chg = np.asarray(bars["price_chg"], dtype=np.float64)
    close = np.asarray(bars["close"], dtype=np.float64)
    span_days = (times[-1] - times[0]).total_seconds() / 86400
    oos = (
        f"{s.bars - s.split_at:,} bars from {times[s.split_at]:%Y-%m-%d %H:%M}"
        if s.split_at < s.bars
        else "none (split 1.0)"
    )
    families = ", ".join(f"{k} {v}" for k, v in table["family"].value_counts().items())
    summary = [
        ("Source", s.source),
        ("Span", f"{times[0]:%Y-%m-%d %H:%M} to {times[-1]:%Y-%m-%d %H:%M} UTC ({span_days:,.0f} days)"),
        ("Bars", f"{s.bars:,}"),
        (
            "Bars per year",
            f"{s.periods_per_year:,.6g}" + (" (given)" if s.periods_given else " (inferred from the time stamps)"),
        ),
        ("In sample", f"{s.split_at:,} bars, to {times[s.split_at - 1]:%Y-%m-%d %H:%M}"),
        ("Out of sample", oos),
        ("Close", f"first {close[0]:,.6g}, last {close[-1]:,.6g}, min {close.min():,.6g}, max {close.max():,.6g}"),
        ("Largest one-bar moves", _largest_moves(times, chg)),
        ("Runs", f"{len(table):,} ({families})"),
    ]
    settings = [
        *([("Command", s.command)] if s.command else []),
        ("Modes", ", ".join(s.modes)),
        ("Windows", ", ".join(map(str, s.windows))),
        ("Thresholds", ", ".join(f"{t:g}" for t in s.thresholds)),
        ("Indicator", f"column {s.column!r}" if s.column else "z-score of the log close over each window"),
        ("Band width", f"{s.band_width:g} rolling standard deviations"),
        ("MACD", f"fast = window, slow = window x 26/12, signal {s.macd_signal}"),
        ("Split", f"{s.split:g} of the bars in sample"),
        (
            "Costs",
            f"leverage {s.leverage:g}; fee {s.fee * 100:g}% and slippage {s.slippage * 100:g}% of notional per unit "
            f"of position change; financing {s.financing * 100:g}% a year on the position held",
        ),
        ("Blocks", f"{s.blocks} blocks of the in-sample part for the probability of backtest overfitting"),
        ("Versions", ", ".join(f"{k} {v}" for k, v in s.versions.items()) or s.version),
        *([("Run time", f"{s.seconds:.1f} s")] if s.seconds is not None else []),
    ]
    costs: NativeCosts = {
        "fee": s.fee, "slippage": s.slippage, "financing": s.financing, "periods_per_year": s.periods_per_year
    }  # fmt: skip
    curves = _Curves()
    best_trades: tuple[pd.DataFrame, int] | None = None
    distribution: tuple[Markup | None, str] | None = None
    for run in result.top(top):
        pos = result.positions.get(run.name)
        if pos is None:
            pos = positions(run, columns_for(bars, run.family, run.window, s.band_width, s.column, run.slow))
        pnl, cumu = _engine.backtest(pos, chg, s.leverage, **costs)
        curves.add(Curve(run.name, times, pnl, cumu))
        del pnl, cumu
        if best_trades is None:
            best_trades = _last_trades(bars, pos, 30, leverage=s.leverage, fee=s.fee, slippage=s.slippage,
                                       financing=s.financing, periods_per_year=s.periods_per_year)  # fmt: skip
        if distribution is None and run.family != "macd":
            label = (
                f"The best run's indicator: z-score of the log close over {run.window} bars"
                if s.column is None
                else f"The indicator column {s.column!r}"
            )
            distribution = (_distribution(indicator(bars, run.window, s.column), label), label)
    if distribution is None:
        label = "The z-score of the log close over 72 bars"
        distribution = (_distribution(indicator(bars, 72, s.column), label), label)
    found, legend = heatmap_grids(table, heatmaps)
    split_time = times[s.split_at] if s.split_at < s.bars else None
    sections = _curve_sections(curves, _benchmark(times, chg, s.leverage, costs), split_time, *distribution)
    sections |= selection_section(result, bars, times, walked)
    if best_trades is not None:
        sections |= {"trade_rows": trade_rows(best_trades[0]), "trade_count": best_trades[1]}
    text = render(
        title=title or "Duravuze scan report",
        summary=summary,
        settings=settings,
        ranking_note=(
            f"Ranked by in-sample Sharpe ratio; the first {min(rows, len(table)):,} of {len(table):,} runs. "
            "Rows whose out-of-sample Sharpe ratio is negative are shaded: the in-sample rank did not carry over. "
            "Click a column's header to sort by it."
        ),
        run_headers=RUN_HEADERS,
        ranked_columns=RANKED_COLUMNS,
        ranked=ranked_rows(table, rows),
        heatmaps=found,
        heatmap_legend=legend,
        heatmap_note=f"The {len(found)} threshold modes with the best in-sample runs, in rank order, on one scale; "
        "red cells lose, green cells gain, white is a Sharpe ratio of 0.",
        glossary=_glossary(),
        modes_glossary=list(MODE_GRAMMAR),
        benchmark_rows=_benchmark_rows(result),
        **sections,
        **({"universe": universe} if universe else {}),
    )
    return write_page(path, text)


def report_from_files(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    leverage: float = 1.0,
    periods_per_year: float | None = None,
    split: float = 1.0,
    title: str | None = None,
) -> Path:
    """Write the HTML report of existing strategy result files.

    Each file is one run (named after the file); the figures are those of
    :func:`~Duravuze.research.stats` over the whole file (with ``split`` < 1,
    the last part is out of sample).  The indicator of the distribution is the
    z-score of the log close of the first file over 72 bars; buy-and-hold is
    that of the first file.
    """
    files = [Path(p) for p in paths]
    loaded = [read_result_file(p) for p in files]
    first_times = pd.DatetimeIndex(loaded[0]["datetime"])
    periods = float(periods_per_year) if periods_per_year is not None else bars_per_year(first_times)
    rows = []
    curves = []
    for path, frame in zip(files, loaded):
        times = pd.DatetimeIndex(frame["datetime"])
        n = len(frame)
        split_at = n if split >= 1.0 else int(n * split)
        pos = frame["pos"].to_numpy(dtype=np.float64)
        chg = frame["price_chg"].to_numpy(dtype=np.float64)
        row: dict[str, Any] = {"family": "file", "mode": path.name, "window": "", "slow_window": np.nan}
        row["threshold"] = np.nan
        row.update(figures_of(_engine.figures(pos, chg, leverage, 0, split_at), periods, times[:split_at]))
        if split_at < n:
            oos = figures_of(_engine.figures(pos, chg, leverage, split_at, n), periods, times[split_at:])
            row.update({f"oos_{k}": v for k, v in oos.items()})
        else:
            row.update({f"oos_{k}": np.nan for k in FIGURES})
        row["name"] = path.stem
        rows.append(row)
        pnl, cumu = _engine.backtest(pos, chg, leverage)
        curves.append((row["sharpe"], Curve(path.stem, times, pnl, cumu)))
    table = pd.DataFrame(rows).sort_values("sharpe", ascending=False, kind="mergesort").reset_index(drop=True)
    table.insert(0, "rank", np.arange(1, len(table) + 1))
    ordered = [c for _, c in sorted(curves, key=lambda sc: -sc[0] if not math.isnan(sc[0]) else math.inf)]
    span_days = (first_times[-1] - first_times[0]).total_seconds() / 86400
    first_chg = loaded[0]["price_chg"].to_numpy(dtype=np.float64)
    summary: list[tuple[str, str | list[str]]] = [
        ("Files", [str(p) for p in files]),
        (
            "Span",
            f"{first_times[0]:%Y-%m-%d %H:%M} to {first_times[-1]:%Y-%m-%d %H:%M} UTC ({span_days:,.0f} days, first file)",
        ),
        ("Bars", f"{len(loaded[0]):,} (first file)"),
        (
            "Bars per year",
            f"{periods:,.6g}" + (" (given)" if periods_per_year is not None else " (inferred from the time stamps)"),
        ),
        ("Largest one-bar moves", _largest_moves(first_times, first_chg) + " (first file)"),
        ("Costs", f"leverage {leverage:g}, fee 0.06% of notional per unit of position change"),
    ]
    split_time = first_times[int(len(first_times) * split)] if split < 1.0 else None
    kept = _Curves()
    for curve in ordered[:8]:
        kept.add(curve)
    label = "z-score of the log close over 72 bars (first file)"
    sections = _curve_sections(
        kept,
        _benchmark(first_times, first_chg, leverage),
        split_time,
        _distribution(indicator(loaded[0], 72), label),
        label,
    )
    text = render(
        title=title or "Duravuze result-file report",
        summary=summary,
        settings=None,
        ranking_note="Ranked by Sharpe ratio. Click a column's header to sort by it.",
        run_headers=RUN_HEADERS,
        ranked_columns=RANKED_COLUMNS,
        ranked=ranked_rows(table, len(table)),
        heatmaps=[],
        heatmap_legend=None,
        heatmap_note="",
        glossary=_glossary(),
        modes_glossary=[],
        benchmark_rows=[],
        selection=None,
        **sections,
    )
    return write_page(out, text)
