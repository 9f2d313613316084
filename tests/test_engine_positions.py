"""The scan's int8 positions are signalbook's lists, from the same rule tables.

Random columns drawn from a few levels (so that ties with the levels, the
average and zero occur) with NaN, long enough to cross the blocks the rows are
decided in; every mode of the three tables, window 0 included.
"""

import numpy as np
import pandas as pd
import pytest

from Duravuze import _engine, signalbook
from Duravuze.research.frames import RuleColumns
from Duravuze.research.runs import Run, positions

LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])
N = 40_000  # more than two blocks


def as_int8(positions):
    return np.nan_to_num(np.asarray(positions, dtype=np.float64), nan=0.0).astype(np.int8)


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return ("error", type(exc), str(exc))


@pytest.fixture(scope="module")
def columns():
    rng = np.random.default_rng(2)
    return {name: rng.choice(LEVELS, size=N) for name in ("d", "a", "u", "l")}


@pytest.mark.parametrize("mode", _engine.THRESHOLD_MODES)
def test_threshold_table(columns, mode, monkeypatch):
    average = _engine.mode_average("threshold", mode)
    monkeypatch.setattr(
        signalbook,
        "formula",
        type(
            "Ready",
            (),
            {"__getattr__": lambda self, name: lambda series, window: pd.Series(columns["a"], index=series.index)},
        )(),
    )
    for window, t in [(0, 1.0), (3, 0.5), (17, 0.0)]:
        frame = pd.DataFrame({"processed_data": columns["d"]})
        want = outcome(lambda: as_int8(signalbook.entry_exit_threshold(frame, window, t, mode)))
        got = outcome(
            lambda: _engine.positions(
                "threshold", mode, columns["d"], columns["a"] if average else None, None, None, t, window
            )
        )
        assert got[0] == want[0]
        if got[0] == "ok":
            np.testing.assert_array_equal(got[1], want[1])
        else:
            assert got == want


@pytest.mark.parametrize("mode", _engine.BAND_MODES)
def test_band_table(columns, mode):
    frame = pd.DataFrame(
        {
            "upper_band": columns["u"],
            "lower_band": columns["l"],
            "sma": columns["a"],
            "ema": columns["a"][::-1].copy(),
            "wma": columns["a"],
            "data": columns["d"],
        }
    )
    for window in (1, 5):
        want = as_int8(signalbook.entry_exit_band(frame, window, mode))
        cols = RuleColumns(
            "band",
            window,
            columns["d"],
            {kind: frame[kind].to_numpy() for kind in ("sma", "ema", "wma")},
            columns["u"],
            columns["l"],
        )
        got = positions(Run("band", mode, window), cols)
        np.testing.assert_array_equal(got, want)


def test_macd_table(columns):
    frame = pd.DataFrame({"MACD": columns["d"], "Signal": columns["a"]})
    for fast, slow in [(3, 7), (9, 2)]:
        want = as_int8(signalbook.entry_exit_macd(frame, fast, slow))
        cols = RuleColumns("macd", max(fast, slow), columns["d"], {"signal": columns["a"]})
        np.testing.assert_array_equal(positions(Run("macd", "macd", fast, slow=slow), cols), want)


def test_tables_and_averages_are_the_rule_tables():
    assert len(_engine.THRESHOLD_MODES) == 84 and len(_engine.BAND_MODES) == 15
    assert _engine.mode_average("threshold", "mr(ema)_ema-l") == "ema"
    assert _engine.mode_average("band", "momentum") is None
    assert _engine.AVERAGES["wma"] == ("rolling_wma", "processed_wma")


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("threshold", "nope", np.zeros(3), None, None, None, 1.0, 1), ValueError, "unknown threshold mode 'nope'"),
        (
            ("band", "cross-sma", np.zeros(3), None, np.zeros(3), np.zeros(3), 1.0, 1),
            ValueError,
            "unknown band mode 'cross-sma'",
        ),
        (("threshold", "mr", np.zeros(3, dtype=np.int64), None, None, None, 1.0, 1), TypeError, "float64 or float32"),
        (("threshold", "mr_sma", np.zeros(3), None, None, None, 1.0, 1), TypeError, "float64 or float32"),
        (("threshold", "mr", np.zeros(3), None, None, None, 1.0, -1), ValueError, "must not be negative"),
    ],
)
def test_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        _engine.positions(*args)
