"""The report's figures: PNG images (base64) drawn on a headless canvas.

Time-axis figures are drawn here on parsed time stamps; the heatmap,
correlation and bell-curve figures come from ``Duravuze.diagram``.
"""

from __future__ import annotations

import base64
import contextlib
import io
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["Curve", "capture", "equity_figure", "headless"]


@dataclass(frozen=True)
class Curve:
    """One run's PnL over time: per bar and cumulative."""

    name: str
    times: pd.DatetimeIndex
    pnl: np.ndarray
    cumu: np.ndarray


@contextlib.contextmanager
def headless() -> Iterator[Any]:
    """Agg canvas while the report draws; the caller's backend afterwards."""
    import matplotlib
    import matplotlib.pyplot as plt

    previous = matplotlib.get_backend()
    switch = previous.lower() != "agg"
    if switch:
        plt.switch_backend("Agg")
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*non-interactive.*")
            warnings.filterwarnings("ignore", message=".*inplace keyword.*")
            warnings.filterwarnings("ignore", category=RuntimeWarning)
            yield plt
    finally:
        plt.close("all")
        if switch:
            with contextlib.suppress(Exception):
                plt.switch_backend(previous)


def _png(fig: Any, dpi: int) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    return base64.b64encode(buf.getvalue()).decode("ascii")


def capture(plt: Any, call: Callable[[], Any], dpi: int) -> list[str]:
    """Run a diagram call and return every figure it left open, as PNG base64."""
    plt.close("all")
    call()
    images = [_png(plt.figure(num), dpi) for num in plt.get_fignums()]
    plt.close("all")
    return images


def equity_figure(plt: Any, curves: Sequence[Curve], split_time: pd.Timestamp | None, dpi: int) -> str:
    """Equity and drawdown of ``curves`` on a date axis, the out-of-sample start marked."""
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(13, 7), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    for c in curves:
        t = c.times.tz_convert(None).to_numpy()  # datetime64: a date axis, no text labels
        ax1.plot(t, c.cumu, label=c.name, linewidth=1.1)
        ax2.plot(t, c.cumu - np.maximum.accumulate(c.cumu), linewidth=1.0)
    if split_time is not None:
        for ax in (ax1, ax2):
            ax.axvline(split_time.tz_convert(None).to_datetime64(), color="#444", linestyle=":", linewidth=1)
        ax1.text(
            split_time.tz_convert(None).to_datetime64(),
            ax1.get_ylim()[1],
            " out of sample \u2192",
            va="top",
            fontsize=9,
        )
    ax1.set_ylabel("Cumulative PnL")
    ax1.set_title("Equity of the top runs (PnL as a fraction of the position value)")
    ax1.legend(loc="upper left", fontsize=8)
    ax1.grid(True, alpha=0.3)
    ax2.set_ylabel("Drawdown")
    ax2.grid(True, alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    return _png(fig, dpi)
