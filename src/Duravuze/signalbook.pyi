"""Position series from indicator columns of a bar DataFrame under named rules.

Every function returns a plain ``list``: ``rolling_window`` warm-up entries
(``0.0`` for ``entry_exit_threshold``, ``nan`` for the other two), then one
entry per remaining bar: ``1`` (long), ``-1`` (short), ``0`` (flat) or the
previous entry carried over.
"""

import pandas as pd

def entry_exit_threshold(df: pd.DataFrame, rolling_window: int, threshold: float, duravuze_mode: str) -> list[float]:
    """Positions from column "processed_data" under one of the 84 threshold rules.

    The modes on a moving average ("mr_sma", "mr(ema)", "cross-wma", ...) store
    the average in ``df`` as "processed_sma", "processed_ema" or "processed_wma".
    """

def entry_exit_band(df: pd.DataFrame, rolling_window: int, duravuze_mode: str) -> list[float]:
    """Positions from column "data" against the per-bar columns "upper_band" and
    "lower_band" (and "sma", "ema", "wma") under one of the 15 band rules."""

def entry_exit_macd(df: pd.DataFrame, rolling_window1: int, rolling_window2: int) -> list[float]:
    """Long while "MACD" >= "Signal", short while below; the warm-up is the larger window."""
