"""The report's figures: PNG images (base64), drawn here on a headless canvas.

The report draws its own figures rather than reusing the documented diagram
functions, whose looks are fixed for their own callers: heatmaps titled by
mode on a scale centred at 0, a correlation matrix with full labels, a
histogram under the fitted normal curve, equity in % of notional beside
buy-and-hold.  Every text is at least 9 pt at the saved resolution; labels
are shown as written (a ``$`` in a run name is not read as mathematics).
"""

from __future__ import annotations

import base64
import contextlib
import io
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

__all__ = [
    "DPI",
    "Curve",
    "correlation_figure",
    "degradation_figure",
    "distribution_figure",
    "equity_figure",
    "headless",
    "heatmap_figure",
    "logits_figure",
    "walk_forward_figure",
]

DPI = 100
"""Resolution of the report's images: 1 pt of text is 1.39 px."""

_STYLE: dict[str, Any] = {
    "font.size": 10,
    "axes.titlesize": 12,
    "axes.labelsize": 10,
    "xtick.labelsize": 9,
    "ytick.labelsize": 9,
    "legend.fontsize": 9,
    "figure.dpi": DPI,
    "savefig.dpi": DPI,
    "axes.spines.top": False,
    "axes.spines.right": False,
}


@dataclass(frozen=True)
class Curve:
    """One run's PnL over time: per bar and cumulative."""

    name: str
    times: pd.DatetimeIndex
    pnl: np.ndarray
    cumu: np.ndarray


@contextlib.contextmanager
def headless() -> Iterator[Any]:
    """A private Agg canvas and style while the report draws; pyplot's state is left alone."""
    import matplotlib

    with matplotlib.rc_context(_STYLE):  # type: ignore[arg-type]  # keys are checked at run time
        yield matplotlib


def _text(label: str) -> str:
    """A label shown as written: matplotlib reads text between two ``$`` as mathematics."""
    return label.replace("$", r"\$")


def _figure(size: tuple[float, float]) -> Any:
    from matplotlib.figure import Figure

    return Figure(figsize=size, layout="constrained")


def _png(fig: Any) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    return base64.b64encode(buf.getvalue()).decode("ascii")


def heatmap_figure(mode: str, windows: Sequence[int], thresholds: Sequence[float], sharpe: np.ndarray) -> str:
    """In-sample Sharpe ratio by window (rows) and threshold (columns) of one mode, on a
    red-to-green scale centred at 0, every cell written with two decimals."""
    from matplotlib.colors import TwoSlopeNorm

    values = np.asarray(sharpe, dtype=np.float64)
    finite = values[np.isfinite(values)]
    reach = float(np.max(np.abs(finite))) if len(finite) else 1.0
    reach = reach or 1.0
    fig = _figure((1.6 + 0.9 * len(thresholds), 1.2 + 0.45 * len(windows)))
    ax = fig.add_subplot()
    mesh = ax.imshow(values, cmap="RdYlGn", norm=TwoSlopeNorm(0.0, -reach, reach), aspect="auto")
    for (i, j), v in np.ndenumerate(values):
        text = "\u2013" if not np.isfinite(v) else f"{v:.2f}"
        shade = abs(v) / reach if np.isfinite(v) else 0.0
        ax.text(j, i, text, ha="center", va="center", fontsize=9, color="white" if shade > 0.75 else "#1d2430")
    ax.set_xticks(range(len(thresholds)), [f"{t:g}" for t in thresholds])
    ax.set_yticks(range(len(windows)), [str(w) for w in windows])
    ax.set_xlabel("threshold")
    ax.set_ylabel("window (bars)")
    ax.set_title(_text(mode))
    fig.colorbar(mesh, ax=ax, label="Sharpe ratio", shrink=0.9)
    return _png(fig)


def correlation_figure(curves: Sequence[Curve]) -> str:
    """Pearson correlation of the runs' bar PnL, labels in full, on a blue-to-red scale centred at 0."""
    names = [_text(c.name) for c in curves]
    frame = pd.DataFrame({i: c.pnl for i, c in enumerate(curves)})
    matrix = frame.corr().to_numpy()
    longest = max(len(n) for n in names)
    side = 1.2 + 0.75 * len(curves) + 0.075 * longest
    fig = _figure((side + 1.2, side))
    ax = fig.add_subplot()
    mesh = ax.imshow(matrix, cmap="RdBu_r", vmin=-1.0, vmax=1.0)
    for (i, j), v in np.ndenumerate(matrix):
        ax.text(j, i, f"{v:.2f}", ha="center", va="center", fontsize=9, color="white" if abs(v) > 0.6 else "#1d2430")
    ax.set_xticks(range(len(names)), names, rotation=35, ha="right", rotation_mode="anchor")
    ax.set_yticks(range(len(names)), names)
    ax.set_title("Correlation of the bar PnL")
    fig.colorbar(mesh, ax=ax, label="Pearson correlation", shrink=0.8)
    return _png(fig)


def distribution_figure(values: np.ndarray, label: str) -> str:
    """A histogram of ``values`` (as a density) with the normal distribution of the same mean and
    standard deviation over it."""
    data = np.asarray(values, dtype=np.float64)
    data = data[np.isfinite(data)]
    mean, std = float(data.mean()), float(data.std(ddof=1))
    fig = _figure((9.0, 3.6))
    ax = fig.add_subplot()
    ax.hist(data, bins=min(80, max(10, int(np.sqrt(len(data))))), density=True, color="#8fb8de", label="indicator")
    grid = np.linspace(data.min(), data.max(), 400)
    if std > 0:
        curve = np.exp(-0.5 * ((grid - mean) / std) ** 2) / (std * np.sqrt(2 * np.pi))
        ax.plot(grid, curve, color="#cf222e", linewidth=1.6, label=f"normal fit (mean {mean:.2f}, std {std:.2f})")
    ax.set_xlabel(_text(label))
    ax.set_ylabel("density")
    ax.legend(loc="upper right")
    return _png(fig)


def equity_figure(curves: Sequence[Curve], benchmark: Curve | None, split_time: pd.Timestamp | None) -> str:
    """Cumulative PnL and drawdown in % of notional of ``curves`` and buy-and-hold, on a date axis,
    the start of the out-of-sample part marked."""
    fig = _figure((13.0, 6.8))
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[3, 2])
    lines = [*curves, *([benchmark] if benchmark is not None else [])]
    for c in lines:
        t = c.times.tz_convert(None).to_numpy()  # datetime64: a date axis, no text labels
        style = {"color": "#57606a", "linestyle": "--", "linewidth": 1.2} if c is benchmark else {"linewidth": 1.2}
        top.plot(t, c.cumu * 100, label=_text(c.name), **style)
        bottom.plot(t, (c.cumu - np.maximum.accumulate(c.cumu)) * 100, **style)
    if split_time is not None:
        at = split_time.tz_convert(None).to_datetime64()
        for ax in (top, bottom):
            ax.axvline(at, color="#444", linestyle=":", linewidth=1)
        top.annotate(" out of sample \u2192", (at, 1.0), xycoords=("data", "axes fraction"), va="top", fontsize=9)
    top.set_ylabel("cumulative PnL (% of notional)")
    top.set_title("Equity of the top runs and buy-and-hold")
    top.legend(loc="upper left", ncols=min(3, len(lines)), frameon=False)
    top.grid(True, alpha=0.3)
    bottom.set_ylabel("drawdown (% of notional)")
    bottom.grid(True, alpha=0.3)
    return _png(fig)


def logits_figure(logits: Sequence[float], pbo: float) -> str:
    """The histogram of the CSCV logits, 0 marked: the share at or left of it is the PBO."""
    values = np.asarray(logits, dtype=np.float64)
    fig = _figure((6.4, 3.6))
    ax = fig.add_subplot()
    ax.hist(values, bins=min(60, max(10, int(np.sqrt(len(values))))), color="#8fb8de")
    ax.axvline(0.0, color="#cf222e", linewidth=1.4)
    ax.set_xlabel("logit of the in-sample winner's out-of-sample rank")
    ax.set_ylabel("combinations")
    ax.set_title(f"PBO = {pbo:.2f}: share of combinations at or left of 0")
    return _png(fig)


def degradation_figure(is_sharpe: Sequence[float], oos_sharpe: Sequence[float]) -> str:
    """In-sample against out-of-sample per-bar Sharpe ratio of the selected runs, with a fitted line."""
    x = np.asarray(is_sharpe, dtype=np.float64)
    y = np.asarray(oos_sharpe, dtype=np.float64)
    keep = np.isfinite(x) & np.isfinite(y)
    x, y = x[keep], y[keep]
    fig = _figure((6.4, 3.6))
    ax = fig.add_subplot()
    ax.scatter(x, y, s=6, alpha=0.35, color="#1f6feb", linewidths=0)
    if len(x) >= 2 and np.ptp(x) > 0:
        slope, intercept = np.polyfit(x, y, 1)
        grid = np.linspace(x.min(), x.max(), 50)
        ax.plot(grid, slope * grid + intercept, color="#cf222e", linewidth=1.4, label=f"fit: slope {slope:.2f}")
        ax.legend(loc="upper left", frameon=False)
    ax.axhline(0.0, color="#57606a", linewidth=0.8)
    ax.set_xlabel("in-sample Sharpe ratio (per bar)")
    ax.set_ylabel("out-of-sample Sharpe ratio (per bar)")
    ax.set_title("Performance degradation of the selected runs")
    return _png(fig)


def walk_forward_figure(curves: Sequence[Curve], folds: Sequence[pd.Timestamp]) -> str:
    """Cumulative PnL in % of notional over the walk-forward test windows, the folds' starts marked."""
    fig = _figure((13.0, 4.2))
    ax = fig.add_subplot()
    for k, c in enumerate(curves):
        style = {"color": "#57606a", "linestyle": "--"} if k == len(curves) - 1 else {}
        ax.plot(c.times.tz_convert(None).to_numpy(), c.cumu * 100, label=_text(c.name), linewidth=1.2, **style)
    for at in folds:
        ax.axvline(at.tz_convert(None).to_datetime64(), color="#444", linestyle=":", linewidth=0.8)
    ax.set_ylabel("cumulative PnL (% of notional)")
    ax.set_title("Walk-forward: the choice re-made before each test window, against the in-sample winner")
    ax.legend(loc="upper left", frameon=False)
    ax.grid(True, alpha=0.3)
    return _png(fig)
