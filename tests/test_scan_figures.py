"""_engine.scan_figures, the scan's runs of a family and window in one pass
over the bars: each run's RunFigures is run_figures' for it, field for field
and bit for bit (NaN equal to NaN, -0.0 apart from 0.0), for every mode of
every table, and it refuses what run_figures refuses.

The columns are drawn from a few levels, so ties at the thresholds are
common, with NaN throughout and a NaN warm-up at the start; the series are
longer than a block, so run_figures' positions come from the block
evaluation while the scan decides thresholds as lanes.
"""

import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Duravuze
from Duravuze import _engine
from support.modes import rule_call
from support.threads import wrong_on_threads

N = 40_000  # above the block evaluation's 32,768 bars: run_figures decides by blocks
SPLIT = N // 2
LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])
THRESHOLDS = [0.0, 0.5, 1.0, 1.5, 2.0, -0.5, 1]  # seven lanes: a group of four and a part group
COSTS = {"fee": 0.0007, "slippage": 0.0002, "financing": 0.05, "periods_per_year": 6200.0}
MODES = (
    [("threshold", mode) for mode in _engine.THRESHOLD_MODES]
    + [("band", mode) for mode in _engine.BAND_MODES]
    + [("macd", "macd")]
)


@pytest.fixture(scope="module")
def bars():
    rng = np.random.default_rng(5)
    columns = {name: rng.choice(LEVELS, size=N) for name in ("data", "avg", "upper", "lower")}
    for column in columns.values():
        column[:40] = np.nan  # the warm-up of a rolling indicator
    columns["price_chg"] = rng.normal(0.0, 0.01, size=N)
    columns["price_chg"][rng.integers(0, N, size=50)] = 0.0
    columns["edges"] = np.concatenate(([0], np.cumsum([len(p) for p in np.array_split(np.arange(SPLIT), 16)])))
    return columns


def _bits(value):
    """A value as its exact bits: floats with their sign (-0.0), arrays by their bytes."""
    if isinstance(value, tuple):
        return (type(value).__name__, tuple(_bits(v) for v in value))
    if isinstance(value, np.ndarray):  # any NaN is NaN here too (the sign of a NaN sum is the compiler's)
        return (value.dtype.str, np.where(np.isnan(value), np.nan, value).tobytes())
    if isinstance(value, float):  # any NaN is NaN: its sign is nowhere shown
        return ("float", repr(value) if value != value else (math.copysign(1.0, value), value))
    return (type(value).__name__, value)


def _assert_equal_to_run_figures(runs, chg, leverage, split_at, **kwargs):
    got = _engine.scan_figures(runs, chg, leverage, split_at, **kwargs)
    assert type(got) is list and len(got) == len(runs)
    for run, found in zip(runs, got):
        assert type(found) is _engine.RunFigures
        want = _engine.run_figures(*run, chg, leverage, split_at, **kwargs)
        assert _bits(found) == _bits(want), run[:2] + run[6:]


@pytest.mark.parametrize("table, mode", MODES)
def test_every_mode_at_every_threshold_equals_run_figures(bars, table, mode):
    runs = [rule_call(bars, table, mode, t, 24) for t in THRESHOLDS]
    _assert_equal_to_run_figures(runs, bars["price_chg"], 1.5, SPLIT, blocks=bars["edges"], **COSTS)


@pytest.mark.parametrize(
    "leverage, costs",
    [
        (1.0, {}),  # the default fee, no slippage and no financing
        (-2.0, COSTS),  # flat positions as -0.0
        (0.0, COSTS),
        (math.nan, COSTS),
        (3.0, {"fee": 0.0, "slippage": 0.001}),
        (1.0, {"fee": 0.0, "financing": 0.1, "periods_per_year": 252.0}),
    ],
)
@pytest.mark.parametrize("lanes", [1, 3, 4, 5, 9])
def test_runs_of_different_rules_share_a_pass(bars, leverage, costs, lanes):
    mixed = [
        ("threshold", "mr", 1.0, 24),
        ("threshold", "mr(sma)_sma", 0.5, 48),
        ("band", "mr_sma", 0.0, 5),
        ("threshold", "cross-ema", 0.0, 12),
        ("macd", "macd", 0.0, 26),
        ("threshold", "0_sideline", 1.5, 7),
        ("band", "momentum(wma)_sideline", 0.0, 48),
        ("threshold", "momentum(ema)-s", 1.0, 3),
        ("threshold", "mr_0", 0.5, 60),
    ]
    runs = [rule_call(bars, *rule) for rule in mixed[:lanes]]
    _assert_equal_to_run_figures(runs, bars["price_chg"], leverage, SPLIT, blocks=bars["edges"], **costs)


def _lane_cases(bars):
    """Runs that share a rule but not always a pass: the thresholds of one rule over the same
    columns in place are decided together, anything else run by run."""
    data, avg = bars["data"], bars["avg"]
    wide = np.repeat(data, 2)[::2]  # the same values through a stride of two
    wide_avg = np.repeat(avg, 2)[::2]
    single = data.astype(np.float32)
    filled = np.nan_to_num(data)

    def call(mode, t, w=24, d=data, a=avg):
        return rule_call({"data": d, "avg": a}, "threshold", mode, t, w)

    return {
        "float32 beside float64": [call("mr_0", t) for t in THRESHOLDS[:5]]
        + [call("mr_0", t, d=single) for t in THRESHOLDS[:3]],
        "strided columns": [call("mr(sma)_sma", t, d=wide, a=wide_avg) for t in THRESHOLDS]
        + [call("momentum_wma-l", t, d=wide, a=wide_avg) for t in THRESHOLDS],
        "nullable float column": [call("momentum_0", t, d=pd.array(filled, dtype="Float64")) for t in THRESHOLDS],
        "threshold kinds": [
            call(mode, t)
            for mode in ("mr(ema)", "momentum(sma)_sma-s", "0_sideline")
            for t in (np.float32(0.1), np.float64(1.0), 2, 1.5, math.nan, math.inf, -math.inf, np.float32(-0.5))
        ],
        "windows differ": [call("mr", 1.0, w) for w in (3, 3, 5, 5, N - 1, N, N + 7)],
        "same values, another array": [call("mr_sma", t, d=d) for t in THRESHOLDS for d in (data, data.copy())],
        "modes straddle groups": [
            call(mode, t) for mode in ("mr", "momentum(wma)_sideline-l", "cross-sma") for t in THRESHOLDS[:5]
        ],
    }


@pytest.mark.parametrize(
    "case",
    [
        "float32 beside float64",
        "strided columns",
        "nullable float column",
        "threshold kinds",
        "windows differ",
        "same values, another array",
        "modes straddle groups",
    ],
)
def test_thresholds_decided_together_equal_run_figures(bars, case):
    runs = _lane_cases(bars)[case]
    _assert_equal_to_run_figures(runs, bars["price_chg"], 1.0, SPLIT, blocks=bars["edges"], **COSTS)


def test_a_numpy_integer_window_is_a_window(bars):
    runs = [rule_call(bars, "threshold", "mr_0", t, np.int64(24)) for t in (0.5, 1.0)]
    _assert_equal_to_run_figures(runs, bars["price_chg"], 1.0, SPLIT)


def test_a_shared_pass_raises_where_its_run_does(bars):
    # window 0 reads the empty series on its first bar: the run takes its own evaluation and raises
    runs = [rule_call(bars, "threshold", "mr_0", t, w) for t, w in ((0.5, 3), (1.0, 3), (1.5, 0), (2.0, 3))]
    with pytest.raises(IndexError, match="list index out of range"):
        _engine.scan_figures(runs, bars["price_chg"], 1.0, SPLIT)


@pytest.mark.parametrize("split_at", [0, 1, 7, 129, SPLIT, N - 1, N])
def test_every_split_equals_run_figures(bars, split_at):
    runs = [rule_call(bars, "threshold", "mr_0", t, 12) for t in (0.5, 1.0, 1.5, 2.0, 2.5)]
    _assert_equal_to_run_figures(runs, bars["price_chg"], 1.0, split_at, **COSTS)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 127, 128, 129, 257, 1000])
def test_short_series_equal_run_figures(bars, n):
    short = {name: column[-n:].copy() for name, column in bars.items() if name != "edges"}
    runs = [rule_call(short, "threshold", "momentum", t, 1) for t in (0.0, 0.5, 1.0, 1.5, 2.0)]
    blocks = np.array([0, n // 4, n // 2]) if n >= 8 else None
    _assert_equal_to_run_figures(runs, short["price_chg"], 1.0, n // 2, blocks=blocks, **COSTS)


def test_callers_on_threads_get_their_own_results(bars):
    calls = [
        [rule_call(bars, "threshold", mode, t, w) for t in THRESHOLDS]
        for mode, w in (("mr", 24), ("mr_sma", 48), ("0_sideline", 7))
    ]
    want = [
        tuple(map(_bits, _engine.scan_figures(runs, bars["price_chg"], 1.0, SPLIT, blocks=bars["edges"])))
        for runs in calls
    ]

    def right(j):
        got = _engine.scan_figures(calls[j], bars["price_chg"], 1.0, SPLIT, blocks=bars["edges"])
        return tuple(map(_bits, got)) == want[j]

    assert wrong_on_threads(len(calls), right) == []


def test_results_are_new_objects_per_run(bars):
    runs = [rule_call(bars, "threshold", "mr", t, 24) for t in (1.0, 1.0)]
    first, second = _engine.scan_figures(runs, bars["price_chg"], 1.0, SPLIT, blocks=bars["edges"])
    assert _bits(first) == _bits(second)
    assert first.block_sums is not second.block_sums


@pytest.mark.parametrize(
    "runs, change, error, message",
    [
        ([], {}, ValueError, "scan_figures: no runs"),
        (None, {}, TypeError, "scan_figures: runs must be a sequence of runs"),
        ("mr", {}, TypeError, "scan_figures: runs must be a sequence of runs"),
        ([("threshold", "mr")], {}, TypeError, r"scan_figures: a run is a tuple \(table, mode, data"),
        ("window", {}, TypeError, r"scan_figures: a run is a tuple \(table, mode, data"),
        ("threshold", {}, TypeError, "scan_figures: the columns must be"),
        ("mode", {}, ValueError, "unknown threshold mode 'nope'"),
        ("table", {}, ValueError, "scan_figures: unknown rule table 'bands'"),
        ("negative window", {}, ValueError, "scan_figures: the window must not be negative"),
        ("length", {}, ValueError, f"scan_figures: the runs' columns differ in length: {N} and {N - 1}"),
        ("ok", {"price_chg": np.zeros(N - 1)}, ValueError, f"differ in length: {N} and {N - 1}"),
        ("ok", {"split_at": N + 1}, ValueError, rf"window \[0, {N + 1}\) is outside the {N} bars"),
        ("ok", {"blocks": np.array([0, 9, 9, SPLIT])}, ValueError, "block edges must increase"),
        ("ok", {"blocks": np.array([0, 10])}, ValueError, "block edges must run from 0 to split_at"),
        ("ok", {"fee": -1.0}, ValueError, "fee must be finite and not negative, got -1.0"),
    ],
)
def test_scan_figures_rejects_bad_arguments(bars, runs, change, error, message):
    good = rule_call(bars, "threshold", "mr", 1.0, 3)
    bad = {
        "window": good[:7] + (3.0,),
        "threshold": good[:6] + ("1.0", 3),
        "mode": ("threshold", "nope") + good[2:],
        "table": ("bands",) + good[1:],
        "negative window": good[:7] + (-1,),
        "length": good[:2] + (good[2][:-1],) + good[3:],
    }
    if isinstance(runs, str) and runs in bad:
        runs = [good, bad[runs]]
    elif runs == "ok":
        runs = [good, good]
    kwargs = {"runs": runs, "price_chg": bars["price_chg"], "leverage": 1.0, "split_at": SPLIT}
    kwargs.update(change)
    with pytest.raises(error, match=message):
        _engine.scan_figures(**kwargs)


def test_scan_figures_raise_where_positions_do(bars):
    # window 0: a hold on the first bar reads the empty series
    runs = [rule_call(bars, "threshold", "mr", 1.0, 3), rule_call(bars, "band", "momentum(wma)_sideline", 0.0, 0)]
    with pytest.raises(IndexError, match="list index out of range"):
        _engine.scan_figures(runs, bars["price_chg"], 1.0, SPLIT)


FUZZ_VALUES = [-2.0, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 2.0, 1e-310, math.nan, math.inf, -math.inf]
FUZZ_THRESHOLDS = [0.0, 0.5, 1, 1.5, -0.5, np.float32(0.25), np.float64(2.0), math.nan, math.inf, 1e-300, 1e300]


@settings(max_examples=120, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_random_grids_equal_run_figures(data):
    """Any threshold grid, however its runs fall into lanes and passes, gives each run its own figures,
    or the error its own evaluation raises."""
    n = data.draw(st.integers(1, 700), label="bars")
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    raw = {name: rng.choice(FUZZ_VALUES, size=n) for name in ("data", "avg")}
    layout = data.draw(st.sampled_from(["float64", "float32", "strided", "mixed"]), label="layout")
    if layout == "float32":
        raw = {name: column.astype(np.float32) for name, column in raw.items()}
    elif layout == "strided":
        raw = {name: np.repeat(column, 3)[::3] for name, column in raw.items()}
    columns = [raw] if layout != "mixed" else [raw, {name: column.copy() for name, column in raw.items()}]
    modes = data.draw(st.lists(st.sampled_from(_engine.THRESHOLD_MODES), min_size=1, max_size=3), label="modes")
    thresholds = data.draw(st.lists(st.sampled_from(FUZZ_THRESHOLDS), min_size=1, max_size=6), label="thresholds")
    windows = data.draw(st.lists(st.integers(0, n + 2), min_size=1, max_size=2), label="windows")
    runs = [
        rule_call(columns[k % len(columns)], "threshold", mode, t, w)
        for mode in modes
        for w in windows
        for k, t in enumerate(thresholds)
    ]
    chg = rng.normal(0.0, 0.01, size=n)
    leverage = data.draw(st.sampled_from([1.0, -2.0, 0.5, 0.0]), label="leverage")
    split_at = data.draw(st.integers(0, n), label="split_at")
    try:
        want = [_engine.run_figures(*run, chg, leverage, split_at, **COSTS) for run in runs]
    except Exception as exc:  # a run that cannot be evaluated: the scan raises what it raises
        with pytest.raises(type(exc)):
            _engine.scan_figures(runs, chg, leverage, split_at, **COSTS)
        return
    got = _engine.scan_figures(runs, chg, leverage, split_at, **COSTS)
    assert [_bits(g) for g in got] == [_bits(w) for w in want]


# The builds of the lane loops (DURAVUZE_FORCE_LANES): this file's cases run under each one this processor
# can run besides its own, in a fresh interpreter, and a build that cannot run fails the import.
LAYOUT = _engine._block_layout()
OTHER_BUILDS = [b for b in LAYOUT["lane_builds"] if b != LAYOUT["lane_build"]]


def _lanes_env(build):
    env = {k: v for k, v in os.environ.items() if k != "DURAVUZE_FORCE_LANES"}
    package_root = str(Path(Duravuze.__file__).parent.parent)  # the package this process imported
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env["DURAVUZE_FORCE_LANES"] = build
    return env


def test_the_forced_lane_build_runs():
    forced = os.environ.get("DURAVUZE_FORCE_LANES")
    assert LAYOUT["lane_build"] == (forced or LAYOUT["lane_builds"][-1])
    assert LAYOUT["lane_builds"][0] == "portable"


@pytest.mark.parametrize("build", OTHER_BUILDS)
def test_every_other_lane_build_equals_run_figures(build):
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", "not every_other_lane_build"],
        env=_lanes_env(build),
        cwd=Path(__file__).parent.parent,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]


UNUSABLE_BUILDS = [("sse9", "names no lane build"), ("AVX512", "names no lane build")]
UNUSABLE_BUILDS += [(b, f"cannot run the {b} lane build") for b in ("avx2", "avx512") if b not in LAYOUT["lane_builds"]]


@pytest.mark.parametrize("value, message", UNUSABLE_BUILDS)
def test_a_lane_build_that_cannot_run_fails_the_import(value, message):
    proc = subprocess.run(
        [sys.executable, "-c", "import Duravuze._engine"],
        env=_lanes_env(value),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 1, proc.stderr
    assert f"ImportError: DURAVUZE_FORCE_LANES='{value}'" in proc.stderr and message in proc.stderr
