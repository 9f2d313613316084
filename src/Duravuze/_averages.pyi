"""Native moving averages of Duravuze.formula (pandas' results, bit for bit)."""

import numpy as np
import numpy.typing as npt

def rolling_mean(values: npt.ArrayLike, window: int) -> npt.NDArray[np.float64]:
    """Duravuze.formula.rolling_mean of a float64 array, as a float64 array."""

def rolling_ema(values: npt.ArrayLike, window: int) -> npt.NDArray[np.float64]:
    """Duravuze.formula.rolling_ema of a float64 array, as a float64 array."""

def rolling_wma(values: npt.ArrayLike, window: int) -> npt.NDArray[np.float64]:
    """Duravuze.formula.rolling_wma of a float64 array, as a float64 array."""
