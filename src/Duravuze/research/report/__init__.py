"""One self-contained HTML report of a scan or of strategy result files.

Figures are embedded as base64 PNG; the page has no script and loads nothing
from the network.  The page is rendered from ``report.html.j2`` (Jinja2);
the figures and tables it shows are computed in ``figures`` and ``tables``.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze.research.backtest import read_result_file
from Duravuze.research.bars import bar_times, bars_per_year
from Duravuze.research.frames import indicator
from Duravuze.research.metrics import FIGURES, figures_of
from Duravuze.research.report.figures import Curve, capture, equity_figure, headless
from Duravuze.research.report.page import render, write_page
from Duravuze.research.report.tables import (
    RANKED_COLUMNS,
    RUN_HEADERS,
    drawdown_rows,
    fmt,
    monthly_rows,
    ranked_rows,
)
from Duravuze.research.runs import columns_for, positions
from Duravuze.research.scan import ScanResult

__all__ = ["report", "report_from_files"]


def _curve_sections(
    plt: Any,
    curves: list[Curve],
    split_time: pd.Timestamp | None,
    indicator_values: np.ndarray | None,
    indicator_label: str,
    dpi: int,
) -> dict[str, Any]:
    from Duravuze import diagram

    out: dict[str, Any] = {"equity": None, "correlation": [], "bell": [], "indicator_label": indicator_label}
    if curves:
        best = curves[0]
        headers, monthly = monthly_rows(best)
        out |= {
            "equity": equity_figure(plt, curves, split_time, dpi),
            "split_marked": split_time is not None,
            "best": best.name,
            "monthly_headers": headers,
            "monthly": monthly,
            "drawdowns": drawdown_rows(best),
        }
    if len(curves) >= 2:
        frames = [pd.DataFrame({"datetime": c.times.tz_convert(None).to_numpy(), c.name: c.pnl}) for c in curves]
        out["correlation"] = capture(
            plt, lambda: diagram.plot_correlation_helper(frames, "PnL correlation of the top runs"), dpi
        )
    if indicator_values is not None and np.isfinite(indicator_values).sum() >= 2:
        ind = pd.DataFrame({"data": indicator_values})
        out["bell"] = capture(plt, lambda: diagram.plot_bell_curve(ind), dpi)
    return out


def _heatmaps(plt: Any, table: pd.DataFrame, count: int, dpi: int) -> tuple[list[tuple[str, str, str]], int] | None:
    from Duravuze import diagram

    thr = table[table["family"] == "threshold"]
    if not len(thr):
        return None
    modes = list(dict.fromkeys(thr["mode"]))[:count]
    figs = []
    for mode in modes:
        sub = thr[thr["mode"] == mode]
        frame = pd.DataFrame(
            {"param1": sub["window"].to_numpy(), "param2": sub["threshold"].to_numpy(), "SR": sub["sharpe"].to_numpy()}
        )
        caption = (
            f"{mode}: in-sample Sharpe by window (rows) and threshold (columns); "
            f"best out-of-sample Sharpe {fmt(float(sub['oos_sharpe'].max()))}"
        )
        for image in capture(plt, partial(diagram.plot_heatmap, frame), dpi):
            figs.append((image, f"Sharpe heatmap of {mode}", caption))
    return figs, len(modes)


def report(
    result: ScanResult,
    bars: pd.DataFrame,
    path: str | os.PathLike[str],
    top: int = 5,
    heatmaps: int = 8,
    rows: int = 40,
    title: str | None = None,
    dpi: int = 72,
) -> Path:
    """Write the HTML report of a :func:`~Duravuze.research.scan` to ``path``.

    ``result`` is the scan's result (or :meth:`ScanResult.load` of a saved
    one) and ``bars`` the bars it ran on.  The page holds the data summary,
    the ranked table (first ``rows`` runs, in and out of sample), Sharpe
    heatmaps by window x threshold for the ``heatmaps`` threshold modes with
    the best in-sample run (``diagram.plot_heatmap``), the equity and drawdown
    of the ``top`` runs on a time axis, the monthly returns and drawdown table
    of the best run, the correlation of the top runs' PnL
    (``diagram.plot_correlation_helper``) and the bell curve of the best run's
    indicator (``diagram.plot_bell_curve``).  The top runs' positions are
    taken from ``result.positions`` where it holds them.  Returns the path.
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
        ("Runs", f"{len(table):,} ({', '.join(f'{k} {v}' for k, v in table['family'].value_counts().items())})"),
        ("Costs", f"leverage {s.leverage:g}, fee {s.fee * 100:g}% per unit of position change"),
    ]
    curves = []
    best_indicator: tuple[np.ndarray, int] | None = None
    for run in result.top(top):
        pos = result.positions.get(run.name)
        if pos is None:
            pos = positions(run, columns_for(bars, run.family, run.window, s.band_width, s.column, run.slow))
        pnl, cumu = _engine.backtest(pos, chg, s.leverage)
        curves.append(Curve(run.name, times, pnl, cumu))
        if best_indicator is None and run.family != "macd":
            best_indicator = (indicator(bars, run.window, s.column), run.window)
    if best_indicator is None:
        best_indicator = (indicator(bars, 72, s.column), 72)
        label = "Indicator: z-score of the log close over 72 bars"
    elif s.column is None:
        label = f"Indicator of the best run: z-score of the log close over {best_indicator[1]} bars"
    else:
        label = f"Indicator column {s.column!r}"
    with headless() as plt:
        found = _heatmaps(plt, table, heatmaps, dpi)
        split_time = times[s.split_at] if s.split_at < s.bars else None
        sections = _curve_sections(plt, curves, split_time, best_indicator[0], label, dpi)
    text = render(
        title=title or "Duravuze scan report",
        summary=summary,
        ranking_note=(
            f"Ranked by in-sample Sharpe ratio; the first {min(rows, len(table))} of {len(table)} runs. "
            "Rows whose out-of-sample Sharpe ratio is negative are shaded: the in-sample rank did not carry over."
        ),
        run_headers=RUN_HEADERS,
        ranked_columns=RANKED_COLUMNS,
        ranked=ranked_rows(table, rows),
        heatmaps=None if found is None else found[0],
        heatmap_modes=0 if found is None else found[1],
        **sections,
    )
    return write_page(path, text)


def report_from_files(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    leverage: float = 1.0,
    periods_per_year: float | None = None,
    split: float = 1.0,
    title: str | None = None,
    dpi: int = 72,
) -> Path:
    """Write the HTML report of existing strategy result files.

    Each file is one run (named after the file); the figures are those of
    :func:`~Duravuze.research.stats` over the whole file (with ``split`` < 1,
    the last part is out of sample).  The indicator of the bell curve is the
    z-score of the log close of the first file over 72 bars.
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
        ("Costs", f"leverage {leverage:g}, fee 0.06% per unit of position change"),
    ]
    split_time = first_times[int(len(first_times) * split)] if split < 1.0 else None
    with headless() as plt:
        sections = _curve_sections(
            plt,
            ordered[:8],
            split_time,
            indicator(loaded[0], 72),
            "Indicator: z-score of the log close over 72 bars (first file)",
            dpi,
        )
    text = render(
        title=title or "Duravuze result-file report",
        summary=summary,
        ranking_note="Ranked by Sharpe ratio.",
        run_headers=RUN_HEADERS,
        ranked_columns=RANKED_COLUMNS,
        ranked=ranked_rows(table, len(table)),
        heatmaps=None,
        heatmap_modes=0,
        **sections,
    )
    return write_page(out, text)
