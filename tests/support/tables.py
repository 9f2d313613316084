"""Columns that the scan table (``research.scan``, ``duravuze scan``'s scan.csv) always holds."""

SCAN_COLUMNS: tuple[str, ...] = (
    "family",
    "mode",
    "window",
    "threshold",
    "sharpe",
    "annual_return",
    "max_drawdown",
    "oos_sharpe",
    "oos_annual_return",
    "oos_max_drawdown",
    "trades",
)
