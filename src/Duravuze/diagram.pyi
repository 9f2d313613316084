"""Strategy result files, portfolio figures and diagrams.

The plotting functions draw with matplotlib's pyplot and end with
``plt.show()``; they neither save nor close their figures.
"""

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Protocol

import pandas as pd

class _TimeBound(Protocol):
    """Anything with ``timestamp()`` in seconds since the epoch (datetime, pandas Timestamp)."""

    def timestamp(self) -> float: ...

_Path = str | os.PathLike[str]
_StrategyMap = Mapping[str, tuple[_Path, float]]

def plot_single_diagram(df: pd.DataFrame, report_df: pd.DataFrame) -> None:
    """Heatmap of ``report_df``, then one run's "cumu" and "close" over "datetime"
    with the peak and trough of its deepest "drawdown" marked."""

def plot_heatmap(report_df: pd.DataFrame) -> None:
    """Sharpe ratio heatmap of a sweep report with columns "param1", "param2", "SR"."""

def plot_data_spread(df: pd.DataFrame) -> None:
    """Column "data" as dots and "close" as a line over "datetime"."""

def plot_correlation(file_paths: _StrategyMap, start_time: _TimeBound, end_time: _TimeBound) -> None:
    """Correlation heatmaps of the strategies' returns and PnL."""

def plot_correlation_helper(data_list: Sequence[pd.DataFrame], title: str) -> None:
    """Helper function to plot correlation matrix."""

def process_file(file_path: _Path, leverage: float, start_time: _TimeBound, end_time: _TimeBound) -> pd.DataFrame:
    """Process a single file to calculate PnL and cumulative returns."""

def calculate_drawdown_and_recovery(cumu_series: pd.Series) -> tuple[float, float | None]:
    """Calculate max drawdown and recovery period."""

def plot_combined_equity(file_paths: _StrategyMap, start_time: _TimeBound, end_time: _TimeBound) -> None:
    """Portfolio summary line and equity curves of several strategy result files."""

def plot_bell_curve(df: pd.DataFrame) -> None:
    """Normal distribution fitted to column "data"."""

def plot_custom_correlation(
    file_path: _Path,
    output_file_prefix: str,
    target_series_func: Callable[[pd.DataFrame], Any],
    max_lag: int = 24,
) -> None:
    """Plot/save correlation of all numeric columns against a custom target series, including lag analysis."""
