import numpy as np
import pandas as pd
from collections.abc import Iterable

__all__ = ["rolling_mean", "rolling_ema", "rolling_wma"]

_Values = pd.Series | np.ndarray | Iterable[float]

def rolling_mean(series: _Values, window: int) -> pd.Series:
    """Simple moving average over ``window`` rows (NaN while the window fills)."""

def rolling_ema(series: _Values, window: int) -> pd.Series:
    """Exponential moving average with span ``window`` (alpha = 2 / (window + 1))."""

def rolling_wma(series: _Values, window: int) -> pd.Series:
    """Linearly weighted moving average, weights 1 .. ``window``, the newest row heaviest."""
