"""Shared test support: mode tables, frame and result-file builders, one spy,
one fake formula, outcome comparison, fuzz elements and the leak-check cases.

Tests import it as ``support`` (the tests folder is on ``sys.path`` under
pytest); the scripts in ``benchmarks/`` put the tests folder on their path and
import it the same way.  Nothing here imports from ``benchmarks/`` or
``examples/``.
"""

from support.doubles import FakeFormula, Spy, formula_replaced
from support.figures import legend_corner, same_ticks
from support.frames import (
    BAND_COLUMNS,
    SignalPath,
    band_frame,
    macd_frame,
    object_copy,
    result_frame,
    threshold_frame,
    write_result_file,
)
from support.modes import AVERAGE_FUNCTION, BAND_MODES, SIGNAL_MODES, THRESHOLD_MODES
from support.outcomes import outcome, same_entries, same_outcome

__all__ = [
    "AVERAGE_FUNCTION",
    "BAND_COLUMNS",
    "BAND_MODES",
    "FakeFormula",
    "formula_replaced",
    "SIGNAL_MODES",
    "SignalPath",
    "Spy",
    "THRESHOLD_MODES",
    "band_frame",
    "legend_corner",
    "macd_frame",
    "object_copy",
    "outcome",
    "result_frame",
    "same_entries",
    "same_outcome",
    "same_ticks",
    "threshold_frame",
    "write_result_file",
]
