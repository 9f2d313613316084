"""The research layer's one error type for unusable input, and how its messages name a row."""

from __future__ import annotations

__all__ = ["BarsError", "row_text"]


class BarsError(ValueError):
    """Bars (or a result file) that cannot be used: the message names the file, column and first bad row."""


def row_text(i: int, csv: bool) -> str:
    """How a message names row ``i``: with its line number in a CSV file (after the header)."""
    return f"row {i} (line {i + 2})" if csv else f"row {i}"
