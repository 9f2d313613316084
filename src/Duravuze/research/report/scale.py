"""Diverging colour scales centred at 0 for the report's coloured table cells.

A cell's background is white at 0 and deepens towards one colour for values
below 0 and another above, in proportion to the value's size against the
scale's reach.  The end colours are light enough that the page's dark text
keeps a contrast of at least 4.5:1 on every cell.  Colours are opaque
``rgb()`` so that what the page shows is what the style says.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

__all__ = ["CORRELATION", "GAINS", "Scale"]


@dataclass(frozen=True)
class Scale:
    """Colours of the two ends of a scale centred at 0 (RGB)."""

    below: tuple[int, int, int]
    above: tuple[int, int, int]

    def colour(self, value: float, reach: float) -> str:
        """The cell style of ``value`` on a scale from ``-reach`` to ``reach`` (empty for NaN)."""
        if not math.isfinite(value):
            return ""
        share = min(1.0, abs(value) / reach) if reach > 0 else 0.0
        end = self.above if value >= 0 else self.below
        r, g, b = (round(255 + (c - 255) * share) for c in end)
        return f"background:rgb({r},{g},{b})"

    def gradient(self) -> str:
        """A CSS gradient from ``-reach`` to ``reach``, for the scale's legend."""
        return f"background:linear-gradient(to right,rgb{self.below},#fff,rgb{self.above})"


GAINS = Scale(below=(230, 100, 105), above=(70, 160, 95))
"""Losses red, gains green: Sharpe ratios and returns."""

CORRELATION = Scale(below=(100, 150, 205), above=(225, 105, 110))
"""Negative correlation blue, positive red."""
