"""Long series on the native path are decided by blocks, and agree with the
object path and the rule model.

From DURAVUZE_BLOCK_ROWS rows after the warm-up on (32768 by default), the
native path finds each bar's function from the previous entry to the next a
tile of rows at a time, composes those functions per segment (a few segments
per thread, side by side), stitches the segments and fills in the entries on
the thread pool, a chunk of rows at a time.  The sizes of all of these are
read once per process from DURAVUZE_BLOCK_ROWS, DURAVUZE_TASK_ROWS,
DURAVUZE_CHUNK_ROWS, DURAVUZE_TILE_ROWS and DURAVUZE_THREADS, and
DURAVUZE_FORCE_RECORDER picks the build of the loop that finds a tile's
comparisons (portable or AVX2).  The sweeps below run in subprocesses started
with tiny, odd sizes, once under each recorder this machine can run: a series
of a few thousand rows then crosses block, tile, segment, thread and chunk
boundaries many times.  NaN and exact ties are put on every row where a
chunk, a segment or the last segment's uneven tail begins, as the process
cuts them (``_engine._block_segments``; ``_engine._block_layout`` reports the
lanes and sizes it works with), and the sweeps check that they hit every
one.  Each sweep reports, mode by mode, how many cases it checked and every
disagreement; the parametrized tests read those reports, so that a failure
names the sizes, the recorder and the mode.

Values at the ends of the double range (near +-1.8e308, subnormals,
infinities) run under ``np.errstate(all="raise")``: where a band level
``A * (1 + t)`` overflows or underflows, numpy's report must come from the
object path's statement on the block path too.

In the test process itself (default sizes) a few modes run on 300,000 rows,
which exercises the real thread pool, as do the tests of concurrent calls and
of fork().

One file: the sweep runs in subprocesses that import this module, so its cases and checks live together.
"""

from __future__ import annotations

import json
import operator
import os
import signal
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import Duravuze
import rule_model
import support
from Duravuze import _engine, signalbook
from support import FakeFormula, formula_replaced, outcome, same_outcome
from support.threads import wrong_on_threads

TESTS = Path(__file__).resolve().parent
LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])
# 0.1 has no float32 form: a float32 column ties with a threshold of 0.1 only
# where the threshold is rounded to float32 as numpy rounds it.
F32_LEVELS = np.array([-1.5, -0.1, 0.0, 0.1, 1.0, 1.5, np.nan])
THRESHOLDS = {"float64": (0, 1, 0.5, -0.5), "strided": (1, -0.5), "float32": (0.1, 1, 0)}
WINDOWS = (0, 3, 1013)  # 1013: longer than the short series, a partial first chunk in the long ones
SUBPROCESS_TIMEOUT = 900  # seconds; generous for sanitizer builds, a hang still fails

# Sizes of the sweeps, as the DURAVUZE_* variables they are started with;
# each runs under every recorder this machine can run.
SWEEP_SIZES = {
    "two threads": {"BLOCK_ROWS": 8, "TASK_ROWS": 16, "CHUNK_ROWS": 997, "TILE_ROWS": 5, "THREADS": 2},
    "one thread": {"BLOCK_ROWS": 11, "TASK_ROWS": 9, "CHUNK_ROWS": 613, "TILE_ROWS": 3, "THREADS": 1},
}
RECORDERS = _engine._block_layout()["recorders"]
SWEEPS = {
    f"{name}, {recorder}": {**sizes, "FORCE_RECORDER": recorder}
    for name, sizes in SWEEP_SIZES.items()
    for recorder in RECORDERS
}

TABLE_COLUMNS = {
    "threshold": ("processed_data", "average"),
    "band": support.BAND_COLUMNS[::-1],  # data first
    "macd": ("MACD", "Signal"),
}
TABLE_MODES = {"threshold": support.THRESHOLD_MODES, "band": support.BAND_MODES, "macd": ("macd",)}
# The float32 columns of the float32 cases (a threshold rule's average stays
# float64: its band levels A * (1 + t) would be float32 products).
FLOAT32_COLUMNS = {"threshold": ("processed_data",), "band": ("data", "upper_band", "sma"), "macd": ("MACD",)}
RULES = [(table, mode) for table, modes in TABLE_MODES.items() for mode in modes]


def _sweep_env(sizes):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DURAVUZE_")}
    env.update({f"DURAVUZE_{name}": str(value) for name, value in sizes.items()})
    # This module and the package this test process imported.
    package_root = str(Path(Duravuze.__file__).parent.parent)  # the folder, not the sources its files link to
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), package_root, os.environ.get("PYTHONPATH")]))
    env["MPLBACKEND"] = "Agg"
    return env


def _start(function, sizes, out):
    """This module's `function(out)` in a fresh interpreter with the given sizes."""
    code = f"import sys, test_block_evaluation as m; m.{function}(sys.argv[1])"
    return subprocess.Popen(
        [sys.executable, "-c", code, str(out)],
        env=_sweep_env(sizes),
        cwd=TESTS,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def _finish(proc, out):
    try:
        stdout, stderr = proc.communicate(timeout=SUBPROCESS_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        pytest.fail(f"subprocess hung\n{stdout}\n{stderr}")
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{stdout}\n{stderr}"
    return json.loads(Path(out).read_text())


def _os_threads():
    return len(os.listdir("/proc/self/task"))


# ---------------------------------------------------------------------------
# The layout: where this process's block evaluation cuts the rows


def _cuts(n, window):
    """The rows at which the block evaluation of a call on n rows begins a
    chunk, a segment or the last segment's uneven tail, as this process cuts
    them (the pool is made if there is none yet, as a long call would).  Its
    first bar is the window's, or bar 1 for window 0 (bar 0 is decided on its
    own)."""
    cuts = set()
    for chunk in _engine._block_segments(max(window, 1), n):
        cuts.update(first for first, last in chunk["segments"] if first < last)
        if chunk["tail"] < chunk["last"]:
            cuts.add(chunk["tail"])
    return sorted(cuts)


def _layout_problems(n, first, layout):
    """How the chunks of ``_block_segments(first, n)`` disagree with the
    layout ``_block_layout()`` reports: every chunk but the last has
    chunk_rows rows, its threads take lanes segments each, one thread per
    task_rows rows at most, the segments are back to back, and all but the
    last have the same length, which the tail follows."""
    chunks = _engine._block_segments(first, n)
    if n - first < layout["block_rows"]:
        return [] if chunks == [] else [f"blocks for {n - first} rows"]
    problems = []
    at = first
    for chunk in chunks:
        rows = chunk["last"] - chunk["first"]
        segments = chunk["segments"]
        threads = min(max(rows // layout["task_rows"], 1), layout["threads"])
        length = segments[0][1] - segments[0][0]
        if chunk["first"] != at or (chunk["last"] != n and rows != layout["chunk_rows"]):
            problems.append(f"chunk {chunk['first']}..{chunk['last']} after row {at}")
        if chunk["threads"] != threads or len(segments) != threads * layout["lanes"]:
            problems.append(f"chunk of {rows} rows: {chunk['threads']} threads, {len(segments)} segments")
        if [s[0] for s in segments] != [chunk["first"] + g * length for g in range(len(segments))]:
            problems.append(f"segments of chunk {chunk['first']} are not back to back: {segments}")
        if segments[-1][1] != chunk["last"] or chunk["tail"] != segments[-1][0] + length:
            problems.append(f"last segment {segments[-1]} and tail {chunk['tail']} of chunk {chunk['first']}")
        at = chunk["last"]
    if at != n:
        problems.append(f"chunks end at {at}, not {n}")
    return problems


# ---------------------------------------------------------------------------
# Cases: frames drawn from a few levels, with NaN and ties where segments begin


def _edges(cols, names, cuts):
    """Puts an edge value on every cut, in turn: NaN in the indicator, the
    indicator equal to its partner column (the average, a band, the signal
    line), NaN in the partner.  A tie is a value both columns hold exactly,
    float32 or not."""
    lead = cols[names[0]]
    for k, cut in enumerate(cuts):
        partner = cols[names[1 + k % (len(names) - 1)]]
        if k % 3 == 0:
            lead[cut] = np.nan
        elif k % 3 == 1:
            lead[cut] = partner[cut] = min((lead, partner), key=lambda c: c.itemsize).dtype.type(partner[cut])
        else:
            partner[cut] = np.nan


def _edge_at(cols, names, row):
    """Whether the row holds one of the edge values of `_edges`."""
    lead = cols[names[0]][row]
    partners = [cols[name][row] for name in names[1:]]
    return bool(np.isnan(lead) or any(np.isnan(v) or v == lead for v in partners))


def _columns(table, variant, levels, n, window, kind="float64"):
    """The table's columns for one case, of the column kind's dtypes, with
    edge values on every cut.  The "holds" variant adds runs of NaN to the
    indicator, which hold the entry across those rows: a leading run carries
    the warm-up object past the first chunk where the series is long
    enough."""
    names = TABLE_COLUMNS[table]
    rng = np.random.default_rng([n, window, len(variant), len(levels)])
    cols = {name: rng.choice(levels, size=n) for name in names}
    if kind == "float32":
        cols = {k: v.astype(np.float32) if k in FLOAT32_COLUMNS[table] else v for k, v in cols.items()}
    _edges(cols, names, _cuts(n, window))
    if variant == "holds":
        lead = cols[names[0]]
        lead[: min(window + _engine._block_layout()["chunk_rows"] + 3, 3 * n // 4)] = np.nan
        for start in np.flatnonzero(rng.random(n) < 0.005):
            lead[start : start + rng.integers(1, 200)] = np.nan
    return cols


def _frames(table, variant, kind, n, window):
    """The native frame and its object copy (the same values as numpy scalars)."""
    cols = _columns(table, variant, F32_LEVELS if kind == "float32" else LEVELS, n, window, kind)
    if kind == "strided":
        # columns of one row-major block: every column a strided view
        fast = pd.DataFrame(np.column_stack(list(cols.values())), columns=list(cols), copy=False)
        assert all(not fast[k].values.flags.c_contiguous for k in cols)
    else:
        fast = pd.DataFrame(cols)
    return fast, support.object_copy(fast)


def _sweep_cases(layout):
    """(variant, column kind, length, window) of a sweep: lengths about the
    block size and past several chunks, and a prime one."""
    block = layout["block_rows"]
    for variant in ("edges", "holds"):
        for n in (7, block, block + 1, block + 3, 64, 1000, 2311, 5003):
            for window in WINDOWS:
                yield variant, "float64", n, window
    for n in (64, 2311):
        for window in WINDOWS:
            yield "edges", "float32", n, window
            yield "holds", "strided", n, window


# ---------------------------------------------------------------------------
# The four evaluations of one case: native, object path, model, engine


def _average_column(values):
    """signalbook's averages are `values`, as the frame keeps them (strides and all)."""
    return formula_replaced(FakeFormula(lambda series, window: pd.Series(values, index=series.index, copy=False)))


class Case:
    """A native frame, its object copy (the same values as numpy scalars), and
    their columns' arrays as the frames hold them."""

    def __init__(self, fast, slow):
        self.fast, self.slow = fast, slow
        self.values = {name: fast[name].values for name in fast.columns}
        self.objects = {name: slow[name].values for name in slow.columns}


def _threshold_outcomes(mode, case, window, t):
    reads_average = rule_model.THRESHOLD_RULES[mode][0] is not None
    average, average_objects = case.values["average"], case.objects["average"]
    with _average_column(average):
        native = outcome(lambda: signalbook.entry_exit_threshold(case.fast, window, t, mode))
    with _average_column(average_objects):
        obj = outcome(lambda: signalbook.entry_exit_threshold(case.slow, window, t, mode))
    model = outcome(lambda: rule_model.threshold(case.slow, window, t, mode, average_objects))
    engine = outcome(
        lambda: [
            _engine.positions(
                "threshold",
                mode,
                case.values["processed_data"],
                average if reads_average else None,
                None,
                None,
                t,
                window,
            )
        ]
    )
    return native, obj, model, engine


def _band_outcomes(mode, case, window, t=None):
    average = _engine.mode_average("band", mode)
    native = outcome(lambda: signalbook.entry_exit_band(case.fast, window, mode))
    obj = outcome(lambda: signalbook.entry_exit_band(case.slow, window, mode))
    model = outcome(lambda: rule_model.band(case.slow, window, mode))
    engine = outcome(
        lambda: [
            _engine.positions(
                "band",
                mode,
                case.values["data"],
                None if average is None else case.values[average],
                case.values["upper_band"],
                case.values["lower_band"],
                0.0,
                window,
            )
        ]
    )
    return native, obj, model, engine


def _macd_outcomes(mode, case, window, t=None):
    windows = (window // 3, window)  # the longer window decides
    native = outcome(lambda: signalbook.entry_exit_macd(case.fast, *windows))
    obj = outcome(lambda: signalbook.entry_exit_macd(case.slow, *windows))
    model = outcome(lambda: rule_model.macd(case.slow, *windows))
    engine = outcome(
        lambda: [_engine.positions("macd", "macd", case.values["MACD"], case.values["Signal"], None, None, 0.0, window)]
    )
    return native, obj, model, engine


# Each returns the outcomes (support.outcome) of the native call, the object
# path, the model, and of _engine.positions as a one-item list of the array.
OUTCOMES = {"threshold": _threshold_outcomes, "band": _band_outcomes, "macd": _macd_outcomes}


def _new_record():
    return {"cases": 0, "raised": 0, "carried": 0, "floating-point errors": 0, "failures": []}


def _same_objects(x, y):
    return len(x) == len(y) and all(map(operator.is_, x, y))


def _agree(a, b):
    """same_outcome(a, b), at C speed where both are equal lists of entries of equal types."""
    if a[0] == b[0] == "ok" and a[1] == b[1] and list(map(type, a[1])) == list(map(type, b[1])):
        return True
    return same_outcome(a, b)


def _check(record, label, outcomes, n, window):
    """Adds one case to `record`: its disagreements, and whether it raised or
    carried the warm-up object past the warm-up."""
    native, obj, model, engine = outcomes
    problems = []
    if native[0] == obj[0] == "ok":
        # the very same objects: ints, the warm-up object and the carried warm-ups
        if not _same_objects(native[1], obj[1]):
            problems.append("entries are not the object path's objects")
        record["carried"] += float in map(type, native[1][window:])
        view = _engine.positions_from_list(native[1][:n])  # one entry per bar
        if engine[0] != "ok" or not np.array_equal(engine[1][0], view):
            problems.append(f"engine {engine[:1]} differs from the int8 view of the list")
    elif not same_outcome(native, obj):
        problems.append(f"native {native} differs from the object path {obj}")
    elif native[0] == "error":
        record["raised"] += 1
        if engine != native:
            problems.append(f"engine {engine} raised otherwise than {native}")
    if not _agree(native, model):
        problems.append(f"native {native[:1]} differs from the model {model[:1]}")
    record["cases"] += 1
    record["failures"] += [f"{label}: {p}" for p in problems]


# ---------------------------------------------------------------------------
# The ends of the double range, under np.errstate(all="raise")

# Near +-1.8e308 (A * (1 + t) overflows), subnormals (A * (1 - t) underflows),
# the smallest normal, infinities (inf * 0 is invalid), zeros of both signs.
EXTREMES = np.array(
    [1.7976931348623157e308, -1.7976931348623157e308, 1.5e308, -1.2e308, 5e-324, -5e-324, 1e-310, -2.5e-309]
    + [2.2250738585072014e-308, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 0.5, np.nan]
)
EXTREME_THRESHOLDS = (0.5, 1.0)  # 1 - t is 0 for t = 1


def _forms_levels(table, mode):
    """Whether the rule forms band levels A * (1 + t) from its average (the signed and plain families)."""
    return table == "threshold" and hasattr(rule_model.THRESHOLD_RULES[mode][1], "signed")


def _extreme_outcomes(table, mode, case, window, t):
    """The native and object outcomes of one case under np.errstate(all="raise")."""
    with np.errstate(all="raise"):
        return OUTCOMES[table](mode, case, window, t)[:2]


def _check_extremes(record, label, native, obj):
    """Adds one case at the ends of the double range to `record`: numpy's
    floating-point error, where the object path raises one, must come from
    the same bar on the native path (its block path included)."""
    if not same_outcome(native, obj):
        record["failures"].append(
            f"{label}: native {native[:1] + native[2:]} differs from the object path {obj[:1] + obj[2:]}"
        )
    if obj[:2] == ("error", FloatingPointError):
        record["floating-point errors"] += 1


# ---------------------------------------------------------------------------
# The sweeps


def _sweep(out):
    """Run in a subprocess with small sizes: every rule over every case; writes the report to `out`."""
    report = {table: {mode: _new_record() for mode in modes} for table, modes in TABLE_MODES.items()}
    # the threads that each module's first long call starts (before anything
    # else makes the pool)
    column = np.random.default_rng(5).choice(LEVELS, size=5003)
    report["pool threads"] = {}
    for module, call in [
        ("signalbook", lambda: signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": column}), 3, 1, "mr")),
        ("_engine", lambda: _engine.positions("threshold", "mr", column, None, None, None, 1, 3)),
    ]:
        before = _os_threads()
        call()
        report["pool threads"][module] = _os_threads() - before
    layout = report["layout"] = _engine._block_layout()
    cuts = report["cuts"] = {"planned": 0, "hit": 0, "layout problems": []}
    for variant, kind, n, window in _sweep_cases(layout):
        cuts["layout problems"] += _layout_problems(n, max(window, 1), layout)
        planned = _cuts(n, window)
        for table, modes in TABLE_MODES.items():
            case = Case(*_frames(table, variant, kind, n, window))
            cuts["planned"] += len(planned)
            cuts["hit"] += sum(_edge_at(case.values, TABLE_COLUMNS[table], cut) for cut in planned)
            for t in THRESHOLDS[kind] if table == "threshold" else (None,):
                label = f"{variant} {kind} n={n} window={window} threshold={t!r}"
                for mode in modes:
                    _check(report[table][mode], label, OUTCOMES[table](mode, case, window, t), n, window)
    for n, window in [(layout["block_rows"] + 4, 3), (2311, 3)]:
        for table, modes in TABLE_MODES.items():
            cols = _columns(table, "edges", EXTREMES, n, window)
            case = Case(pd.DataFrame(cols), support.object_copy(pd.DataFrame(cols)))
            for t in EXTREME_THRESHOLDS if table == "threshold" else (None,):
                for mode in modes:
                    native, obj = _extreme_outcomes(table, mode, case, window, t)
                    label = f"extremes n={n} window={window} threshold={t!r}"
                    _check_extremes(report[table][mode], label, native, obj)
    Path(out).write_text(json.dumps(report))


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    """The reports of the sweeps, by name; they run side by side."""
    folder = tmp_path_factory.mktemp("sweeps")
    running = {
        name: (_start("_sweep", sizes, folder / f"{k}.json"), folder / f"{k}.json")
        for k, (name, sizes) in enumerate(SWEEPS.items())
    }
    return {name: _finish(proc, out) for name, (proc, out) in running.items()}


@pytest.mark.slow
@pytest.mark.parametrize("sweep", SWEEPS)
@pytest.mark.parametrize("table, mode", RULES, ids=[f"{t}-{m}" for t, m in RULES])
def test_block_path_agrees_with_the_object_path_and_the_model(sweeps, sweep, table, mode):
    record = sweeps[sweep][table][mode]
    assert record["failures"] == []
    # every mode met a raising case (window 0, a hold on the first bar), a
    # decided one, and a warm-up carried past the warm-up
    assert record["raised"] > 0 and record["cases"] > record["raised"] and record["carried"] > 0
    # the rules that form band levels met numpy's floating-point errors
    assert (record["floating-point errors"] > 0) == _forms_levels(table, mode)


@pytest.mark.slow
@pytest.mark.parametrize("sweep", SWEEPS)
def test_sweeps_ran_on_the_configured_layout(sweeps, sweep):
    sizes, report = SWEEPS[sweep], sweeps[sweep]
    # the pool, made on first use, has one thread fewer than DURAVUZE_THREADS
    assert report["pool threads"]["signalbook"] == sizes["THREADS"] - 1
    layout = report["layout"]
    assert layout["recorder"] == sizes["FORCE_RECORDER"] and layout["threads"] == sizes["THREADS"]
    assert [layout[f"{name.lower()}"] for name in ("BLOCK_ROWS", "TASK_ROWS", "CHUNK_ROWS", "TILE_ROWS")] == [
        sizes[name] for name in ("BLOCK_ROWS", "TASK_ROWS", "CHUNK_ROWS", "TILE_ROWS")
    ]


@pytest.mark.slow
@pytest.mark.parametrize("sweep", SWEEPS)
def test_edge_values_sit_on_every_segment_start(sweeps, sweep):
    cuts = sweeps[sweep]["cuts"]
    assert cuts["layout problems"] == []
    assert cuts["planned"] > 1000 and cuts["hit"] == cuts["planned"]


@pytest.mark.slow
def test_one_pool_for_the_process(sweeps):
    # _engine, called after signalbook made the pool, starts no thread
    for sweep, sizes in SWEEPS.items():
        if sizes["THREADS"] == 2:
            assert sweeps[sweep]["pool threads"] == {"signalbook": 1, "_engine": 0}


# DURAVUZE_FORCE_RECORDER values that no process here can honour.
UNUSABLE_RECORDERS = [("sse9", "names no recorder"), ("AVX2", "names no recorder")]
if "avx2" not in RECORDERS:
    UNUSABLE_RECORDERS.append(("avx2", "cannot run the avx2 recorder"))


@pytest.mark.parametrize("module", ["signalbook", "_engine"])
@pytest.mark.parametrize("value, message", UNUSABLE_RECORDERS)
def test_a_recorder_that_cannot_run_fails_the_import(module, value, message):
    proc = subprocess.run(
        [sys.executable, "-c", f"import Duravuze.{module}"],
        env={**_sweep_env({}), "DURAVUZE_FORCE_RECORDER": value},
        capture_output=True,
        text=True,
        timeout=SUBPROCESS_TIMEOUT,
    )
    assert proc.returncode == 1 and "ImportError: DURAVUZE_FORCE_RECORDER=" in proc.stderr, proc.stderr
    assert message in proc.stderr


# ---------------------------------------------------------------------------
# Default sizes, in this process: long series on the real thread pool

LONG = 300_000
LONG_RULES = [
    ("threshold", "mr"),
    ("threshold", "mr_0"),
    ("threshold", "0_sideline"),
    ("band", "momentum(ema)_sideline"),
    ("macd", "macd"),
]


@pytest.mark.parametrize("table, mode", LONG_RULES)
def test_long_series_on_the_thread_pool(table, mode):
    record = _new_record()
    for variant, window, t in [("edges", 0, 0.5), ("holds", 5, 1)]:
        case = Case(*_frames(table, variant, "float64", LONG, window))
        _check(record, f"{variant} window={window}", OUTCOMES[table](mode, case, window, t), LONG, window)
    assert record["failures"] == []
    assert record["cases"] == 2 and record["carried"] == 1  # window 0 may raise, as the object path does


# Long enough for the block path at the default sizes; rules of each table
# and family, band levels of both kinds among them.
EXTREME_ROWS = 40_000
EXTREME_RULES = [
    *[("threshold", mode) for mode in ("mr", "mr_0", "0_sideline", "mr(sma)_sma", "momentum(wma)_wma-s")],
    *[("threshold", mode) for mode in ("mr(ema)", "momentum(sma)-l", "mr_wma", "momentum(ema)_sideline", "cross-sma")],
    *[("band", mode) for mode in ("mr", "mr_sma", "0_sideline", "momentum(wma)_sideline")],
    ("macd", "macd"),
]
EXTREME_PLACES = ("segment starts", "segment ends", "scattered")


def _extreme_case(table, place, window):
    """Random columns from LEVELS with the EXTREMES, in turn, on the rows
    `place` names: where the block evaluation's segments begin, where they
    end, or scattered.  The partner columns start the turn further on, so
    the average is near +1.8e308 where the indicator is near -1.8e308."""
    names = TABLE_COLUMNS[table]
    rng = np.random.default_rng([EXTREME_ROWS, window, len(place)])
    cols = {name: rng.choice(LEVELS, size=EXTREME_ROWS) for name in names}
    segments = [segment for chunk in _engine._block_segments(window, EXTREME_ROWS) for segment in chunk["segments"]]
    assert segments, "the case must run on the block path"
    rows = {
        "segment starts": [first for first, _ in segments],
        "segment ends": [last - 1 for _, last in segments],
        "scattered": np.flatnonzero(rng.random(EXTREME_ROWS - window) < 0.001) + window,
    }[place]
    for k, name in enumerate(names):
        cols[name][rows] = np.roll(EXTREMES, -k)[np.arange(len(rows)) % len(EXTREMES)]
    frame = pd.DataFrame(cols)
    return Case(frame, support.object_copy(frame))


@pytest.mark.parametrize("place", EXTREME_PLACES)
@pytest.mark.parametrize("table, mode", EXTREME_RULES)
def test_floating_point_errors_on_the_block_path(table, mode, place):
    """Under np.errstate(all="raise") the block path gives what the object
    path gives: the same list, or, where a band level A * (1 + t) overflows
    or underflows, the FloatingPointError of the same statement (the block
    path hands such a call to the object path)."""
    window = 5
    case = _extreme_case(table, place, window)
    native, obj = _extreme_outcomes(table, mode, case, window, 0.5)
    assert same_outcome(native, obj), (native[:1] + native[2:], obj[:1] + obj[2:])
    if _forms_levels(table, mode):
        assert obj[:2] == ("error", FloatingPointError)
    else:
        assert obj[0] == "ok"


def test_concurrent_long_calls_get_their_own_results():
    """One call at a time has the pool; the others run alone, all correctly."""
    frames = {table: _frames(table, "holds", "float64", LONG, 3)[0] for table in TABLE_COLUMNS}
    # threshold rules without an average: those write a column into the shared frame
    calls = [
        lambda: signalbook.entry_exit_threshold(frames["threshold"], 3, 0.5, "mr_0"),
        lambda: signalbook.entry_exit_threshold(frames["threshold"], 2, 1, "momentum_sideline-s"),
        lambda: signalbook.entry_exit_band(frames["band"], 3, "momentum(sma)_sideline"),
        lambda: signalbook.entry_exit_band(frames["band"], 7, "mr_wma"),
        lambda: signalbook.entry_exit_macd(frames["macd"], 3, 1),
    ]
    expected = [outcome(call) for call in calls]
    assert [o[0] for o in expected] == ["ok"] * len(calls)

    def right(j):
        got = calls[j]()
        return len(got) == LONG and all(x is y for x, y in zip(got, expected[j][1]))

    assert wrong_on_threads(len(calls), right, rounds=3) == []


# ---------------------------------------------------------------------------
# fork(): the child starts without the parent's pool and makes its own

FORK_WAIT = 120  # seconds a child may take before it counts as deadlocked


def _fork_and_call(call, want):
    """Forks; the child makes the call and exits 0 if it gives `want` and made
    a pool of its own (one new thread), 1 on another result, 2 on another
    thread count, 3 if it raises.  Returns the child's exit status, or
    "deadlock"."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        pid = os.fork()
    if pid == 0:
        status = 3
        try:
            before = _os_threads()
            got = call()
            status = 1 if got != want else 2 if _os_threads() != before + 1 else 0
        finally:
            os._exit(status)
    deadline = time.monotonic() + FORK_WAIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "deadlock"


def _fork_report(out):
    """Run in a subprocess on two threads: forks once after a long call made the
    pool, then several times while another thread is inside long calls."""
    before = _os_threads()  # _frames makes the pool, to place its edge values
    frame = _frames("threshold", "edges", "float64", LONG, 5)[0]
    call = lambda: signalbook.entry_exit_threshold(frame, 5, 0.5, "mr_0")
    want = call()
    report = {"pool threads": _os_threads() - before, "after a call": _fork_and_call(call, want)}
    stop = threading.Event()
    wrong = []

    def loop():
        while not stop.is_set():
            if call() != want:
                wrong.append(1)

    busy = threading.Thread(target=loop)
    busy.start()
    try:
        report["during calls"] = []
        for k in range(6):
            time.sleep(0.003 * k)
            report["during calls"].append(_fork_and_call(call, want))
    finally:
        stop.set()
        busy.join()
    report["wrong in parent"] = len(wrong)
    Path(out).write_text(json.dumps(report))


def test_fork_child_makes_its_own_pool(tmp_path):
    out = tmp_path / "fork.json"
    report = _finish(_start("_fork_report", {"THREADS": 2}, out), out)
    assert report == {"pool threads": 1, "after a call": 0, "during calls": [0] * 6, "wrong in parent": 0}
