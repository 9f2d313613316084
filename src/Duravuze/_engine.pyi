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
