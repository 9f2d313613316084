"""A plain Python model of the signal rules, kept apart from the native module.

Every rule is written out as the Python expression it stands for, with `and`
and `or` short-circuiting exactly as the rule reads.  A step function takes
the bar's indicator `d`, its upper and lower levels `hi` and `lo` (the
threshold and its negation, or the bar's band columns), its average `A`, the
threshold `t` (for the band families) and `p`, a callable returning the
previous entry, and returns the outcome or HOLD.

The rule names themselves come from the package (through the support layer);
tests/test_signal_equivalence.py checks that the model has a rule for exactly
those names.
"""

from __future__ import annotations

import numpy as np

from support.modes import AVERAGE_FUNCTION, BAND_MODES, THRESHOLD_MODES

__all__ = [
    "AVERAGES",
    "AVERAGE_FUNCTION",
    "BAND_MODES",
    "HOLD",
    "THRESHOLD_MODES",
    "THRESHOLD_RULES",
    "band",
    "macd",
    "threshold",
]

HOLD = object()
AVERAGES = ("sma", "ema", "wma")


def _signed(A, t):
    return (A * (1 + t), A * (1 - t)) if A > 0.0 else (A * (1 - t), A * (1 + t))


def _plain(A, t):
    return A * (1 + t), A * (1 - t)


# Rules on the indicator and the two levels.
RAW = {
    "mr": lambda d, hi, lo, A, t, p: 1 if d < lo else -1 if d > hi else HOLD,
    "mr-l": lambda d, hi, lo, A, t, p: 1 if d < lo else 0 if d > hi else HOLD,
    "mr-s": lambda d, hi, lo, A, t, p: 0 if d < lo else -1 if d > hi else HOLD,
    "mr_0": lambda d, hi, lo, A, t, p: (
        1 if d < lo else -1 if d > hi else 0 if (d >= 0 and p() == 1) or (d <= 0 and p() == -1) else HOLD
    ),
    "mr_0-l": lambda d, hi, lo, A, t, p: 1 if d < lo else 0 if d >= 0 and p() == 1 else HOLD,
    "mr_0-s": lambda d, hi, lo, A, t, p: -1 if d > hi else 0 if d <= 0 and p() == -1 else HOLD,
    "momentum": lambda d, hi, lo, A, t, p: -1 if d < lo else 1 if d > hi else HOLD,
    "momentum-l": lambda d, hi, lo, A, t, p: 0 if d < lo else 1 if d > hi else HOLD,
    "momentum-s": lambda d, hi, lo, A, t, p: -1 if d < lo else 0 if d > hi else HOLD,
    "momentum_0": lambda d, hi, lo, A, t, p: (
        -1 if d < lo else 1 if d > hi else 0 if (d <= 0 and p() == 1) or (d >= 0 and p() == -1) else HOLD
    ),
    "momentum_0-l": lambda d, hi, lo, A, t, p: 1 if d > hi else 0 if d <= 0 and p() == 1 else HOLD,
    "momentum_0-s": lambda d, hi, lo, A, t, p: -1 if d < lo else 0 if d >= 0 and p() == -1 else HOLD,
    "momentum_sideline": lambda d, hi, lo, A, t, p: (
        -1 if d < lo else 1 if d > hi else 0 if (d <= hi and p() == 1) or (d >= lo and p() == -1) else HOLD
    ),
    "momentum_sideline-l": lambda d, hi, lo, A, t, p: 1 if d > hi else 0 if d <= hi and p() == 1 else HOLD,
    "momentum_sideline-s": lambda d, hi, lo, A, t, p: -1 if d < lo else 0 if d >= lo and p() == -1 else HOLD,
    "0_sideline": lambda d, hi, lo, A, t, p: (
        1
        if d > 0 and d < hi
        else -1
        if d < 0 and d > lo
        else 0
        if (d >= hi and p() == 1) or (d <= lo and p() == -1)
        else HOLD
    ),
    "0_sideline-l": lambda d, hi, lo, A, t, p: 1 if d > 0 and d < hi else 0 if d >= hi and p() == 1 else HOLD,
    "0_sideline-s": lambda d, hi, lo, A, t, p: -1 if d < 0 and d > lo else 0 if d <= lo and p() == -1 else HOLD,
}


def _band(levels, above, below):
    def step(d, hi, lo, A, t, p):
        U, L = levels(A, t)
        return above if d > U else below if d < L else HOLD

    step.signed, step.above, step.below = levels is _signed, above, below
    return step


# Rules on the average, by mode pattern with `x` for the average's name.
AVERAGE = {
    "mr(x)_x": _band(_signed, -1, 1),
    "mr(x)_x-l": _band(_signed, 0, 1),
    "mr(x)_x-s": _band(_signed, -1, 0),
    "momentum(x)_x": _band(_signed, 1, -1),
    "momentum(x)_x-l": _band(_signed, 1, 0),
    "momentum(x)_x-s": _band(_signed, 0, -1),
    "mr(x)": _band(_plain, -1, 1),
    "mr(x)-l": _band(_plain, 0, 1),
    "mr(x)-s": _band(_plain, -1, 0),
    "momentum(x)": _band(_plain, 1, -1),
    "momentum(x)-l": _band(_plain, 1, 0),
    "momentum(x)-s": _band(_plain, 0, -1),
    "momentum_x": lambda d, hi, lo, A, t, p: (
        -1 if d < lo else 1 if d > hi else 0 if (d <= A and p() == 1) or (d >= A and p() == -1) else HOLD
    ),
    "momentum_x-l": lambda d, hi, lo, A, t, p: 1 if d > hi else 0 if d <= A and p() == 1 else HOLD,
    "momentum_x-s": lambda d, hi, lo, A, t, p: -1 if d < lo else 0 if d >= A and p() == -1 else HOLD,
    "mr_x": lambda d, hi, lo, A, t, p: (
        1 if d < lo else -1 if d > hi else 0 if (d >= A and p() == 1) or (d <= A and p() == -1) else HOLD
    ),
    "mr_x-l": lambda d, hi, lo, A, t, p: 1 if d < lo else 0 if d >= A and p() == 1 else HOLD,
    "mr_x-s": lambda d, hi, lo, A, t, p: -1 if d > hi else 0 if d <= A and p() == -1 else HOLD,
    "momentum(x)_sideline": lambda d, hi, lo, A, t, p: (
        1
        if d > A and d < hi
        else -1
        if d < A and d > lo
        else 0
        if (d >= hi and p() == 1) or (d <= lo and p() == -1)
        else HOLD
    ),
    "momentum(x)_sideline-l": lambda d, hi, lo, A, t, p: 1 if d > A and d < hi else 0 if d >= hi and p() == 1 else HOLD,
    "momentum(x)_sideline-s": lambda d, hi, lo, A, t, p: (
        -1 if d < A and d > lo else 0 if d <= lo and p() == -1 else HOLD
    ),
    "cross-x": lambda d, hi, lo, A, t, p: 1 if d > A else -1 if d < A else HOLD,
}


def _expand():
    rules = {mode: (None, step) for mode, step in RAW.items()}
    for avg in AVERAGES:
        for pattern, step in AVERAGE.items():
            mode = pattern.replace("(x)", f"({avg})").replace("_x", f"_{avg}").replace("-x", f"-{avg}")
            rules[mode] = (avg, step)
    return rules


THRESHOLD_RULES = _expand()


def _decide(n, rolling_window, warm, step_at):
    position = [warm] * rolling_window
    for i in range(rolling_window, n):
        out = step_at(i, lambda: position[i - 1])
        position.append(position[i - 1] if out is HOLD else out)
    return position


def threshold(df, rolling_window, t, mode, average=None):
    """The model of entry_exit_threshold; `average` is the average column's values."""
    data = df["processed_data"].values
    if mode not in THRESHOLD_RULES:
        return [0.0] * rolling_window
    _, step = THRESHOLD_RULES[mode]
    return _decide(
        len(df), rolling_window, 0.0, lambda i, p: step(data[i], t, -t, None if average is None else average[i], t, p)
    )


def band(df, rolling_window, mode):
    """The model of entry_exit_band."""
    cols = {name: df[name].values for name in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}
    position_warm = np.nan
    if mode not in BAND_MODES:
        return [position_warm] * rolling_window
    avg = next((a for a in AVERAGES if a in mode), None)
    _, step = THRESHOLD_RULES[mode]
    return _decide(
        len(df),
        rolling_window,
        position_warm,
        lambda i, p: step(
            cols["data"][i],
            cols["upper_band"][i],
            cols["lower_band"][i],
            None if avg is None else cols[avg][i],
            None,
            p,
        ),
    )


def macd(df, w1, w2):
    """The model of entry_exit_macd."""
    w = w1 if w1 > w2 else w2
    m, s = df["MACD"].values, df["Signal"].values
    return _decide(len(df), w, np.nan, lambda i, p: 1 if m[i] >= s[i] else -1 if m[i] <= s[i] else HOLD)
