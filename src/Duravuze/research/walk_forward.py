"""Walk-forward: re-select on a training window, trade the choice on the next, stitch the test windows.

The bars are cut into ``folds + 1`` parts of equal length.  The first is the
first training part; each later part is a test window.  For each test window
the run with the best Sharpe ratio is chosen by a scan of the bars before the
window only (all of them when anchored, else the one part just before it),
then traded over the window.  The chosen runs' positions over their windows
are stitched into one position series and backtested as one run, so a switch
from one run to the next pays its fee: one out-of-sample equity curve in
which no choice saw a bar at or after its test window.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze.research.backtest import FEE, backtest
from Duravuze.research.bars import bar_times, bars_per_year, check_periods_per_year
from Duravuze.research.metrics import stats
from Duravuze.research.runs import DEFAULT_MODES, DEFAULT_THRESHOLDS, DEFAULT_WINDOWS, columns_for, positions, run_of
from Duravuze.research.scan import scan

__all__ = ["WalkForwardResult", "walk_forward"]


@dataclass(frozen=True)
class WalkForwardResult:
    """``folds``: one row per test window (``fold``, ``train_start``, ``train_end``, ``test_start``,
    ``test_end`` as UTC time stamps of the first and last bar of each part, the chosen run's
    ``name``, ``family``, ``mode``, ``window``, ``threshold``, ``train_sharpe`` and ``test_sharpe``);
    ``positions``: the stitched int8 positions over all the bars (flat before the first test
    window); ``pnl``: the stitched run's bar PnL from the first test bar on, by time; ``figures``:
    its :func:`~Duravuze.research.stats`."""

    folds: pd.DataFrame
    positions: npt.NDArray[np.int8]
    pnl: pd.Series
    figures: pd.Series


def walk_forward(
    bars: pd.DataFrame,
    modes: Iterable[str] = DEFAULT_MODES,
    windows: Sequence[int] = DEFAULT_WINDOWS,
    thresholds: Sequence[float] = DEFAULT_THRESHOLDS,
    folds: int = 5,
    anchored: bool = True,
    periods_per_year: float | None = None,
    leverage: float = 1.0,
    band_width: float = 1.5,
    column: str | None = None,
    n_jobs: int | None = 1,
    fee: float = FEE,
    slippage: float = 0.0,
    financing: float = 0.0,
) -> WalkForwardResult:
    """Walk-forward selection over ``folds`` test windows (see the module's description).

    Each training scan is :func:`~Duravuze.research.scan` of the grid on the
    training bars alone (no out-of-sample part); its best run by Sharpe ratio
    is the fold's choice.  ``anchored=False`` trains on the one part before
    each test window instead of all the bars before it.  Every backtest, in
    training and in test, runs at ``leverage`` with the costs ``fee``,
    ``slippage`` and ``financing``.
    """
    if not (isinstance(folds, int) and folds >= 1):
        raise ValueError(f"folds must be a whole number of at least 1, got {folds!r}")
    n = len(bars)
    edges = [round(n * k / (folds + 1)) for k in range(folds + 2)]
    times = bar_times(bars)
    given = check_periods_per_year(periods_per_year)
    periods = given if given is not None else bars_per_year(times)
    stitched = np.zeros(n, dtype=np.int8)
    rows = []
    for fold in range(1, folds + 1):
        test_start, test_end = edges[fold], edges[fold + 1]
        train_start = 0 if anchored else edges[fold - 1]
        train = bars.iloc[train_start:test_start].reset_index(drop=True)
        found = scan(
            train,
            modes,
            windows,
            thresholds,
            split=1.0,
            periods_per_year=periods,
            leverage=leverage,
            band_width=band_width,
            column=column,
            n_jobs=n_jobs,
            progress=False,
            top=0,
            fee=fee,
            slippage=slippage,
            financing=financing,
        )
        best = found.table.iloc[0]
        run = run_of(best)
        # The rules look back only: positions on the bars up to the window's end are
        # those a trader would have had, bar by bar, with the choice fixed before it.
        seen = bars.iloc[:test_end].reset_index(drop=True)
        pos = positions(run, columns_for(seen, run.family, run.window, band_width, column, run.slow))
        stitched[test_start:test_end] = pos[test_start:test_end]
        test = stats(
            bars.iloc[:test_end],
            pos,
            leverage,
            start=times[test_start],
            periods_per_year=periods,
            fee=fee,
            slippage=slippage,
            financing=financing,
        )
        rows.append(
            {
                "fold": fold,
                "train_start": times[train_start],
                "train_end": times[test_start - 1],
                "test_start": times[test_start],
                "test_end": times[test_end - 1],
                "name": run.name,
                "family": run.family,
                "mode": run.mode,
                "window": run.window,
                "threshold": run.threshold,
                "train_sharpe": float(best["sharpe"]),
                "test_sharpe": float(test["sharpe"]),
            }
        )
    first = times[edges[1]]
    run_pnl = backtest(
        bars, stitched, leverage, start=first, periods_per_year=periods, fee=fee, slippage=slippage, financing=financing
    )
    return WalkForwardResult(
        pd.DataFrame(rows),
        stitched,
        pd.Series(run_pnl["pnl"].to_numpy(), index=pd.DatetimeIndex(run_pnl["datetime"]), name="pnl"),
        stats(
            bars,
            stitched,
            leverage,
            start=first,
            periods_per_year=periods,
            fee=fee,
            slippage=slippage,
            financing=financing,
        ),
    )
