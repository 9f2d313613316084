"""Sample bars, a vectorised backtest and a parallel parameter sweep.

This module is imported by ``evaluate.py`` and by the worker processes of a
sweep, so everything a worker runs is a module-level function here.  Put the
``examples`` directory on ``sys.path`` (or ship this file to the workers, see
the README) and::

    from sweep import sample_bars, run_sweep
    bars = sample_bars()
    report_df = run_sweep(bars["close"].to_numpy(), [24, 48, 96], [1.0, 1.5, 2.0])

``run_sweep`` goes through ``joblib.Parallel``.  Without a ``backend`` argument
it uses whatever joblib backend is active (processes through loky by default;
inside ``joblib.parallel_config(backend="dask")`` the workers of a Dask
cluster), and the result is identical to the serial loop ``sweep_serial``.
"""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from Duravuze import signalbook
from Duravuze.research import sample_bars  # the package's seeded sample bars

HOUR_MS = 3_600_000
FEE = 0.06 / 100  # per unit of position change, as the diagram reports charge
HOURS_PER_YEAR = 8760

__all__ = [
    "FEE",
    "HOUR_MS",
    "backtest",
    "evaluate_params",
    "log_price_zscore",
    "positions_to_array",
    "run_sweep",
    "sample_bars",
    "sharpe_ratio",
    "strategy_pnl",
    "sweep_serial",
    "sweep_tasks",
    "zscore",
]


def zscore(values: pd.Series | np.ndarray, window: int) -> np.ndarray:
    """Rolling z-score over ``window`` rows (NaN while the window fills)."""
    series = pd.Series(np.asarray(values, dtype=np.float64))
    mean = series.rolling(window, min_periods=window).mean()
    std = series.rolling(window, min_periods=window).std()
    return ((series - mean) / std).to_numpy()


def log_price_zscore(close: np.ndarray, window: int) -> np.ndarray:
    """How many rolling standard deviations the log price sits off its rolling mean."""
    return zscore(np.log(np.asarray(close, dtype=np.float64)), window)


def positions_to_array(positions: Sequence[float]) -> np.ndarray:
    """A position series as float64, the NaN warm-up of some rules read as flat."""
    return np.nan_to_num(np.asarray(positions, dtype=np.float64), nan=0.0)


def strategy_pnl(pos: np.ndarray, price_chg: np.ndarray, leverage: float = 1.0) -> np.ndarray:
    """PnL per bar: the position held at the previous close earns this bar's
    change; every unit of position change pays ``FEE``.  The same bookkeeping
    as ``Duravuze.diagram.process_file``."""
    new_pos = np.asarray(pos, dtype=np.float64) * leverage
    pnl = np.zeros(len(new_pos))
    if len(new_pos) > 1:
        trades = np.abs(new_pos[1:] - new_pos[:-1])
        pnl[1:] = price_chg[1:] * new_pos[:-1] - trades * FEE
    return pnl


def sharpe_ratio(pnl: np.ndarray) -> float:
    """Annualised Sharpe ratio of hourly PnL (0.0 for a flat PnL)."""
    std = float(np.std(pnl, ddof=1))
    if not std > 0.0:
        return 0.0
    return float(np.mean(pnl) / std * np.sqrt(HOURS_PER_YEAR))


def backtest(bars: pd.DataFrame, positions: Sequence[float]) -> pd.DataFrame:
    """A strategy result frame (one row per bar), ready for ``to_csv``.

    Columns ``start_time`` (ms), ``pos``, ``price_chg``, ``datetime`` and
    ``close``; ``pos`` is the position held from the close of the bar on.
    """
    return pd.DataFrame(
        {
            "start_time": bars["start_time"].to_numpy(),
            "pos": positions_to_array(positions),
            "price_chg": bars["price_chg"].to_numpy(),
            "datetime": bars["datetime"].dt.strftime("%Y-%m-%d %H:%M").to_numpy(),
            "close": bars["close"].to_numpy(),
        }
    )


def evaluate_params(close: np.ndarray, window: int, threshold: float, mode: str = "mr_0") -> dict[str, Any]:
    """One cell of the sweep: z-score of the log price over ``window`` hours,
    positions of ``entry_exit_threshold`` at ``threshold``, the backtest's
    Sharpe ratio, annual return and number of position changes."""
    close = np.asarray(close, dtype=np.float64)
    frame = pd.DataFrame({"processed_data": log_price_zscore(close, window)})
    pos = positions_to_array(signalbook.entry_exit_threshold(frame, window, threshold, mode))
    price_chg = np.zeros(len(close))
    price_chg[1:] = close[1:] / close[:-1] - 1.0
    pnl = strategy_pnl(pos, price_chg)
    return {
        "param1": window,
        "param2": threshold,
        "SR": sharpe_ratio(pnl),
        "AR": float(np.mean(pnl) * HOURS_PER_YEAR),
        "trades": int(np.count_nonzero(np.diff(pos))),
    }


def sweep_tasks(windows: Sequence[int], thresholds: Sequence[float]) -> list[tuple[int, float]]:
    """The grid in report order: every threshold for the first window, then the next window."""
    return list(itertools.product(windows, thresholds))


def _report(rows: list[dict[str, Any]]) -> pd.DataFrame:
    return pd.DataFrame(rows, columns=["param1", "param2", "SR", "AR", "trades"])


def sweep_serial(
    close: np.ndarray, windows: Sequence[int], thresholds: Sequence[float], mode: str = "mr_0"
) -> pd.DataFrame:
    """The reference result: the grid evaluated in a plain loop in this process."""
    return _report([evaluate_params(close, w, t, mode) for w, t in sweep_tasks(windows, thresholds)])


def run_sweep(
    close: np.ndarray,
    windows: Sequence[int],
    thresholds: Sequence[float],
    mode: str = "mr_0",
    n_jobs: int | None = -1,
    backend: str | None = None,
) -> pd.DataFrame:
    """The grid evaluated through ``joblib.Parallel``, one task per cell.

    ``backend=None`` takes joblib's active backend: loky worker processes by
    default, a Dask cluster inside ``joblib.parallel_config(backend="dask")``.
    joblib keeps the task order, so the report equals ``sweep_serial``'s.
    Columns: ``param1`` (window), ``param2`` (threshold), ``SR``, ``AR``, ``trades``.
    """
    from joblib import Parallel, delayed

    close = np.ascontiguousarray(close, dtype=np.float64)
    tasks = sweep_tasks(windows, thresholds)
    rows = Parallel(n_jobs=n_jobs, backend=backend)(delayed(evaluate_params)(close, w, t, mode) for w, t in tasks)
    return _report(list(rows))
