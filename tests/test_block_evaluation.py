"""Long series on the native path are decided by blocks, and agree with the
object path and the rule model.

From DURAVUZE_BLOCK_ROWS rows after the warm-up on (32768 by default), the
native path finds each bar's function from the previous entry to the next a
tile of rows at a time, composes those functions per segment (eight segments
per thread), stitches the segments and fills in the entries on the thread
pool, a chunk of rows at a time.  The
sizes of all of these are read once per process from DURAVUZE_BLOCK_ROWS,
DURAVUZE_TASK_ROWS, DURAVUZE_CHUNK_ROWS, DURAVUZE_TILE_ROWS and
DURAVUZE_THREADS, so the sweeps below run in subprocesses started with tiny,
odd sizes: a series of a few thousand rows then crosses block, tile,
segment, thread and chunk boundaries many times, and NaN and exact ties are
put on the rows where segments and chunks begin.  Each sweep reports, mode by
mode, how many cases it checked and every disagreement; the parametrized
tests read those reports, so that a failure names the sizes and the mode.

In the test process itself (default sizes) a few modes run on 300,000 rows,
which exercises the real thread pool, as do the tests of concurrent calls and
of fork().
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

TESTS = Path(__file__).resolve().parent
LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])
# 0.1 has no float32 form: a float32 column ties with a threshold of 0.1 only
# where the threshold is rounded to float32 as numpy rounds it.
F32_LEVELS = np.array([-1.5, -0.1, 0.0, 0.1, 1.0, 1.5, np.nan])
THRESHOLDS = {"float64": (0, 1, 0.5, -0.5), "strided": (1, -0.5), "float32": (0.1, 1, 0)}
WINDOWS = (0, 3, 1013)  # 1013: longer than the short series, a partial first chunk in the long ones
LANES = 8  # segments per thread
SUBPROCESS_TIMEOUT = 900  # seconds; generous for sanitizer builds, a hang still fails

# Sizes of the sweeps, as the DURAVUZE_* variables they are started with.
SWEEP_SIZES = {
    "two threads": {"BLOCK_ROWS": 8, "TASK_ROWS": 16, "CHUNK_ROWS": 997, "TILE_ROWS": 5, "THREADS": 2},
    "one thread": {"BLOCK_ROWS": 11, "TASK_ROWS": 9, "CHUNK_ROWS": 613, "TILE_ROWS": 3, "THREADS": 1},
}
DEFAULT_SIZES = {"BLOCK_ROWS": 1 << 15, "TASK_ROWS": 1 << 16, "CHUNK_ROWS": 1 << 21, "TILE_ROWS": 2048}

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


def _env_sizes(env):
    """The sizes a process with environment `env` works with (for placing edge values only)."""
    sizes = {name: int(env.get(f"DURAVUZE_{name}", default)) for name, default in DEFAULT_SIZES.items()}
    sizes["THREADS"] = int(env.get("DURAVUZE_THREADS", 0)) or len(os.sched_getaffinity(0))
    return sizes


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
# Cases: frames drawn from a few levels, with NaN and ties where segments begin


def _cuts(n, first, sizes):
    """The rows at which the block evaluation of bars [first, n) begins a chunk or a segment."""
    block = max(sizes["BLOCK_ROWS"], LANES)
    if n - first < block:
        return []
    chunk = max(sizes["CHUNK_ROWS"], block)
    cuts = set()
    for c0 in range(first, n, chunk):
        rows = min(chunk, n - c0)
        segments = LANES * min(max(rows // sizes["TASK_ROWS"], 1), sizes["THREADS"])
        cuts.update(c0 + k * (rows // segments) for k in range(segments + 1))
    return sorted(c for c in cuts if c < n)


def _columns(table, variant, levels, n, window, sizes):
    """The table's columns for one case.  On the rows where chunks and segments
    begin, in turn: NaN in the indicator, the indicator equal to its partner
    column (the average, a band, the signal line), NaN in the partner.  The
    "holds" variant adds runs of NaN to the indicator, which hold the entry
    across those rows: a leading run carries the warm-up object past the first
    chunk where the series is long enough."""
    names = TABLE_COLUMNS[table]
    rng = np.random.default_rng([n, window, len(variant), len(levels)])
    cols = {name: rng.choice(levels, size=n) for name in names}
    lead = cols[names[0]]
    for k, cut in enumerate(_cuts(n, max(window, 1), sizes)):
        partner = cols[names[1 + k % (len(names) - 1)]]
        if k % 3 == 0:
            lead[cut] = np.nan
        elif k % 3 == 1:
            lead[cut] = partner[cut]
        else:
            partner[cut] = np.nan
    if variant == "holds":
        lead[: min(window + sizes["CHUNK_ROWS"] + 3, 3 * n // 4)] = np.nan
        for start in np.flatnonzero(rng.random(n) < 0.005):
            lead[start : start + rng.integers(1, 200)] = np.nan
    return cols


def _frames(table, variant, kind, n, window, sizes):
    """The native frame and its object copy (the same values as numpy scalars)."""
    cols = _columns(table, variant, F32_LEVELS if kind == "float32" else LEVELS, n, window, sizes)
    if kind == "float32":
        cols = {k: v.astype(np.float32) if k in FLOAT32_COLUMNS[table] else v for k, v in cols.items()}
    if kind == "strided":
        # columns of one row-major block: every column a strided view
        fast = pd.DataFrame(np.column_stack(list(cols.values())), columns=list(cols), copy=False)
        assert all(not fast[k].values.flags.c_contiguous for k in cols)
    else:
        fast = pd.DataFrame(cols)
    return fast, support.object_copy(fast)


def _sweep_cases(sizes):
    """(variant, column kind, length, window) of a sweep: lengths about the
    block size and past several chunks, and a prime one."""
    block = max(sizes["BLOCK_ROWS"], LANES)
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
    return {"cases": 0, "raised": 0, "carried": 0, "failures": []}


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


def _sweep(out):
    """Run in a subprocess with small sizes: every rule over every case; writes the report to `out`."""
    sizes = _env_sizes(os.environ)
    report = {table: {mode: _new_record() for mode in modes} for table, modes in TABLE_MODES.items()}
    # the threads that each module's first long call starts
    column = _columns("threshold", "edges", LEVELS, 5003, 3, sizes)["processed_data"]
    report["pool threads"] = {}
    for module, call in [
        ("signalbook", lambda: signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": column}), 3, 1, "mr")),
        ("_engine", lambda: _engine.positions("threshold", "mr", column, None, None, None, 1, 3)),
    ]:
        before = _os_threads()
        call()
        report["pool threads"][module] = _os_threads() - before
    for variant, kind, n, window in _sweep_cases(sizes):
        for table, modes in TABLE_MODES.items():
            case = Case(*_frames(table, variant, kind, n, window, sizes))
            for t in THRESHOLDS[kind] if table == "threshold" else (None,):
                label = f"{variant} {kind} n={n} window={window} threshold={t!r}"
                for mode in modes:
                    _check(report[table][mode], label, OUTCOMES[table](mode, case, window, t), n, window)
    Path(out).write_text(json.dumps(report))


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    """The reports of the sweeps, by name of their sizes; they run side by side."""
    folder = tmp_path_factory.mktemp("sweeps")
    running = {
        name: (_start("_sweep", sizes, folder / f"{k}.json"), folder / f"{k}.json")
        for k, (name, sizes) in enumerate(SWEEP_SIZES.items())
    }
    return {name: _finish(proc, out) for name, (proc, out) in running.items()}


@pytest.mark.slow
@pytest.mark.parametrize("sizes", SWEEP_SIZES)
@pytest.mark.parametrize("table, mode", RULES, ids=[f"{t}-{m}" for t, m in RULES])
def test_block_path_agrees_with_the_object_path_and_the_model(sweeps, sizes, table, mode):
    record = sweeps[sizes][table][mode]
    assert record["failures"] == []
    # every mode met a raising case (window 0, a hold on the first bar), a
    # decided one, and a warm-up carried past the warm-up
    assert record["raised"] > 0 and record["cases"] > record["raised"] and record["carried"] > 0


@pytest.mark.slow
@pytest.mark.parametrize("sizes", SWEEP_SIZES)
def test_sweeps_ran_on_the_configured_pool(sweeps, sizes):
    # the pool, made on first use, has one thread fewer than DURAVUZE_THREADS
    assert sweeps[sizes]["pool threads"]["signalbook"] == SWEEP_SIZES[sizes]["THREADS"] - 1


@pytest.mark.slow
def test_one_pool_for_the_process(sweeps):
    # _engine, called after signalbook made the pool, starts no thread
    assert sweeps["two threads"]["pool threads"] == {"signalbook": 1, "_engine": 0}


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
    sizes = _env_sizes(os.environ)
    record = _new_record()
    for variant, window, t in [("edges", 0, 0.5), ("holds", 5, 1)]:
        case = Case(*_frames(table, variant, "float64", LONG, window, sizes))
        _check(record, f"{variant} window={window}", OUTCOMES[table](mode, case, window, t), LONG, window)
    assert record["failures"] == []
    assert record["cases"] == 2 and record["carried"] == 1  # window 0 may raise, as the object path does


def test_concurrent_long_calls_get_their_own_results():
    """One call at a time has the pool; the others run alone, all correctly."""
    sizes = _env_sizes(os.environ)
    frames = {table: _frames(table, "holds", "float64", LONG, 3, sizes)[0] for table in TABLE_COLUMNS}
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
    failures = []
    barrier = threading.Barrier(4)

    def worker(k):
        barrier.wait()
        for r in range(3 * len(calls)):
            j = (k + r) % len(calls)
            got = calls[j]()
            if not (len(got) == LONG and all(x is y for x, y in zip(got, expected[j][1]))):
                failures.append((k, j))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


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
    frame = _frames("threshold", "edges", "float64", LONG, 5, _env_sizes(os.environ))[0]
    call = lambda: signalbook.entry_exit_threshold(frame, 5, 0.5, "mr_0")
    before = _os_threads()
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
