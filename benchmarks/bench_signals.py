"""Speed and memory of the signal functions on float64 columns.

For 10^4, 10^5 and 10^6 rows and a mode of every rule family, prints the
time per row of the fast path and, measured in the same run:

* floor     building the list itself: ``[0.0] * n``
* python    the same rule as a plain Python loop (tests/rule_model.py)
* generic   this module's own exact object path (object-dtype columns)

Parameter types: mode "mr_0" at the largest size with the numpy types that
sweeps built the usual way pass (a ``np.float64`` threshold from
``Series.std()``, an ``np.int64`` window from ``np.arange``, float32 and
nullable Float64 columns), each as a ratio to the plain float64 column with a
float threshold and an int window.

The moving-average modes are timed twice: the whole call (with
Duravuze.formula's rolling average) and the rule alone, with the average
precomputed (a stand-in formula that returns a ready array).  Memory: peak
allocation during one call at the largest size (tracemalloc), against the
size of the result list.

    python benchmarks/bench_signals.py [--sizes 10000 100000 1000000] [--quick]
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import rule_model
from Duravuze import formula, signalbook
from support import FakeFormula

THRESHOLD_CASES = [
    ("raw", "mr"),
    ("zero-exit", "mr_0"),
    ("sideline", "0_sideline"),
    ("signed band", "mr(sma)_sma"),
    ("plain band", "momentum(ema)"),
    ("average exit", "mr_wma"),
    ("average sideline", "momentum(sma)_sideline"),
    ("crossing", "cross-ema"),
]


def best_of(fn, repeat):
    """Best wall time of `repeat` calls; each result is released before the next call."""
    gc.collect()
    gc.disable()
    try:
        best = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            result = fn()
            best = min(best, time.perf_counter() - t0)
            del result
    finally:
        gc.enable()
    return best


def frames(n, seed=1):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=n).cumsum() / 50 + rng.normal(size=n)
    threshold = pd.DataFrame({"processed_data": data})
    bands = pd.DataFrame(
        {
            "data": data,
            "upper_band": np.full(n, 1.0),
            "lower_band": np.full(n, -1.0),
            "sma": formula.rolling_mean(pd.Series(data), 20).values,
            "ema": formula.rolling_ema(pd.Series(data), 20).values,
            "wma": formula.rolling_wma(pd.Series(data), 20).values,
        }
    )
    macd = pd.DataFrame({"MACD": data, "Signal": formula.rolling_ema(pd.Series(data), 9).values})
    return threshold, bands, macd


def cases(n):
    """(family, mode, fast call, generic call, python loop, rule-only call or None)."""
    window, t = 20, 0.8
    th, bands, macd = frames(n)
    th_obj, bands_obj, macd_obj = th.astype(object), bands.astype(object), macd.astype(object)
    out = []
    for family, mode in THRESHOLD_CASES:
        avg = rule_model.THRESHOLD_RULES[mode][0]
        average = None
        rule_only = None
        if avg:
            fn = rule_model.AVERAGE_FUNCTION[avg]
            average = getattr(formula, fn)(th["processed_data"], window).values
            ready = FakeFormula(average)  # returns the precomputed average

            def rule_only(mode=mode, ready=ready):
                saved = signalbook.formula
                signalbook.formula = ready
                try:
                    return signalbook.entry_exit_threshold(th, window, t, mode)
                finally:
                    signalbook.formula = saved

        out.append(
            (
                family,
                mode,
                lambda mode=mode: signalbook.entry_exit_threshold(th, window, t, mode),
                lambda mode=mode: signalbook.entry_exit_threshold(th_obj, window, t, mode),
                lambda mode=mode, average=average: rule_model.threshold(th, window, t, mode, average),
                rule_only,
            )
        )
    out.append(
        (
            "band",
            "mr_sma",
            lambda: signalbook.entry_exit_band(bands, window, "mr_sma"),
            lambda: signalbook.entry_exit_band(bands_obj, window, "mr_sma"),
            lambda: rule_model.band(bands, window, "mr_sma"),
            None,
        )
    )
    out.append(
        (
            "MACD",
            "macd 12/26",
            lambda: signalbook.entry_exit_macd(macd, 12, 26),
            lambda: signalbook.entry_exit_macd(macd_obj, 12, 26),
            lambda: rule_model.macd(macd, 12, 26),
            None,
        )
    )
    return out


def parameter_cases(n):
    """(label, call) for mode mr_0 with numpy parameter types; the first is the plain baseline."""
    th, _, _ = frames(n)
    data = th["processed_data"].to_numpy()
    f32 = pd.DataFrame({"processed_data": data.astype(np.float32)})
    nullable = pd.DataFrame({"processed_data": pd.array(data, dtype="Float64")})
    return [
        ("float64 column, float, int", lambda: signalbook.entry_exit_threshold(th, 20, 0.8, "mr_0")),
        ("np.float64 threshold", lambda: signalbook.entry_exit_threshold(th, 20, np.float64(0.8), "mr_0")),
        ("np.int64 window", lambda: signalbook.entry_exit_threshold(th, np.int64(20), 0.8, "mr_0")),
        ("float32 column", lambda: signalbook.entry_exit_threshold(f32, 20, 0.8, "mr_0")),
        ("Float64 column, no NA", lambda: signalbook.entry_exit_threshold(nullable, 20, 0.8, "mr_0")),
    ]


def parameter_table(n, rounds):
    """Minimum over interleaved rounds, so that every case sees the same machine."""
    calls = parameter_cases(n)
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for k, (_, call) in enumerate(calls):
            best[k] = min(best[k], best_of(call, 1))
    print(f"\nParameter types at {n} rows, mode mr_0 (min of {rounds} interleaved rounds):")
    for (label, _), t in zip(calls, best):
        print(f"  {label:<28} {t / n * 1e9:7.2f} ns/row  x plain {t / best[0]:5.2f}")


def peak_extra_bytes(fn):
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base, _ = tracemalloc.get_traced_memory()
    result = fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    list_bytes = sys.getsizeof(result)
    del result
    return peak - base, list_bytes


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--quick", action="store_true", help="fewer repeats (for smoke runs)")
    args = parser.parse_args(argv)

    print(f"numpy {np.__version__}, pandas {pd.__version__}, python {sys.version.split()[0]}")
    header = (
        f"{'rows':>9} {'family':<17} {'mode':<24} {'fast ns/row':>11} {'/floor':>7} "
        f"{'python x':>9} {'generic x':>9} {'rule-only ns/row':>16} {'/floor':>7}"
    )
    print(header)
    print("-" * len(header))
    for n in args.sizes:
        repeat = 3 if args.quick else (15 if n <= 100_000 else 7)
        slow_repeat = 1 if (args.quick or n >= 1_000_000) else 2
        floor = best_of(lambda: [0.0] * n, repeat)
        for family, mode, fast, generic, python, rule_only in cases(n):
            expected = python()
            assert fast() == expected or str(fast()) == str(expected), mode  # same list before timing
            t_fast = best_of(fast, repeat)
            t_generic = best_of(generic, slow_repeat)
            t_python = best_of(python, slow_repeat)
            t_rule = best_of(rule_only, repeat) if rule_only else t_fast
            print(
                f"{n:>9} {family:<17} {mode:<24} {t_fast / n * 1e9:>11.2f} {t_fast / floor:>7.1f} "
                f"{t_python / t_fast:>9.0f} {t_generic / t_fast:>9.0f} {t_rule / n * 1e9:>16.2f} "
                f"{t_rule / floor:>7.1f}"
            )
        print(f"{n:>9} {'floor [0.0]*n':<17} {'':<24} {floor / n * 1e9:>11.2f}")
    n = max(args.sizes)
    parameter_table(n, 3 if args.quick else 9)
    th, bands, macd = frames(n)
    print(f"\nMemory at {n} rows (tracemalloc peak during one call, beyond what existed before):")
    for label, fn in [
        ("entry_exit_threshold mr_0", lambda: signalbook.entry_exit_threshold(th, 20, 0.8, "mr_0")),
        ("entry_exit_band mr_sma", lambda: signalbook.entry_exit_band(bands, 20, "mr_sma")),
        ("entry_exit_macd", lambda: signalbook.entry_exit_macd(macd, 12, 26)),
    ]:
        peak, list_bytes = peak_extra_bytes(fn)
        print(
            f"  {label:<28} peak {peak / 2**20:7.2f} MiB, result list {list_bytes / 2**20:7.2f} MiB, "
            f"extra {(peak - list_bytes) / n:6.2f} bytes/row"
        )


if __name__ == "__main__":
    main()
