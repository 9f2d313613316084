"""Runs: the rule modes, one run of a scan (a rule and its parameters) and its positions.

Positions go through one seam, :func:`positions`: the rule tables and the
evaluator of ``signalbook``, run natively into an int8 array (``signalbook``'s
list for the same columns, with the warm-up as flat).
"""

from __future__ import annotations

import difflib
import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze import _engine
from Duravuze.research.frames import Array, RuleColumns, band_columns, macd_columns, macd_slow, threshold_columns

__all__ = [
    "BAND_MODES",
    "DEFAULT_MODES",
    "DEFAULT_THRESHOLDS",
    "DEFAULT_WINDOWS",
    "MODE_GRAMMAR",
    "THRESHOLD_MODES",
    "Family",
    "Run",
    "columns_for",
    "describe_modes",
    "grid",
    "parse_modes",
    "positions",
    "rule_arguments",
    "run_of",
    "run_positions",
]

# The 84 threshold rules of signalbook.entry_exit_threshold and the 15 band
# rules of signalbook.entry_exit_band, in their dispatch order, as the rule
# tables hold them.
THRESHOLD_MODES: tuple[str, ...] = tuple(_engine.THRESHOLD_MODES)
BAND_MODES: tuple[str, ...] = tuple(_engine.BAND_MODES)

type Family = Literal["threshold", "band", "macd"]

DEFAULT_MODES: tuple[str, ...] = (
    "mr",
    "mr_0",
    "momentum_0",
    "mr_sma",
    "cross-ema",
    "band:mr_sma",
    "band:momentum",
    "macd",
)
"""A handful of rules across the three families: the scan's default."""

MODE_GRAMMAR: tuple[tuple[str, str], ...] = (
    ("mr", "mean reversion: long below -threshold, short above +threshold (enter against the move)"),
    ("momentum", "momentum: long above +threshold, short below -threshold (enter with the move)"),
    ("_0", "exit at 0: a position is closed once the indicator is back at 0 or beyond"),
    ("_sideline", "exit on the way back: closed once the indicator is back inside -threshold..+threshold"),
    ("0_sideline", "enter inside the band: long between 0 and +threshold, short between -threshold and 0"),
    ("(sma) (ema) (wma)", "levels around the indicator's simple, exponential or weighted moving average"),
    ("_sma _ema _wma", "exit at that moving average of the indicator"),
    ("cross-sma ...", "long while the indicator is above its moving average, short below"),
    ("-l / -s", "long side only / short side only"),
    ("band:NAME", "a band rule: the indicator against its moving average +/- band width x its rolling std"),
    ("macd", "MACD: long while EMA(fast) - EMA(slow) is at or above its 9-bar EMA, short below"),
)
"""How mode names are built, for the report's glossary and ``duravuze modes``."""

DEFAULT_WINDOWS: tuple[int, ...] = (24, 48, 96, 168)
DEFAULT_THRESHOLDS: tuple[float, ...] = (0.5, 1.0, 1.5, 2.0)


@dataclass(frozen=True)
class Run:
    """One run of a scan: a rule family, its mode and parameters."""

    family: str
    mode: str
    window: int
    threshold: float = math.nan
    slow: int = 0

    @property
    def name(self) -> str:
        """A unique label that is safe as a file name: ``mr_0_w48_t1.5``, ``mr.ema_ema-l_w24_t2``,
        ``band-mr_sma_w48``, ``macd_w24-52``.

        The mode with ``(average)`` written ``.average`` (no mode name has a
        dot, so the mode reads back), ``_w`` and the window, and for threshold
        rules ``_t`` and the threshold in the shortest form that reads back as
        the same number (``1.5``, ``2``, ``1.0000001``).
        """
        if self.family == "macd":
            return f"macd_w{self.window}-{self.slow}"
        safe = self.mode.replace("(", ".").replace(")", "")
        if self.family == "band":
            return f"band-{safe}_w{self.window}"
        if math.isnan(self.threshold):  # a rule that does not read the threshold
            return f"{safe}_w{self.window}"
        short = f"{self.threshold:g}"
        return f"{safe}_w{self.window}_t{short if float(short) == self.threshold else repr(self.threshold)}"


def parse_modes(modes: Iterable[str]) -> list[tuple[str, str]]:
    """``(family, mode)`` pairs from mode names, checked before any work.

    A plain name is a threshold rule (``mr_0``), ``band:NAME`` a band rule and
    ``macd`` the MACD rule; ``all`` stands for every rule, ``threshold:all``
    and ``band:all`` for every rule of one family.  An unknown name raises
    ``ValueError`` naming the closest valid names.
    """
    out: list[tuple[str, str]] = []
    valid = list(THRESHOLD_MODES) + [f"band:{m}" for m in BAND_MODES] + ["macd", "all", "threshold:all", "band:all"]
    for raw in modes:
        name = str(raw).strip()
        if name == "all":
            out += [("threshold", m) for m in THRESHOLD_MODES] + [("band", m) for m in BAND_MODES] + [("macd", "macd")]
        elif name == "threshold:all":
            out += [("threshold", m) for m in THRESHOLD_MODES]
        elif name == "band:all":
            out += [("band", m) for m in BAND_MODES]
        elif name == "macd":
            out.append(("macd", "macd"))
        elif name.startswith("band:") and name[5:] in BAND_MODES:
            out.append(("band", name[5:]))
        elif name.startswith("threshold:") and name[10:] in THRESHOLD_MODES:
            out.append(("threshold", name[10:]))
        elif name in THRESHOLD_MODES:
            out.append(("threshold", name))
        else:
            close = difflib.get_close_matches(name, valid, n=3, cutoff=0.5)
            hint = f"; did you mean {', '.join(close)}?" if close else ""
            raise ValueError(
                f"unknown mode {name!r}{hint} (threshold rules by name, band rules as band:NAME, macd, or all)"
            )
    unique = list(dict.fromkeys(out))
    if not unique:
        raise ValueError("no modes given")
    return unique


def grid(pairs: Sequence[tuple[str, str]], windows: Sequence[int], thresholds: Sequence[float]) -> list[Run]:
    """The runs of a scan in grid order: each mode x window (x threshold for the threshold rules that
    read it; the crossing rules do not, and run once per window with the threshold NaN)."""
    runs: list[Run] = []
    for family, mode in pairs:
        for w in windows:
            if family == "threshold" and not _engine.reads_threshold("threshold", mode):
                runs.append(Run(family, mode, w))  # the same positions at every threshold: one run
            elif family == "threshold":
                runs += [Run(family, mode, w, float(t)) for t in thresholds]
            elif family == "band":
                runs.append(Run(family, mode, w))
            else:
                runs.append(Run(family, mode, w, slow=macd_slow(w)))
    return runs


def columns_for(
    bars: pd.DataFrame, family: str, window: int, band_width: float = 1.5, column: str | None = None, slow: int = 0
) -> RuleColumns:
    """The columns a run of ``family`` at ``window`` reads (MACD: ``window`` is the fast
    window, ``slow`` the slow one, :func:`macd_slow` of ``window`` if 0)."""
    if family == "threshold":
        return threshold_columns(bars, window, column)
    if family == "band":
        return band_columns(bars, window, band_width, column)
    if family == "macd":
        return macd_columns(bars, window, slow or macd_slow(window))
    raise ValueError(f"unknown rule family {family!r}")


type RuleArguments = tuple[str, str, Array, Array | None, Array | None, Array | None, float, int]


def rule_arguments(run: Run, columns: RuleColumns) -> RuleArguments:
    """What the native rule evaluator takes for ``run`` on its ``columns``: table, mode, the compared
    column, the average (or MACD's signal line), the band levels, threshold and warm-up window."""
    if run.family == "threshold":
        kind = _engine.mode_average("threshold", run.mode)
        avg = None if kind is None else columns.average(kind)
        threshold = run.threshold if not math.isnan(run.threshold) else 0.0  # not read by the rule
        return "threshold", run.mode, columns.data, avg, None, None, threshold, run.window
    if run.family == "band":
        kind = _engine.mode_average("band", run.mode)
        avg = None if kind is None else columns.average(kind)
        return "band", run.mode, columns.data, avg, columns.upper, columns.lower, 0.0, run.window
    if run.family == "macd":
        return "macd", "macd", columns.data, columns.average("signal"), None, None, 0.0, columns.window
    raise ValueError(f"unknown rule family {run.family!r}")


def positions(run: Run, columns: RuleColumns) -> npt.NDArray[np.int8]:
    """Positions of ``run`` on its ``columns`` as int8 (-1, 0, 1), the warm-up (0.0 or NaN) as flat."""
    return _engine.positions(*rule_arguments(run, columns))


def run_positions(bars: pd.DataFrame, run: Run, band_width: float = 1.5, column: str | None = None) -> np.ndarray:
    """The int8 positions of one scan run over all the bars."""
    return positions(run, columns_for(bars, run.family, run.window, band_width, column, run.slow))


def run_of(row: Any) -> Run:
    """The :class:`Run` of a row of a scan table (a Series, a dict or a named tuple)."""
    get = row.__getitem__ if isinstance(row, (pd.Series, dict)) else lambda k: getattr(row, k)
    family = str(get("family"))
    return Run(
        family,
        str(get("mode")),
        int(get("window")),
        float(get("threshold")) if family == "threshold" else math.nan,
        int(get("slow_window")) if family == "macd" else 0,
    )


def describe_modes() -> list[tuple[str, str, str]]:
    """Every mode as ``(family, name, description)``: the name as ``--modes`` takes it and the rule
    written out from its rows (D the indicator, A its moving average, t the threshold)."""
    out = [("threshold", mode, _engine.rule_text("threshold", mode)) for mode in THRESHOLD_MODES]
    out += [("band", f"band:{mode}", _engine.rule_text("band", mode)) for mode in BAND_MODES]
    out.append(("macd", "macd", "long if MACD >= its signal line; short if below"))
    return out
