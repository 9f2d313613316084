"""The report's tables as plain data (text and classes per cell); the template lays them out."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from Duravuze.research.report.figures import Curve
from Duravuze.research.report.scale import GAINS

__all__ = [
    "RANKED_COLUMNS",
    "RUN_HEADERS",
    "Cell",
    "Row",
    "drawdown_rows",
    "fmt",
    "monthly_rows",
    "ranked_rows",
    "trade_rows",
]


@dataclass(frozen=True)
class Cell:
    text: str
    cls: str = ""
    style: str = ""
    sort: float | None = None  # the number a click on the column sorts by


@dataclass(frozen=True)
class Row:
    cells: list[Cell]
    cls: str = ""
    run: str = ""


def fmt(value: Any, kind: str = "f2") -> str:
    """A figure as the report shows it: NaN and None as a dash, percentages with one decimal."""
    if value is None:
        return "\u2013"
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "\u2013"
        if math.isinf(value):
            return "\u221e" if value > 0 else "\u2212\u221e"
        if kind == "pct":
            return f"{value * 100:.1f}%"
        if kind == "f3":
            return f"{value:.3f}"
        if kind == "g":
            return f"{value:g}"
        if kind == "f1":
            return f"{value:,.1f}"
        if kind == "d":
            return f"{int(value)}"
        return f"{value:.2f}"
    if kind == "d" and isinstance(value, (int, np.integer)):
        return f"{int(value)}"
    return str(value)


RANKED_COLUMNS: list[tuple[str, str, str, str]] = [
    # column, header, format, group
    ("sharpe", "Sharpe", "f2", "is"),
    ("dsr", "DSR", "pct", "is"),
    ("annual_return", "AR", "pct", "is"),
    ("max_drawdown", "MDD", "pct", "is"),
    ("calmar", "CR", "f2", "is"),
    ("trades", "Trades", "d", "is"),
    ("win_rate", "Win rate", "pct", "is"),
    ("profit_factor", "PF", "f2", "is"),
    ("oos_sharpe", "Sharpe", "f2", "oos"),
    ("oos_annual_return", "AR", "pct", "oos"),
    ("oos_max_drawdown", "MDD", "pct", "oos"),
    ("oos_trades", "Trades", "d", "oos"),
]
RUN_HEADERS = ("Rank", "Run", "Mode", "Window", "Threshold")


def _number(value: Any) -> float | None:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def ranked_rows(table: pd.DataFrame, limit: int) -> list[Row]:
    """The first ``limit`` runs of a scan table, a row each; negative out-of-sample Sharpe shaded."""
    rows = []
    for record in table.head(limit).to_dict("records"):
        r: dict[str, Any] = {str(k): v for k, v in record.items()}
        oos = r.get("oos_sharpe", math.nan)
        window = f"{r['window']}" + (f"/{int(r['slow_window'])}" if r["family"] == "macd" else "")
        mode = {"band": f"band:{r['mode']}"}.get(str(r["family"]), str(r["mode"]))
        cells = [
            Cell(str(r["rank"]), "l", sort=_number(r["rank"])),
            Cell(str(r["name"]), "l run"),
            Cell(mode, "l"),
            Cell(window, "l", sort=_number(r["window"])),
            Cell(fmt(r["threshold"], "g"), "l", sort=_number(r["threshold"])),
        ]
        cells += [
            Cell(fmt(r.get(col, math.nan), kind), group, sort=_number(r.get(col)))
            for col, _, kind, group in RANKED_COLUMNS
        ]
        negative = isinstance(oos, float) and oos < 0
        rows.append(Row(cells, "oosneg" if negative else "", str(r["name"])))
    return rows


_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def _months(curve: Curve) -> dict[tuple[int, int], float]:
    """The sum of the bar PnL per calendar month (UTC) that has bars, by (year - 1970, month - 1)."""
    stamps = curve.times.asi8.view(f"datetime64[{curve.times.unit}]")
    if len(stamps) == 0:
        return {}
    if len(stamps) > 1 and bool((stamps[1:] >= stamps[:-1]).all()):  # in order: cut at each month's first bar
        first, last = (int(t) for t in stamps[[0, -1]].astype("datetime64[M]").view(np.int64))
        months = np.arange(first, last + 1)
        cuts = np.searchsorted(stamps, months.view("datetime64[M]").astype(stamps.dtype))
        ends = np.append(cuts[1:], len(stamps))
        held = cuts < ends
        sums = np.add.reduceat(curve.pnl, cuts[held]) if held.any() else np.zeros(0)
        return {divmod(int(m), 12): float(v) for m, v in zip(months[held], sums)}
    month = stamps.astype("datetime64[M]").view(np.int64)  # months since 1970
    first = int(month.min())
    np.subtract(month, first, out=month)
    sums = np.bincount(month, weights=curve.pnl)
    seen = np.bincount(month) > 0
    return {divmod(first + int(k), 12): float(sums[k]) for k in np.flatnonzero(seen)}


def monthly_rows(curve: Curve) -> tuple[list[str], list[Row]]:
    """Headers and rows of the monthly returns (sum of the bar PnL per calendar month, UTC)."""
    monthly = _months(curve)

    scale = max((abs(v) for v in monthly.values() if math.isfinite(v)), default=1.0) or 1.0
    rows = []
    for year in sorted({y for y, _ in monthly}):
        cells = [Cell(str(1970 + year), "l")]
        total = 0.0
        for m in range(12):
            if (year, m) not in monthly:
                cells.append(Cell(""))
                continue
            v = monthly[(year, m)]
            total += v
            cells.append(Cell(f"{v * 100:.1f}%", style=GAINS.colour(v, scale)))
        cells.append(Cell(f"{total * 100:.1f}%", "total"))
        rows.append(Row(cells))
    return ["Year", *_MONTHS, "Year"], rows


def drawdown_rows(curve: Curve, count: int = 5) -> list[Row]:
    """The ``count`` deepest drawdowns: depth, peak, trough, recovery and length in days."""
    cumu = curve.cumu
    dd = np.maximum.accumulate(cumu)
    np.subtract(cumu, dd, out=dd)
    under = dd < 0
    edges = np.flatnonzero(np.diff(under.view(np.int8)))  # last bar before each change
    begins = list(edges[~under[edges]] + 1)  # first bar under water of each episode
    ends = list(edges[under[edges]] + 1)  # first bar back at the peak
    if len(dd) and under[0]:
        begins.insert(0, 0)
    del under
    starts = np.asarray(begins, dtype=np.int64)
    depth = np.minimum.reduceat(dd, starts) if len(starts) else np.zeros(0)
    t = curve.times
    rows = []
    for e in np.argsort(depth, kind="stable")[:count]:
        k = int(starts[e])
        end = ends[e] if e < len(ends) else None
        trough = k + int(np.argmin(dd[k:end]))
        start = k - 1 if k > 0 else 0
        length = (t[end] - t[start]).total_seconds() / 86400 if end is not None else None
        rows.append(
            Row(
                [
                    Cell(f"{dd[trough] * 100:.1f}%"),
                    Cell(f"{t[start]:%Y-%m-%d %H:%M}", "l"),
                    Cell(f"{t[trough]:%Y-%m-%d %H:%M}", "l"),
                    Cell("not recovered" if end is None else f"{t[end]:%Y-%m-%d %H:%M}", "l"),
                    Cell("\u2013" if length is None else f"{length:.1f}"),
                ]
            )
        )
    return rows


def trade_rows(table: pd.DataFrame, count: int = 30) -> list[Row]:
    """The last ``count`` trades of a trade table: entry, exit, side, bars, return, MAE and MFE."""
    rows = []
    for t in table.tail(count).to_dict("records"):
        rows.append(
            Row(
                [
                    Cell(f"{t['entry_time']:%Y-%m-%d %H:%M}", "l"),
                    Cell(f"{t['exit_time']:%Y-%m-%d %H:%M}", "l"),
                    Cell(str(t["side"]), "l"),
                    Cell(str(t["bars"])),
                    Cell(fmt(t["return"], "pct")),
                    Cell(fmt(t["mae"], "pct")),
                    Cell(fmt(t["mfe"], "pct")),
                ],
                "loss" if t["return"] < 0 else "",
            )
        )
    return rows
