"""The report's tables as plain data (text and classes per cell); the template lays them out."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from Duravuze.research.report.figures import Curve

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


def monthly_rows(curve: Curve) -> tuple[list[str], list[Row]]:
    """Headers and rows of the monthly returns (sum of the bar PnL per calendar month, UTC)."""
    index = pd.DatetimeIndex(curve.times.tz_convert(None))
    monthly = pd.Series(curve.pnl, index=index).groupby([index.year, index.month]).sum()
    scale = float(np.nanmax(np.abs(monthly.to_numpy()))) if len(monthly) else 1.0
    scale = scale or 1.0
    rows = []
    for year in sorted({y for y, _ in monthly.index}):
        cells = [Cell(str(year), "l")]
        total = 0.0
        for m in range(1, 13):
            if (year, m) not in monthly.index:
                cells.append(Cell(""))
                continue
            v = float(monthly.loc[(year, m)])
            total += v
            a = min(1.0, abs(v) / scale) * 0.75
            color = f"rgba(26,127,55,{a:.2f})" if v >= 0 else f"rgba(207,34,46,{a:.2f})"
            cells.append(Cell(f"{v * 100:.1f}%", style=f"background:{color}"))
        cells.append(Cell(f"{total * 100:.1f}%", "total"))
        rows.append(Row(cells))
    return ["Year", *_MONTHS, "Year"], rows


def drawdown_rows(curve: Curve, count: int = 5) -> list[Row]:
    """The ``count`` deepest drawdowns: depth, peak, trough, recovery and length in days."""
    cumu = curve.cumu
    dd = cumu - np.maximum.accumulate(cumu)
    episodes: list[tuple[float, int, int, int | None]] = []
    k, n = 0, len(cumu)
    while k < n:
        if dd[k] < 0:
            start = k - 1 if k > 0 else 0
            j = k
            while j < n and dd[j] < 0:
                j += 1
            trough = k + int(np.argmin(dd[k:j]))
            episodes.append((float(dd[trough]), start, trough, j if j < n else None))
            k = j
        else:
            k += 1
    episodes.sort(key=lambda e: e[0])
    t = curve.times
    rows = []
    for depth, start, trough, end in episodes[:count]:
        length = (t[end] - t[start]).total_seconds() / 86400 if end is not None else None
        rows.append(
            Row(
                [
                    Cell(f"{depth * 100:.1f}%"),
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
