"""Speed of Duravuze.formula's native averages, and what they cost the average modes.

In one run, at --rows rows (10^6 by default):

* each average (window 20), native against the pandas computation it replaces (ratio),
  with the largest relative difference between the two;
* the threshold modes mr_sma, mr_ema and mr_wma: the whole call against the rule
  alone with the average ready (a stand-in formula that returns a precomputed array).

Times are the minimum over interleaved rounds, so every case sees the same machine.

    python benchmarks/bench_formula.py [--rows 1000000] [--rounds 7]
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from Duravuze import formula, signalbook
from support import FakeFormula, formula_replaced


def pandas_mean(s, w):
    return s.rolling(w, min_periods=w).mean()


def pandas_ema(s, w):
    return s.ewm(span=w, adjust=False, min_periods=w).mean()


def pandas_wma(s, w):
    arr = s.to_numpy(dtype="float64")
    pos = np.arange(len(arr), dtype="float64")
    plain = pd.Series(arr).rolling(w, min_periods=w).sum().to_numpy()
    weighted = pd.Series(arr * pos).rolling(w, min_periods=w).sum().to_numpy()
    return pd.Series(((w - pos) * plain + weighted) / (w * (w + 1) / 2.0), index=s.index)


AVERAGES = [
    ("rolling_mean", "mr_sma", pandas_mean),
    ("rolling_ema", "mr_ema", pandas_ema),
    ("rolling_wma", "mr_wma", pandas_wma),
]


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    del result
    return elapsed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)
    n, window, t = args.rows, 20, 0.8
    rng = np.random.default_rng(1)
    data = rng.normal(size=n).cumsum() / 50 + rng.normal(size=n)
    df = pd.DataFrame({"processed_data": data})
    column = df["processed_data"]

    cases = []
    for name, mode, reference in AVERAGES:
        native = getattr(formula, name)
        ready = FakeFormula(native(column, window).values)

        def rule_only(mode=mode, ready=ready):
            with formula_replaced(ready):
                return signalbook.entry_exit_threshold(df, window, t, mode)

        cases.append(
            [
                lambda native=native: native(column, window),
                lambda reference=reference: reference(column, window),
                lambda mode=mode: signalbook.entry_exit_threshold(df, window, t, mode),
                rule_only,
            ]
        )
    best = [[float("inf")] * 4 for _ in cases]
    gc.collect()
    gc.disable()
    try:
        for _ in range(args.rounds):
            for k, calls in enumerate(cases):
                for j, call in enumerate(calls):
                    best[k][j] = min(best[k][j], timed(call))
    finally:
        gc.enable()

    print(f"numpy {np.__version__}, pandas {pd.__version__}, {n} rows, window {window}, min of {args.rounds} rounds")
    print(f"{'average':<13} {'native ns/row':>13} {'pandas ns/row':>13} {'pandas/native':>13} {'max rel diff':>12}")
    for (name, _, reference), b in zip(AVERAGES, best):
        got = getattr(formula, name)(column, window).to_numpy()
        expected = reference(column, window).to_numpy()
        ok = ~np.isnan(expected)
        rel = np.max(np.abs(got[ok] - expected[ok]) / np.maximum(np.abs(expected[ok]), 1e-300), initial=0.0)
        print(f"{name:<13} {b[0] / n * 1e9:13.2f} {b[1] / n * 1e9:13.2f} {b[1] / b[0]:13.2f} {rel:12.1e}")
    print(f"\n{'mode':<8} {'whole ns/row':>12} {'rule-only ns/row':>16} {'whole/rule':>10}")
    for (_, mode, _), b in zip(AVERAGES, best):
        print(f"{mode:<8} {b[2] / n * 1e9:12.2f} {b[3] / n * 1e9:16.2f} {b[2] / b[3]:10.2f}")


if __name__ == "__main__":
    main()
