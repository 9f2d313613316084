"""A small sweep of the block evaluation, for the fast tier.

The sweeps of test_block_evaluation.py (marked slow) run every case at two
sets of sizes.  This one runs the same sweep, in a subprocess with the "two
threads" sizes, over a few of its cases chosen so that every rule still meets
a raising case (window 0), a decided one and a warm-up carried past the
warm-up: lengths just past the block and past several chunks, NaN and ties
where segments and chunks begin, runs of NaN that hold the entry, a float32
and a strided case.
"""

from __future__ import annotations

import subprocess
import sys

import pytest

import test_block_evaluation as sweeps

SIZES = sweeps.SWEEP_SIZES["two threads"]
# (variant, column kind, length, window), as test_block_evaluation._sweep_cases yields them
CASES = [
    ("edges", "float64", SIZES["BLOCK_ROWS"] + 3, 0),
    ("edges", "float64", 2311, 0),
    ("edges", "float64", 2311, 1013),  # a partial first chunk
    ("holds", "float64", 2311, 3),
    ("edges", "float32", 2311, 3),
    ("holds", "strided", 2311, 0),
]


def _small_sweep(out):
    """Run in a subprocess: test_block_evaluation's sweep over CASES only."""
    sweeps._sweep_cases = lambda sizes: iter(CASES)
    sweeps._sweep(out)


@pytest.fixture(scope="module")
def small_sweep(tmp_path_factory):
    out = tmp_path_factory.mktemp("small_sweep") / "report.json"
    proc = subprocess.Popen(
        [sys.executable, "-c", "import sys, test_block_evaluation_small as m; m._small_sweep(sys.argv[1])", str(out)],
        env=sweeps._sweep_env(SIZES),
        cwd=sweeps.TESTS,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    return sweeps._finish(proc, out)


@pytest.mark.parametrize("table, mode", sweeps.RULES, ids=[f"{t}-{m}" for t, m in sweeps.RULES])
def test_small_sweep_agrees_with_the_object_path_and_the_model(small_sweep, table, mode):
    record = small_sweep[table][mode]
    assert record["failures"] == []
    assert record["raised"] > 0 and record["cases"] > record["raised"] and record["carried"] > 0


def test_small_sweep_ran_on_one_pool(small_sweep):
    # a pool of DURAVUZE_THREADS - 1 threads, made by the first long call; _engine starts none
    assert small_sweep["pool threads"] == {"signalbook": SIZES["THREADS"] - 1, "_engine": 0}
