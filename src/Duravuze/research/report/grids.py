"""The report's coloured grids, as HTML tables rather than images: the Sharpe
heatmaps by window x threshold, the out-of-sample Sharpe ratio of the leading
runs by instrument and the correlation of the top runs' PnL.

Text in them is the page's own (sharp at any zoom, found by search), every
value is written in its cell with two decimals, and the colours are on
diverging scales centred at 0 (see ``scale``).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd

from Duravuze.research.report.scale import CORRELATION, GAINS, Scale
from Duravuze.research.report.tables import Cell, fmt

__all__ = ["Grid", "Legend", "correlation_grid", "correlation_matrix", "heatmap_grids", "instrument_grids"]


@dataclass(frozen=True)
class Legend:
    """The scale of one or more grids: its colours from ``-reach`` to ``reach`` and what it measures."""

    low: str
    high: str
    style: str
    label: str


@dataclass(frozen=True)
class Grid:
    """A table of coloured cells: ``rows`` of (label, cells) under ``columns``, with the axes named."""

    title: str
    label: str  # what the grid shows, for screen readers (the table's aria-label)
    row_axis: str
    column_axis: str
    columns: list[str]
    rows: list[tuple[str, list[Cell]]]
    column_titles: list[str] | None = None  # the columns in full, where they are shown turned and cut short


def _reach(values: np.ndarray) -> float:
    finite = np.abs(values[np.isfinite(values)])
    return float(finite.max()) if len(finite) and finite.max() > 0 else 1.0


def _cells(values: np.ndarray, reach: float, scale: Scale) -> list[list[Cell]]:
    return [[Cell(fmt(float(v)), style=scale.colour(float(v), reach)) for v in row] for row in values]


def heatmap_grids(table: pd.DataFrame, count: int) -> tuple[list[Grid], Legend | None]:
    """In-sample Sharpe ratio by window (rows) and threshold (columns) of the ``count`` threshold
    modes with the best runs, in rank order, on one scale centred at 0 shared by all of them."""
    thr = table[(table["family"] == "threshold") & table["threshold"].notna()]  # rules that read the threshold
    pivots = []
    for mode in list(dict.fromkeys(thr["mode"]))[:count]:
        sub = thr[thr["mode"] == mode]
        pivots.append(
            (str(mode), sub.pivot_table(index="window", columns="threshold", values="sharpe", aggfunc="first"))
        )
    if not pivots:
        return [], None
    reach = _reach(np.concatenate([p.to_numpy().ravel() for _, p in pivots]))
    grids = [
        Grid(
            title=mode,
            label=f"Sharpe ratio heatmap of {mode}",
            row_axis="window (bars)",
            column_axis="threshold",
            columns=[f"{t:g}" for t in grid.columns],
            rows=[(str(w), cells) for w, cells in zip(grid.index, _cells(grid.to_numpy(), reach, GAINS))],
        )
        for mode, grid in pivots
    ]
    return grids, Legend(f"{-reach:.2f}", f"{reach:.2f}", GAINS.gradient(), "in-sample Sharpe ratio")


_ACROSS = 20
"""Instruments per grid of :func:`instrument_grids`: 20 columns of numbers fit the page's width."""

_SHORT = 10
"""Characters of an instrument's name shown over its column (the name in full is its title)."""


def _short(name: str) -> str:
    return name if len(name) <= _SHORT else name[: _SHORT - 1] + "\u2026"


def instrument_grids(runs: Sequence[str], symbols: Sequence[str], sharpe: np.ndarray) -> tuple[list[Grid], Legend]:
    """Out-of-sample Sharpe ratio by run (rows, ``sharpe``'s rows) and instrument (columns), on one
    scale centred at 0, in grids of at most 20 instruments each (as even as they go) so that every
    value is written in its cell and the page needs no sideways scrolling."""
    values = np.asarray(sharpe, dtype=np.float64).reshape(len(runs), len(symbols))
    reach = _reach(values)
    parts = max(1, math.ceil(len(symbols) / _ACROSS))
    size = math.ceil(len(symbols) / parts) if symbols else 0
    grids = []
    for start in range(0, len(symbols), size or 1):
        names = list(symbols[start : start + size])
        part = f" (instruments {start + 1}\u2013{start + len(names)} of {len(symbols)})" if parts > 1 else ""
        grids.append(
            Grid(
                title=f"Out-of-sample Sharpe ratio by run and instrument{part}",
                label=f"Out-of-sample Sharpe ratio heatmap of the leading runs by instrument{part}",
                row_axis="run",
                column_axis="instrument",
                columns=[_short(s) for s in names],
                column_titles=names,
                rows=[
                    (str(run), cells) for run, cells in zip(runs, _cells(values[:, start : start + size], reach, GAINS))
                ],
            )
        )
    return grids, Legend(f"{-reach:.2f}", f"{reach:.2f}", GAINS.gradient(), "out-of-sample Sharpe ratio")


def _dot(x: np.ndarray, y: np.ndarray) -> float:
    """The dot product in numpy's own loop: BLAS's threads cost milliseconds when the cores are busy."""
    return float(np.einsum("i,i->", x, y))


def _pair(x: np.ndarray, y: np.ndarray) -> float:
    """The correlation of two series over the bars where both are finite (NaN where one is flat)."""
    both = np.isfinite(x) & np.isfinite(y)
    x, y = x[both], y[both]
    n = len(x)
    if n < 2:
        return np.nan
    mx, my = x.mean(), y.mean()
    vx, vy = _dot(x, x) / n - mx * mx, _dot(y, y) / n - my * my
    return (_dot(x, y) / n - mx * my) / np.sqrt(vx * vy) if vx > 0 and vy > 0 else np.nan


def correlation_matrix(pnl: Sequence[np.ndarray]) -> np.ndarray:
    """Pearson correlation of the series in ``pnl`` (over the bars where both are finite; NaN where
    one does not vary), from dot products: the series are never copied side by side, and each
    is read once for its mean and spread and once per pair."""
    k = len(pnl)
    out = np.full((k, k), np.nan)
    if not all(np.isfinite(p).all() for p in pnl):
        for i in range(k):
            for j in range(i, k):
                out[i, j] = out[j, i] = _pair(pnl[i], pnl[j])
        return np.asarray(np.clip(out, -1.0, 1.0), dtype=np.float64)
    n = len(pnl[0]) if k else 0
    if n < 2:
        return out
    means = [float(p.mean()) for p in pnl]
    spread = [_dot(p, p) / n - m * m for p, m in zip(pnl, means)]
    for i in range(k):
        for j in range(i, k):
            if spread[i] > 0 and spread[j] > 0:
                cov = (_dot(pnl[i], pnl[j]) / n - means[i] * means[j]) if i != j else spread[i]
                out[i, j] = out[j, i] = cov / np.sqrt(spread[i] * spread[j])
    return np.asarray(np.clip(out, -1.0, 1.0), dtype=np.float64)


def correlation_grid(names: Sequence[str], pnl: Sequence[np.ndarray]) -> tuple[Grid, Legend]:
    """The correlation of the runs' bar PnL, names in full, from -1 (blue) to 1 (red)."""
    matrix = correlation_matrix(pnl)
    grid = Grid(
        title="",
        label="Correlation matrix of the top runs' bar PnL",
        row_axis="run",
        column_axis="",
        columns=list(names),
        rows=[(name, cells) for name, cells in zip(names, _cells(matrix, 1.0, CORRELATION))],
    )
    return grid, Legend("-1.00", "1.00", CORRELATION.gradient(), "Pearson correlation")
