"""The report's figures, as inline SVG charts (see ``svg``) with their legends as text.

The report draws its own figures rather than reusing the documented diagram
functions, whose looks are fixed for their own callers: a histogram under the
fitted normal curve, equity and drawdown in % of notional beside buy-and-hold
on a date axis, the PBO logits, the degradation scatter and the walk-forward
equity.  (Its grids, the heatmaps and the correlation matrix, are HTML
tables: see ``grids``.)  Labels are shown as written.

A long series is drawn through its envelope (:func:`envelope`: the first,
lowest, highest and last point of each slice of bars, one slice per pixel
column), which covers the same pixels as the whole line, so a figure costs the
same at 10^4 bars and at 10^7.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd
from markupsafe import Markup

from Duravuze.research.report.svg import COLOURS, Chart, Panel, date_ticks, number_ticks, padded

__all__ = [
    "Curve",
    "Drawn",
    "degradation_figure",
    "distribution_figure",
    "drawn",
    "envelope",
    "equity_figure",
    "logits_figure",
    "walk_forward_figure",
]

WIDE = 1280
"""Width in px of the figures over time (the page's width less its margins)."""
_LEFT, _PLOT = 80, WIDE - 100  # the equity chart's left margin and plot width in px

_BENCHMARK = "#57606a"
_FILL = "#8fb8de"
_MARK = "#cf222e"


@dataclass(frozen=True)
class Curve:
    """One run's PnL over time: per bar and cumulative."""

    name: str
    times: pd.DatetimeIndex
    pnl: np.ndarray
    cumu: np.ndarray


def envelope(values: np.ndarray, slices: int) -> np.ndarray:
    """Indices of the points that draw ``values`` as a line over ``slices`` pixel columns: the
    first, lowest, highest and last of each of about ``slices`` equal slices, in order (every
    index of a short series).  The line through them covers the same pixels as the whole."""
    n = len(values)
    if n <= 4 * slices:
        return np.arange(n)
    size = n // slices
    whole = n // size * size
    body = values[:whole].reshape(-1, size)
    starts = np.arange(0, whole, size)
    picked = [starts, starts + body.argmin(axis=1), starts + body.argmax(axis=1), starts + size - 1]
    if whole < n:  # the last, shorter slice
        rest = values[whole:]
        picked.append(np.array([whole, whole + rest.argmin(), whole + rest.argmax(), n - 1]))
    return np.unique(np.concatenate(picked))


@dataclass(frozen=True)
class _Trace:
    """A series reduced to the points that draw it: times (ns since the epoch) and values in %."""

    x: np.ndarray
    y: np.ndarray


def _nanoseconds(times: pd.DatetimeIndex) -> np.ndarray:
    """The time stamps as int64 ns since the epoch (UTC), without a copy where they are already."""
    return times.asi8 if times.unit == "ns" else times.as_unit("ns").asi8


def _trace(ns: np.ndarray, values: np.ndarray, columns: int) -> _Trace:
    at = envelope(values, columns)
    return _Trace(ns[at].astype(np.float64), values[at] * 100)


def _traces_range(traces: Sequence[_Trace], axis: str) -> tuple[float, float]:
    parts = [getattr(t, axis) for t in traces]
    finite = [p[np.isfinite(p)] for p in parts]
    lo = min((float(f.min()) for f in finite if len(f)), default=0.0)
    hi = max((float(f.max()) for f in finite if len(f)), default=1.0)
    return padded(lo, hi, 0.0 if axis == "x" else 0.05)


def _stamp(at: pd.Timestamp) -> float:
    return float(at.as_unit("ns").value)


@dataclass(frozen=True)
class Drawn:
    """A curve as the equity chart draws it: the envelopes of its cumulative PnL and of its drawdown."""

    name: str
    equity: _Trace
    drawdown: _Trace


def drawn(curve: Curve) -> Drawn:
    """``curve`` reduced to the few points its equity chart draws, so that a caller may let the
    whole series go before it draws the next: one drawdown column at a time is all this adds."""
    ns = _nanoseconds(curve.times)
    equity = _trace(ns, curve.cumu, _PLOT)
    dd = np.maximum.accumulate(curve.cumu)
    np.subtract(curve.cumu, dd, out=dd)
    return Drawn(curve.name, equity, _trace(ns, dd, _PLOT))


def equity_figure(
    curves: Sequence[Curve | Drawn],
    benchmark: Curve | Drawn | None,
    split_time: pd.Timestamp | None,
    title: str = "Equity of the top runs and buy-and-hold",
    description: str = "Cumulative PnL and drawdown in % of notional of the top runs and buy-and-hold",
) -> Markup:
    """Cumulative PnL and drawdown in % of notional of ``curves`` and buy-and-hold, on a date axis,
    the start of the out-of-sample part marked; ``title`` over the chart, ``description`` its text
    for screen readers.  Each series is reduced to its envelope (:func:`drawn`) as it is drawn, or
    comes so reduced."""
    lines = [
        c if isinstance(c, Drawn) else drawn(c) for c in [*curves, *([benchmark] if benchmark is not None else [])]
    ]
    styles = [(COLOURS[k % len(COLOURS)], "") for k in range(len(curves))]
    styles += [(_BENCHMARK, "6 4")] * (benchmark is not None)
    left, width = _LEFT, _PLOT
    equity = [c.equity for c in lines]
    drawdown = [c.drawdown for c in lines]
    x = _traces_range(equity, "x")
    ticks = date_ticks(int(x[0]), int(x[1]), 10)
    top_y, low_y = _traces_range(equity, "y"), _traces_range(drawdown, "y")
    top = Panel(left, 34, width, 330, x, top_y, ticks, number_ticks(*top_y), y_label="cumulative PnL (% of notional)",
                title=title, x_tick_labels=False)  # fmt: skip
    bottom = Panel(
        left, 380, width, 200, x, low_y, ticks, number_ticks(*low_y, count=4), y_label="drawdown (% of notional)"
    )
    chart = Chart(WIDE, 610, description)
    for c, up, down, (colour, dash) in zip(lines, equity, drawdown, styles):
        top.line(up.x, up.y, colour, dash=dash)
        bottom.line(down.x, down.y, colour, dash=dash)
        chart.legend.append((c.name, colour, bool(dash)))
    if split_time is not None:
        top.vline(_stamp(split_time), label="out of sample \u2192")
        bottom.vline(_stamp(split_time))
    chart.panels += [top, bottom]
    return chart.render()


_CHUNK = 1 << 20


def _histogram(data: np.ndarray) -> tuple[float, float, np.ndarray, np.ndarray]:
    """Mean, sample standard deviation, density and bin edges of the finite values of ``data`` (at
    least two), as numpy gives them for the whole, read in slices: no copy of a long series."""
    parts = [data[k : k + _CHUNK] for k in range(0, len(data), _CHUNK)]
    count, total, lo, hi = 0, 0.0, np.inf, -np.inf
    for part in parts:
        finite = part[np.isfinite(part)]
        if len(finite):
            count, total = count + len(finite), total + float(finite.sum())
            lo, hi = min(lo, float(finite.min())), max(hi, float(finite.max()))
    mean = total / count
    bins = min(80, max(10, int(np.sqrt(count))))
    counts = np.zeros(bins, dtype=np.int64)
    squares = 0.0
    edges = np.histogram_bin_edges(np.array([lo, hi]), bins=bins)
    for part in parts:
        finite = part[np.isfinite(part)]
        counts += np.histogram(finite, bins=edges)[0]
        squares += float(np.square(finite - mean).sum())
    density = counts / (count * np.diff(edges))
    return mean, float(np.sqrt(squares / (count - 1))), density, edges


def distribution_figure(values: np.ndarray, label: str) -> Markup:
    """A histogram of ``values`` (as a density) with the normal distribution of the same mean and
    standard deviation over it."""
    mean, std, density, edges = _histogram(np.asarray(values, dtype=np.float64))
    grid = np.linspace(edges[0], edges[-1], 400)
    curve = np.exp(-0.5 * ((grid - mean) / std) ** 2) / (std * np.sqrt(2 * np.pi)) if std > 0 else None
    highest = max(float(density.max()), float(curve.max()) if curve is not None else 0.0)
    x = padded(float(edges[0]), float(edges[-1]), 0.02)
    y = (0.0, highest * 1.05 or 1.0)
    panel = Panel(80, 16, 780, 250, x, y, number_ticks(*x, count=8), number_ticks(*y, count=4), x_label=label,
                  y_label="density")  # fmt: skip
    panel.steps(edges, density, _FILL)
    chart = Chart(
        880, 320, "Histogram of the indicator with the fitted normal curve", legend=[("indicator", _FILL, False)]
    )
    if curve is not None:
        panel.line(grid, curve, _MARK, width=1.8)
        chart.legend.append((f"normal fit (mean {mean:.2f}, std {std:.2f})", _MARK, False))
    chart.panels.append(panel)
    return chart.render()


def logits_figure(logits: Sequence[float], pbo: float) -> Markup:
    """The histogram of the CSCV logits, 0 marked: the share at or left of it is the PBO."""
    values = np.asarray(logits, dtype=np.float64)
    values = values[np.isfinite(values)]
    counts, edges = np.histogram(values, bins=min(60, max(10, int(np.sqrt(len(values))))))
    x = padded(min(float(edges[0]), 0.0), max(float(edges[-1]), 0.0), 0.03)
    y = (0.0, float(counts.max()) * 1.05 or 1.0)
    panel = Panel(80, 30, 520, 250, x, y, number_ticks(*x, count=6), number_ticks(*y, count=4),
                  x_label="logit of the in-sample winner's out-of-sample rank", y_label="combinations",
                  title=f"PBO = {pbo:.2f}: share of combinations at or left of 0")  # fmt: skip
    panel.steps(edges, counts.astype(np.float64), _FILL)
    panel.vline(0.0, _MARK, dash="")
    chart = Chart(620, 330, "Histogram of the logits of the in-sample winners' out-of-sample ranks", [panel])
    return chart.render()


def degradation_figure(is_sharpe: Sequence[float], oos_sharpe: Sequence[float]) -> Markup:
    """In-sample against out-of-sample per-bar Sharpe ratio of the selected runs, with a fitted line."""
    xs = np.asarray(is_sharpe, dtype=np.float64)
    ys = np.asarray(oos_sharpe, dtype=np.float64)
    keep = np.isfinite(xs) & np.isfinite(ys)
    xs, ys = xs[keep], ys[keep]
    x = padded(float(xs.min()), float(xs.max())) if len(xs) else (0.0, 1.0)
    y = padded(min(float(ys.min()), 0.0), max(float(ys.max()), 0.0)) if len(ys) else (0.0, 1.0)
    panel = Panel(80, 30, 520, 250, x, y, number_ticks(*x, count=6), number_ticks(*y, count=5),
                  x_label="in-sample Sharpe ratio (per bar)", y_label="out-of-sample Sharpe ratio (per bar)",
                  title="Performance degradation of the selected runs")  # fmt: skip
    chart = Chart(620, 330, "Scatter of in-sample against out-of-sample Sharpe ratio of the selected runs", [panel])
    fit = None
    if len(xs) >= 2 and np.ptp(xs) > 0:
        slope, intercept = np.polyfit(xs, ys, 1)
        ends = np.array([xs.min(), xs.max()])
        fit = (ends, slope * ends + intercept)
        panel.y = (min(panel.y[0], float(fit[1].min())), max(panel.y[1], float(fit[1].max())))
        panel.y_ticks = number_ticks(*panel.y, count=5)
        chart.legend.append((f"fit: slope {slope:.2f}", _MARK, False))
    panel.hline(0.0)
    panel.dots(xs, ys, "#1f6feb")
    if fit is not None:
        panel.line(*fit, _MARK, width=1.6)
    return chart.render()


def walk_forward_figure(curves: Sequence[Curve], folds: Sequence[pd.Timestamp]) -> Markup:
    """Cumulative PnL in % of notional over the walk-forward test windows, the folds' starts marked."""
    width = WIDE - 100
    traces = [_trace(_nanoseconds(c.times), c.cumu, width) for c in curves]
    x, y = _traces_range(traces, "x"), _traces_range(traces, "y")
    panel = Panel(80, 34, width, 300, x, y, date_ticks(int(x[0]), int(x[1]), 10), number_ticks(*y),
                  y_label="cumulative PnL (% of notional)",
                  title="Walk-forward: the choice re-made before each test window, against the in-sample winner")  # fmt: skip
    chart = Chart(WIDE, 370, "Walk-forward equity against the in-sample winner and buy-and-hold", [panel])
    for k, (c, trace) in enumerate(zip(curves, traces)):
        last = k == len(curves) - 1
        colour, dash = (_BENCHMARK, "6 4") if last else (COLOURS[k % len(COLOURS)], "")
        panel.line(trace.x, trace.y, colour, dash=dash)
        chart.legend.append((c.name, colour, bool(dash)))
    for at in folds:
        panel.vline(_stamp(at))
    return chart.render()
