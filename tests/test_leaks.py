"""Repeated calls keep nothing: reference counts of the warm-up objects, of the
inputs and of the threshold stay where they were, and no gc-tracked objects
pile up, on the float64 fast path, the generic object path and the failing
paths.  The long version with resident-memory figures is
benchmarks/leak_check.py; both run the cases of tests/support/leaks.py, this one a few thousand times."""

import gc
import io
import sys

import numpy as np
import pytest

from support import leaks as leak_check

SIGNAL_CALLS = 3000
FILE_CALLS = 60


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    threshold = float("1.25")
    inputs = leak_check.make_inputs()
    files = leak_check.make_result_files(str(tmp_path_factory.mktemp("leaks")))
    table = {name: (kind, fn, exc) for name, kind, fn, exc in leak_check.cases(inputs, files, threshold)}
    return inputs, threshold, table


CASE_NAMES = [name for name, *_ in leak_check.cases(leak_check.make_inputs(), ("a", "b"), 1.0)]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_repeated_calls_keep_no_references(world, name):
    inputs, threshold, table = world
    kind, fn, expected = table[name]
    n = SIGNAL_CALLS if kind == "signal" else FILE_CALLS
    objs = leak_check.watched(inputs, threshold)
    sink = io.StringIO()
    leak_check.run_case(fn, expected, 50 if kind == "signal" else 5, sink)  # caches and first-use state
    gc.collect()
    counts = leak_check.refcounts(objs)
    tracked = len(gc.get_objects())
    leak_check.run_case(fn, expected, n, sink)
    gc.collect()
    assert leak_check.refcounts(objs) == counts
    # A leak on any path would leave at least one object per call behind.
    assert len(gc.get_objects()) - tracked < n // 10


def test_results_hold_references_to_the_warm_up_objects_only_while_alive(world):
    inputs, threshold, table = world
    zero, nan = leak_check.warm_zero(), np.nan
    getrefcount = sys.getrefcount
    before_zero, before_nan = getrefcount(zero), getrefcount(nan)
    th = table["threshold native mr_0"][1]()
    band = table["band native mr_sma"][1]()
    macd = table["macd generic"][1]()
    held_zero = sum(x is zero for x in th)
    held_nan = sum(x is nan for x in band) + sum(x is nan for x in macd)
    assert held_zero >= 5 and held_nan >= 10
    # (counts taken into locals: assertion rewriting would hold the operands)
    now_zero, now_nan = getrefcount(zero), getrefcount(nan)
    assert now_zero == before_zero + held_zero
    assert now_nan == before_nan + held_nan
    del th, band, macd
    now_zero, now_nan = getrefcount(zero), getrefcount(nan)
    assert now_zero == before_zero
    assert now_nan == before_nan
