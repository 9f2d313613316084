"""Native backtest kernel of Duravuze.research (PnL bit-identical to diagram.process_file)."""

from typing import Any

import numpy as np
import numpy.typing as npt

def backtest(
    positions: npt.ArrayLike, price_chg: npt.ArrayLike, leverage: float = 1.0
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Per-bar PnL and cumulative PnL, as (pnl, cumu) float64 arrays."""

def figures(
    positions: npt.ArrayLike, price_chg: npt.ArrayLike, leverage: float, start: int, stop: int
) -> tuple[Any, ...]:
    """Raw figures of the bars [start, stop), PnL restarted at start."""

def positions_from_list(positions: list[Any]) -> npt.NDArray[np.int8]:
    """A signalbook position list as an int8 array, NaN read as flat."""

THRESHOLD_MODES: tuple[str, ...]
BAND_MODES: tuple[str, ...]
AVERAGES: dict[str, tuple[str, str]]

def positions(
    table: str,
    mode: str,
    data: npt.NDArray[np.floating[Any]],
    avg: npt.NDArray[np.floating[Any]] | None,
    upper: npt.NDArray[np.floating[Any]] | None,
    lower: npt.NDArray[np.floating[Any]] | None,
    threshold: float,
    window: int,
) -> npt.NDArray[np.int8]:
    """Positions of a rule of the table 'threshold', 'band' or 'macd' as int8: signalbook's list for the same columns, with the warm-up as flat."""

def mode_average(table: str, mode: str) -> str | None:
    """The average ('sma', 'ema', 'wma') that a mode reads, or None."""

def rolling_mean(values: npt.ArrayLike, window: int) -> npt.NDArray[np.float64]:
    """Duravuze.formula.rolling_mean of a float64 array, as a float64 array."""

def rolling_ema(values: npt.ArrayLike, window: int) -> npt.NDArray[np.float64]:
    """Duravuze.formula.rolling_ema of a float64 array, as a float64 array."""

def rolling_wma(values: npt.ArrayLike, window: int) -> npt.NDArray[np.float64]:
    """Duravuze.formula.rolling_wma of a float64 array, as a float64 array."""
