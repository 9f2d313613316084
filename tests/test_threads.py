"""Eight threads calling the signal functions on shared input get exactly the
results of serial calls, on the float64 fast path and the generic path."""

import contextlib
import io
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from Duravuze import signalbook

THREADS = 8
ROUNDS = 25


def make_frame(n=400, seed=3):
    rng = np.random.default_rng(seed)
    d = np.round(rng.normal(size=n), 2)
    d[::17] = np.nan
    return pd.DataFrame(
        {
            "processed_data": d,
            "data": d,
            "upper_band": d * 0 + 1.0,
            "lower_band": d * 0 - 1.0,
            "sma": np.round(rng.normal(size=n) * 0.3, 2),
            "ema": np.round(rng.normal(size=n) * 0.3, 2),
            "wma": np.round(rng.normal(size=n) * 0.3, 2),
            "MACD": np.round(rng.normal(size=n), 1),
            "Signal": np.round(rng.normal(size=n), 1),
        }
    )


FLOAT = make_frame()
OBJECT = FLOAT.astype(object)

# (function, arguments after df); modes that write an average column into the
# frame are left out here, since their writes to one shared frame would race in
# pandas itself.
CALLS = [
    ("entry_exit_threshold", (5, 0.8, "mr")),
    ("entry_exit_threshold", (5, 0.8, "mr_0")),
    ("entry_exit_threshold", (0, 0.8, "0_sideline")),
    ("entry_exit_threshold", (3, 0.5, "momentum_sideline-s")),
    ("entry_exit_threshold", (2, 0.5, "MR")),  # unsupported: warning line
    ("entry_exit_threshold", (0, 0.8, "momentum_0")),  # window 0: IndexError
    ("entry_exit_band", (4, "mr_sma")),
    ("entry_exit_band", (4, "momentum(ema)_sideline")),
    ("entry_exit_band", (4, "momentum_0")),
    ("entry_exit_macd", (12, 26)),
    ("entry_exit_macd", (0, 0)),
]


def run(frame, name, args):
    try:
        return "ok", getattr(signalbook, name)(frame, *args)
    except Exception as e:
        return "raise", (type(e), str(e))


def same(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "raise":
        return a[1] == b[1]
    return len(a[1]) == len(b[1]) and all(x is y for x, y in zip(a[1], b[1]))


@pytest.mark.parametrize("frame", [FLOAT, OBJECT], ids=["float64", "object"])
def test_threads_match_serial_results(frame):
    with contextlib.redirect_stdout(io.StringIO()):
        serial = [run(frame, name, args) for name, args in CALLS]
    assert {o for o, _ in serial} == {"ok", "raise"}
    barrier = threading.Barrier(THREADS)
    failures = []
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible

    def worker(k):
        barrier.wait()
        for r in range(ROUNDS):
            for j in range(len(CALLS)):
                name, args = CALLS[(j + k + r) % len(CALLS)]
                got = run(frame, name, args)
                if not same(got, serial[(j + k + r) % len(CALLS)]):
                    failures.append((k, name, args))

    try:
        with contextlib.redirect_stdout(io.StringIO()):
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    finally:
        sys.setswitchinterval(old)
    assert not failures


def test_threads_with_average_modes_on_own_frames():
    """The average modes write a column; each thread has its own frame."""
    modes = ["mr(sma)_sma", "momentum(ema)", "mr_wma-l", "cross-sma", "momentum(wma)_sideline"]
    expected = {m: signalbook.entry_exit_threshold(FLOAT.copy(), 10, 0.3, m) for m in modes}
    results = {}

    def worker(k):
        frame = (FLOAT if k % 2 else OBJECT).copy()
        results[k] = [(m, signalbook.entry_exit_threshold(frame, 10, 0.3, m)) for m in modes * 5]

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == THREADS
    for got in results.values():
        for m, r in got:
            assert len(r) == len(expected[m]) and all(x is y for x, y in zip(r, expected[m])), m
