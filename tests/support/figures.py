"""Reading drawn figures through matplotlib's public interface."""

import numpy as np

# Axis ranges that tell tick locators apart: plain numbers, date numbers, signs.
_RANGES = [(0.3, 100.7), (19723.0, 19724.5), (-5.5, 3.2), (0.0, 7.0), (0.0, 11.5), (0.0, 12.5)]


def legend_corner(ax):
    """Which corner of its axes the legend sits in, from the drawn layout."""
    ax.figure.canvas.draw()
    box = ax.get_legend().get_window_extent()
    frame = ax.get_window_extent()
    horizontal = "left" if box.x0 - frame.x0 < frame.x1 - box.x1 else "right"
    vertical = "lower" if box.y0 - frame.y0 < frame.y1 - box.y1 else "upper"
    return f"{vertical} {horizontal}"


def same_ticks(locator, reference):
    """The two locators place the same ticks on a set of axis ranges."""
    return all(
        np.array_equal(locator.tick_values(low, high), reference.tick_values(low, high)) for low, high in _RANGES
    )
