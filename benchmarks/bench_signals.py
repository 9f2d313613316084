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

Summary: at 10^6 rows, the minimum of 9 interleaved rounds (every candidate
timed once per round, in the same order, so that drift of the machine hits all
of them alike) for each rule the table reports:

* rules on no average (raw, zero-exit, sideline, band mr_sma, MACD): the whole
  call against the floor (target at most 3x) and against a compiled numba
  kernel of the same rule on the float64 arrays (target at most 0.6x);
* the moving-average modes: the whole call against the rule alone (target at
  most 2x);

and the whole call per row at 10^3 rows.  Each numba kernel is checked once,
before any timing, to return the same positions as signalbook.  Without numba
(``pip install Duravuze[bench]``) the kernel column is skipped.  ``--markdown``
prints the summary as a Markdown table, headed by the machine it ran on (CPU
model, CPUs, load average at the start and the end, library versions).

    python benchmarks/bench_signals.py [--sizes 10000 100000 1000000] [--quick] [--markdown]

One file so it runs as a script: the numba reference kernels sit beside the timings they check.
"""

from __future__ import annotations

import argparse
import gc
import os
import re
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import rule_model
from Duravuze import formula, signalbook
from support import FakeFormula, formula_replaced

try:
    import numba
except ImportError:  # the numba kernel column is skipped
    numba = None

WINDOW = 20
THRESHOLD = 0.8
MACD_WINDOWS = (12, 26)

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
CASES = [*THRESHOLD_CASES, ("band", "mr_sma"), ("MACD", "macd 12/26")]

# The summary: its sizes, the rules on no average (each with a numba kernel), and the targets.
SUMMARY_ROWS = 1_000_000
SMALL_ROWS = 1_000
NO_AVERAGE = ("mr", "mr_0", "0_sideline", "mr_sma", "macd 12/26")
FLOOR_TARGET = 3.0  # whole call / [0.0] * n
KERNEL_TARGET = 0.6  # whole call / numba kernel
RULE_ONLY_TARGET = 2.0  # whole call / rule alone, for the moving-average modes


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


def averages(th):
    """mode -> its average of column processed_data, precomputed (None for a mode on no average)."""
    out = {}
    for _, mode in THRESHOLD_CASES:
        avg = rule_model.THRESHOLD_RULES[mode][0]
        fn = rule_model.AVERAGE_FUNCTION[avg] if avg else None
        out[mode] = getattr(formula, fn)(th["processed_data"], WINDOW).values if fn else None
    return out


def whole_calls(th, bands, macd):
    """mode -> the signalbook call of each case on these frames."""
    calls = {
        mode: (lambda mode=mode: signalbook.entry_exit_threshold(th, WINDOW, THRESHOLD, mode))
        for _, mode in THRESHOLD_CASES
    }
    calls["mr_sma"] = lambda: signalbook.entry_exit_band(bands, WINDOW, "mr_sma")
    calls["macd 12/26"] = lambda: signalbook.entry_exit_macd(macd, *MACD_WINDOWS)
    return calls


def rule_alone(th, mode, ready):
    """The threshold call with a stand-in formula that returns the ready average."""
    with formula_replaced(ready):
        return signalbook.entry_exit_threshold(th, WINDOW, THRESHOLD, mode)


def rule_only_calls(th, average):
    """mode -> the rule alone, for the modes on a moving average."""
    calls = {}
    for mode, values in average.items():
        if values is not None:
            ready = FakeFormula(values)  # returns the precomputed average
            calls[mode] = lambda mode=mode, ready=ready: rule_alone(th, mode, ready)
    return calls


def python_calls(th, bands, macd, average):
    """mode -> the same rule as a plain Python loop."""
    calls = {
        mode: (lambda mode=mode: rule_model.threshold(th, WINDOW, THRESHOLD, mode, average[mode]))
        for _, mode in THRESHOLD_CASES
    }
    calls["mr_sma"] = lambda: rule_model.band(bands, WINDOW, "mr_sma")
    calls["macd 12/26"] = lambda: rule_model.macd(macd, *MACD_WINDOWS)
    return calls


def cases(n):
    """(family, mode, fast call, generic call, python loop, rule-only call or None)."""
    th, bands, macd = frames(n)
    average = averages(th)
    fast = whole_calls(th, bands, macd)
    generic = whole_calls(th.astype(object), bands.astype(object), macd.astype(object))
    python = python_calls(th, bands, macd, average)
    rule_only = rule_only_calls(th, average)
    return [(family, mode, fast[mode], generic[mode], python[mode], rule_only.get(mode)) for family, mode in CASES]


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


def memory_table(n):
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


# ---- reference kernels -----------------------------------------------------------
# The rules on no average as plain loops on float64 arrays (rule_tables.hpp has
# the rows), compiled with numba.  Each returns max(n, window) positions: the
# warm-up value for the first `window` rows, then per bar the outcome of the
# first row whose test holds, or the previous position when none holds.  NaN
# fails every comparison, so a NaN bar holds.


def mr_kernel(d, t, window):
    """mr: long below -t, short above t."""
    n = d.shape[0]
    out = np.empty(max(n, window))
    out[:window] = 0.0
    p = 0.0
    for i in range(window, n):
        x = d[i]
        if x < -t:
            p = 1.0
        elif x > t:
            p = -1.0
        out[i] = p
    return out


def mr_0_kernel(d, t, window):
    """mr_0: long below -t, short above t, flat once the indicator crosses 0 against the position."""
    n = d.shape[0]
    out = np.empty(max(n, window))
    out[:window] = 0.0
    p = 0.0
    for i in range(window, n):
        x = d[i]
        if x < -t:
            p = 1.0
        elif x > t:
            p = -1.0
        elif (x >= 0.0 and p == 1.0) or (x <= 0.0 and p == -1.0):
            p = 0.0
        out[i] = p
    return out


def zero_sideline_kernel(d, t, window):
    """0_sideline: long in (0, t), short in (-t, 0), flat beyond the level on the position's side."""
    n = d.shape[0]
    out = np.empty(max(n, window))
    out[:window] = 0.0
    p = 0.0
    for i in range(window, n):
        x = d[i]
        if x > 0.0 and x < t:
            p = 1.0
        elif x < 0.0 and x > -t:
            p = -1.0
        elif (x >= t and p == 1.0) or (x <= -t and p == -1.0):
            p = 0.0
        out[i] = p
    return out


def band_mr_sma_kernel(data, upper, lower, sma, window):
    """Band mr_sma: long below the lower band, short above the upper, flat at the sma against the position."""
    n = data.shape[0]
    out = np.empty(max(n, window))
    out[:window] = np.nan
    p = np.nan
    for i in range(window, n):
        x = data[i]
        a = sma[i]
        if x < lower[i]:
            p = 1.0
        elif x > upper[i]:
            p = -1.0
        elif (x >= a and p == 1.0) or (x <= a and p == -1.0):
            p = 0.0
        out[i] = p
    return out


def macd_kernel(m, s, w1, w2):
    """MACD: long while MACD >= Signal, short while below; the warm-up is the larger window."""
    window = w1 if w1 > w2 else w2
    n = m.shape[0]
    out = np.empty(max(n, window))
    out[:window] = np.nan
    p = np.nan
    for i in range(window, n):
        # Without branches: the two lines cross at random, and a branch on
        # their order, mispredicted half the time, makes the loop 3-4x slower.
        ge = m[i] >= s[i]
        le = m[i] <= s[i]
        hold = not (ge or le)  # a NaN bar
        q = np.float64(ge) - np.float64(le and not ge)
        p = p if hold else q
        out[i] = p
    return out


KERNELS = {
    "mr": mr_kernel,
    "mr_0": mr_0_kernel,
    "0_sideline": zero_sideline_kernel,
    "mr_sma": band_mr_sma_kernel,
    "macd 12/26": macd_kernel,
}


def compiled_kernels():
    """mode -> its kernel compiled with numba (serial), or None without numba."""
    if numba is None:
        return None
    return {mode: numba.njit(fn) for mode, fn in KERNELS.items()}


def kernel_calls(kernels, th, bands, macd):
    """mode -> its kernel's call on the frames' float64 columns, taken out beforehand."""

    def column(df, name):
        return np.ascontiguousarray(df[name].to_numpy(dtype=np.float64))

    d = column(th, "processed_data")
    data, upper, lower, sma = (column(bands, name) for name in ("data", "upper_band", "lower_band", "sma"))
    m, s = column(macd, "MACD"), column(macd, "Signal")
    return {
        "mr": lambda: kernels["mr"](d, THRESHOLD, WINDOW),
        "mr_0": lambda: kernels["mr_0"](d, THRESHOLD, WINDOW),
        "0_sideline": lambda: kernels["0_sideline"](d, THRESHOLD, WINDOW),
        "mr_sma": lambda: kernels["mr_sma"](data, upper, lower, sma, WINDOW),
        "macd 12/26": lambda: kernels["macd 12/26"](m, s, *MACD_WINDOWS),
    }


def edge_frames(n, seed=2):
    """Frames with NaN bars and bars exactly at the levels, the average or the signal line."""
    th, bands, macd = frames(n, seed)
    rng = np.random.default_rng(seed)
    d = th["processed_data"].to_numpy().copy()
    for value in (np.nan, 0.0, THRESHOLD, -THRESHOLD):
        d[rng.choice(n, n // 20)] = value
    th = pd.DataFrame({"processed_data": d})
    b = {name: bands[name].to_numpy().copy() for name in bands.columns}
    for name in ("upper_band", "lower_band", "sma"):
        at = rng.choice(n, n // 20)
        b["data"][at] = b[name][at]
    for name in ("data", "upper_band", "lower_band", "sma"):
        b[name][rng.choice(n, n // 50)] = np.nan
    bands = pd.DataFrame(b)
    m, s = macd["MACD"].to_numpy().copy(), macd["Signal"].to_numpy().copy()
    at = rng.choice(n, n // 20)
    m[at] = s[at]
    m[rng.choice(n, n // 50)] = np.nan
    s[rng.choice(n, n // 50)] = np.nan
    macd = pd.DataFrame({"MACD": m, "Signal": s})
    return th, bands, macd


def check_kernels(kernels):
    """Compiles each kernel and checks that it returns signalbook's positions; raises at the first difference."""
    for th, bands, macd in (frames(5), frames(3_000), edge_frames(3_000)):
        whole = whole_calls(th, bands, macd)
        for mode, call in kernel_calls(kernels, th, bands, macd).items():
            expected = np.asarray(whole[mode](), dtype=float)
            got = np.asarray(call(), dtype=float)
            if got.shape != expected.shape:
                raise RuntimeError(f"numba kernel {mode!r}: {got.shape[0]} positions, signalbook {expected.shape[0]}")
            differ = ~((got == expected) | (np.isnan(got) & np.isnan(expected)))
            if differ.any():
                i = int(np.argmax(differ))
                raise RuntimeError(
                    f"numba kernel {mode!r} differs from signalbook at {len(th)} rows: "
                    f"{int(differ.sum())} positions, the first at row {i} ({got[i]} against {expected[i]})"
                )


# ---- summary ------------------------------------------------------------------------


def mean_per_call(call, number, blocks):
    """Best over `blocks` blocks of the mean time of `number` calls; each result is
    released (outside the timing) before the next call."""
    best = float("inf")
    for _ in range(blocks):
        total = 0.0
        for _ in range(number):
            t0 = time.perf_counter()
            result = call()
            total += time.perf_counter() - t0
            del result
        best = min(best, total / number)
    return best


def interleaved(calls, rounds, number=1, blocks=3):
    """key -> minimum over `rounds` rounds, each of which times every call in turn."""
    best = dict.fromkeys(calls, float("inf"))
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            for key, call in calls.items():
                best[key] = min(best[key], mean_per_call(call, number, blocks))
    finally:
        gc.enable()
    return best


def threads_setting():
    """DURAVUZE_THREADS as set, and the threads a signalbook call may use under it."""
    setting = os.environ.get("DURAVUZE_THREADS")
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    wanted = re.match(r"\s*[+-]?\d+", setting or "")  # read as C's atoi reads it
    if wanted and int(wanted.group()) > 0:
        threads = int(wanted.group())
    threads = min(max(threads, 1), 16)
    label = "unset" if setting is None else repr(setting)
    return f"DURAVUZE_THREADS {label} (a call uses up to {threads} thread{'s' * (threads != 1)})"


def summary_rows(kernels, rounds):
    """One dict per case: the 10^6-row figures against their references and the 10^3-row time."""
    n = SUMMARY_ROWS
    th, bands, macd = frames(n)
    whole = whole_calls(th, bands, macd)
    rule_only = rule_only_calls(th, averages(th))
    kernel = kernel_calls(kernels, th, bands, macd) if kernels else {}
    calls = {("floor", ""): lambda: [0.0] * n}
    for _, mode in CASES:
        calls["whole", mode] = whole[mode]
        if mode in kernel:
            calls["kernel", mode] = kernel[mode]
        if mode in rule_only:
            calls["rule-only", mode] = rule_only[mode]
    big = interleaved(calls, rounds)
    del th, bands, macd, whole, rule_only, kernel, calls

    small = interleaved(whole_calls(*frames(SMALL_ROWS)), rounds, number=100)

    rows = [{"family": "floor", "mode": "[0.0] * n", "ns": big["floor", ""] / n * 1e9}]
    for family, mode in CASES:
        t = big["whole", mode]
        row = {"family": family, "mode": mode, "ns": t / n * 1e9, "small_ns": small[mode] / SMALL_ROWS * 1e9}
        if mode in NO_AVERAGE:
            row["floor"] = t / big["floor", ""]
            met = [row["floor"] <= FLOOR_TARGET]
            row["target"] = f"<={FLOOR_TARGET:g}x floor, <={KERNEL_TARGET:g}x numba"
            if ("kernel", mode) in big:
                row["kernel_ns"] = big["kernel", mode] / n * 1e9
                row["kernel"] = t / big["kernel", mode]
                met.append(row["kernel"] <= KERNEL_TARGET)
            else:
                row["kernel_ns"] = row["kernel"] = "skipped"
                row["target"] = f"<={FLOOR_TARGET:g}x floor (numba skipped)"
        else:
            row["rule_only"] = t / big["rule-only", mode]
            met = [row["rule_only"] <= RULE_ONLY_TARGET]
            row["target"] = f"<={RULE_ONLY_TARGET:g}x rule-only"
        row["status"] = "met" if all(met) else "not met"
        rows.append(row)
    return rows


# (header, key in a summary row, format of a number); the columns without a format are text.
SUMMARY_COLUMNS = [
    ("family", "family", None),
    ("mode", "mode", None),
    (f"10^{len(str(SUMMARY_ROWS)) - 1} ns/row", "ns", "{:.2f}"),
    ("numba ns/row", "kernel_ns", "{:.2f}"),
    ("x floor", "floor", "{:.2f}"),
    ("x numba", "kernel", "{:.2f}"),
    ("whole/rule-only", "rule_only", "{:.2f}"),
    ("target", "target", None),
    ("status", "status", None),
    (f"10^{len(str(SMALL_ROWS)) - 1} ns/row", "small_ns", "{:.2f}"),
]


def cell(row, key, fmt):
    value = row.get(key, "")
    return fmt.format(value) if fmt and not isinstance(value, str) else value


def load_average():
    """The 1, 5 and 15 minute load averages as text ("unknown" where the system has none)."""
    try:
        return " / ".join(f"{x:.2f}" for x in os.getloadavg())
    except (AttributeError, OSError):
        return "unknown"


def machine_line(load_at_start):
    """The machine a --markdown summary was measured on: CPU model, CPUs, load, versions."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), model)
    except OSError:
        pass
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    versions = f"numpy {np.__version__}, pandas {pd.__version__}, python {sys.version.split()[0]}"
    if numba is not None:
        versions += f", numba {numba.__version__}"
    return (
        f"Machine: {model}, {cpus} CPUs; load average (1 / 5 / 15 min) {load_at_start} at the start, "
        f"{load_average()} at the end; {versions}; {threads_setting()}"
    )


def print_summary(rows, rounds, markdown, load_at_start="unknown"):
    headers = [header for header, _, _ in SUMMARY_COLUMNS]
    cells = [[cell(row, key, fmt) for _, key, fmt in SUMMARY_COLUMNS] for row in rows]
    text = [fmt is None for _, _, fmt in SUMMARY_COLUMNS]
    print(
        f"\nSummary at {SUMMARY_ROWS} rows, min of {rounds} interleaved rounds "
        f"(whole calls at {SMALL_ROWS} rows in their own rounds):"
    )
    if markdown:
        print(f"\n{machine_line(load_at_start)}\n")
        print("| " + " | ".join(headers) + " |")
        print("|" + "|".join("---" if left else "---:" for left in text) + "|")
        for line in cells:
            print("| " + " | ".join(line) + " |")
        return
    widths = [max(len(h), *(len(line[k]) for line in cells)) for k, h in enumerate(headers)]

    def fit(values):
        return "  ".join(v.ljust(w) if left else v.rjust(w) for v, w, left in zip(values, widths, text)).rstrip()

    print(fit(headers))
    print("-" * len(fit(headers)))
    for line in cells:
        print(fit(line))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--quick", action="store_true", help="fewer repeats (for smoke runs)")
    parser.add_argument("--markdown", action="store_true", help="print the summary as a Markdown table")
    args = parser.parse_args(argv)
    load_at_start = load_average()

    print(f"numpy {np.__version__}, pandas {pd.__version__}, python {sys.version.split()[0]}")
    print(f"os.cpu_count() {os.cpu_count()}, {threads_setting()}")
    kernels = compiled_kernels()
    if kernels is None:
        print("numba not installed: the numba kernel column is skipped (pip install 'Duravuze[bench]')")
    else:
        check_kernels(kernels)
        print(f"numba {numba.__version__}: kernels compiled, same positions as signalbook")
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
    memory_table(n)

    rounds = 3 if args.quick else 9
    print_summary(summary_rows(kernels, rounds), rounds, args.markdown, load_at_start)


if __name__ == "__main__":
    main()
