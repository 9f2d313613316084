"""Cost of the research workflow, as ratios measured in one run.

    python benchmarks/bench_research.py [--quick]

1. Per-run cost of a scan at 10^5 bars (native int8 positions from the rule
   tables + figures, in and out of sample) against the signalbook call alone,
   for one rule of each kind.  The indicator frame is built once per window in a scan and is
   shared by all runs of that window, so it is not part of either figure.
2. The full grid of 84 threshold modes x 9 windows x 9 thresholds (6,804 runs)
   on 87,600 hourly bars through joblib on every core: wall time and peak
   resident memory of the process tree (sampled every 20 ms).
3. The report of that scan: build time.
4. The fused scan kernel per run per core at 87,600 bars (one window, four
   modes at nine thresholds, figures of both parts with the per-block sums),
   against run_figures run by run and a hand-written numba grid (positions of
   an mr_0-like rule from the z-score, additive PnL with the fee, Sharpe ratio
   and maximum drawdown; the `bench` extra), and vectorbt's equivalent when it
   is installed.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pandas as pd

from Duravuze import _engine, research, signalbook
from Duravuze.research.runs import Run, columns_for, positions, rule_arguments


def best_of(fn, repeat: int = 7, number: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def _tree_rss(root: int) -> int:
    """Resident bytes of a process and all its descendants."""
    children: dict[int, list[int]] = {}
    rss: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            ppid = int(fields[1])
            rss[int(entry)] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    total, stack = 0, [root]
    while stack:
        pid = stack.pop()
        total += rss.get(pid, 0)
        stack += children.get(pid, [])
    return total


class PeakSampler(threading.Thread):
    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.peak = 0
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.is_set():
            self.peak = max(self.peak, _tree_rss(os.getpid()))
            time.sleep(0.02)

    def stop(self) -> int:
        self.done.set()
        self.join()
        return self.peak


def per_run(n: int) -> None:
    bars = research.sample_bars(days=n // 24 + 1).iloc[:n].reset_index(drop=True)
    chg = np.ascontiguousarray(bars["price_chg"].to_numpy())
    split_at = int(n * 0.7)
    w = 48
    cases = [
        ("threshold", "mr_0", 1.5, 0),
        ("threshold", "0_sideline", 1.5, 0),
        ("threshold", "mr_sma", 1.5, 0),
        ("threshold", "cross-ema", 1.5, 0),
        ("band", "mr_sma", float("nan"), 0),
        ("macd", "macd", float("nan"), 104),
    ]
    print(f"1. Per-run cost at {n:,} bars (window {w}; best of 7)")
    print(f"   {'rule':<22} {'signal ms':>10} {'int8 pos ms':>11} {'figures ms':>11} {'run ms':>8} {'run/signal':>11}")
    for family, mode, threshold, slow in cases:
        run = Run(family, mode, w, threshold, slow)
        columns = columns_for(bars, family, w, 1.5, None, slow)
        if family == "threshold":
            frame = research.threshold_frame(bars, w)
            signal = lambda: signalbook.entry_exit_threshold(frame, w, threshold, mode)
        elif family == "band":
            frame = research.band_frame(bars, w)
            signal = lambda: signalbook.entry_exit_band(frame, w, mode)
        else:
            frame = research.macd_frame(bars, w, slow)
            signal = lambda: signalbook.entry_exit_macd(frame, w, slow)
        pos = positions(run, columns)

        def one_run() -> None:
            p = positions(run, columns)
            _engine.figures(p, chg, 1.0, 0, split_at)
            _engine.figures(p, chg, 1.0, split_at, n)

        t_signal = best_of(signal)
        t_conv = best_of(lambda: positions(run, columns))
        t_fig = best_of(
            lambda: (_engine.figures(pos, chg, 1.0, 0, split_at), _engine.figures(pos, chg, 1.0, split_at, n))
        )
        t_run = best_of(one_run)
        label = f"{family}:{mode}" if family != "threshold" else mode
        print(
            f"   {label:<22} {t_signal * 1e3:10.3f} {t_conv * 1e3:11.3f} {t_fig * 1e3:11.3f} {t_run * 1e3:8.3f} {t_run / t_signal:10.2f}x"
        )


def full_grid(quick: bool) -> None:
    days = 3650
    bars = research.sample_bars(days=days)
    windows = [12, 24, 48, 72, 96, 144, 168, 240, 336]
    thresholds = [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5]
    modes = ["threshold:all"] if not quick else ["mr_0", "mr_sma"]
    runs = (84 if not quick else 2) * len(windows) * len(thresholds)
    print(f"\n2. Full grid: {runs:,} runs on {len(bars):,} hourly bars, n_jobs=-1 ({os.cpu_count()} cores)")
    base = _tree_rss(os.getpid())
    sampler = PeakSampler()
    sampler.start()
    t = time.perf_counter()
    result = research.scan(bars, modes, windows, thresholds, split=0.7, n_jobs=-1, progress=False)
    table = result.table
    wall = time.perf_counter() - t
    peak = sampler.stop()
    print(
        f"   wall time {wall:.2f} s ({wall / runs * 1e3:.2f} ms per run wall, {wall * (os.cpu_count() or 1) / runs * 1e3:.2f} ms per run per core)"
    )
    print(f"   peak resident memory of the process tree {peak / 2**30:.2f} GiB (before: {base / 2**30:.2f} GiB)")
    with tempfile.TemporaryDirectory() as tmp:
        t = time.perf_counter()
        for run in result.top(5):
            research.write_result_file(Path(tmp) / f"{run.name}.csv", bars, result.positions[run.name])
        files = time.perf_counter() - t
        t = time.perf_counter()
        research.report(result, bars, Path(tmp) / "report.html")
        built = time.perf_counter() - t
        size = (Path(tmp) / "report.html").stat().st_size
    print("\n3. The command's phases on that scan, as ratios to the scan")
    print(f"   {'phase':<26} {'seconds':>8} {'x scan':>7}")
    for phase, seconds in (("scan", wall), ("five result files", files), ("report", built)):
        print(f"   {phase:<26} {seconds:8.2f} {seconds / wall:7.2f}")
    print(f"   report size {size / 2**20:.1f} MiB")
    print(
        f"   best run {table['name'].iloc[0]}: Sharpe {table['sharpe'].iloc[0]:.2f} in sample, {table['oos_sharpe'].iloc[0]:.2f} out of sample"
    )


def _numba_grid():
    """The reference: a hand-written numba grid over thresholds, one core."""
    import numba

    @numba.njit(nogil=True, cache=False)
    def grid(z, chg, thresholds, fee, periods, out):  # pragma: no cover - compiled
        n = len(z)
        for r in range(len(thresholds)):
            t = thresholds[r]
            prev = 0.0
            s = 0.0
            s2 = 0.0
            cum = 0.0
            peak = 0.0
            mdd = 0.0
            for k in range(n):
                x = z[k]
                p = prev
                if x < -t:
                    p = 1.0
                elif x > t:
                    p = -1.0
                elif (prev > 0.0 and x >= 0.0) or (prev < 0.0 and x <= 0.0):
                    p = 0.0
                pnl = chg[k] * prev - fee * abs(p - prev) if k > 0 else 0.0
                prev = p
                s += pnl
                s2 += pnl * pnl
                cum += pnl
                peak = max(peak, cum)
                mdd = min(mdd, cum - peak)
            mean = s / n
            std = np.sqrt((s2 - n * mean * mean) / (n - 1))
            out[r, 0] = mean / std * np.sqrt(periods)
            out[r, 1] = mdd

    return grid


def fused_against_numba(rounds: int = 7) -> None:
    bars = research.sample_bars(days=3650)
    n = len(bars)
    chg = np.ascontiguousarray(bars["price_chg"].to_numpy())
    split_at = int(n * 0.7)
    edges = np.concatenate(([0], np.cumsum([len(p) for p in np.array_split(np.arange(split_at), 16)])))
    thresholds = [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5]
    w = 48
    columns = columns_for(bars, "threshold", w)
    modes = ("mr_0", "mr", "momentum_0", "0_sideline")  # a scan task: modes x thresholds of one window
    runs = [rule_arguments(Run("threshold", mode, w, t), columns) for mode in modes for t in thresholds]
    k = len(runs)
    print(f"\n4. The fused scan kernel: {k} runs ({', '.join(modes)} x {len(thresholds)} thresholds, window {w})")
    print(f"   on {n:,} bars, per run on one core; the numba grid: mr_0 at the {len(thresholds)} thresholds")
    timings: dict[str, float] = {}
    cases = {
        "scan_figures (fused)": lambda: _engine.scan_figures(runs, chg, 1.0, split_at, blocks=edges),
        "run_figures, run by run": lambda: [_engine.run_figures(*a, chg, 1.0, split_at, blocks=edges) for a in runs],
        "int8 positions alone": lambda: [_engine.positions(*a) for a in runs],
    }
    try:
        grid = _numba_grid()
    except ImportError:
        print("   numba is not installed (pip install '.[bench]'): no reference")
        grid = None
    if grid is not None:
        z = np.ascontiguousarray(columns.data)
        levels = np.array(thresholds)
        out = np.empty((k, 2))
        grid(z, chg, levels, 0.0006, 8760.0, out)  # compile outside the timing
        cases["numba grid (reference)"] = lambda: [grid(z, chg, levels, 0.0006, 8760.0, out) for _ in modes]
    try:
        import vectorbt as vbt

        close = bars["close"].to_numpy()

        def vectorbt_grid() -> None:
            target = pd.DataFrame(np.stack([_engine.positions(*a) for a in runs], 1), dtype=np.float64)
            pf = vbt.Portfolio.from_orders(close, size=target, size_type="targetpercent", fees=0.0006, freq="1h")
            pf.sharpe_ratio(), pf.max_drawdown()

        cases["vectorbt from_orders + stats"] = vectorbt_grid
    except ImportError:
        print("   vectorbt is not installed: not measured")
    for _ in range(rounds):  # interleaved rounds, minimum of each
        for name, fn in cases.items():
            t = time.perf_counter()
            fn()
            timings[name] = min(timings.get(name, float("inf")), (time.perf_counter() - t) / k)
    ref = timings.get("numba grid (reference)")
    print(f"   {'case':<30} {'ms per run':>10} {'x numba':>8}")
    for name, seconds in timings.items():
        ratio = f"{seconds / ref:8.2f}" if ref else "       -"
        print(f"   {name:<30} {seconds * 1e3:10.3f} {ratio}")
    fused, single = timings["scan_figures (fused)"], timings["run_figures, run by run"]
    print(f"   fused / run by run: {fused / single:.2f}x (target against numba: at most 0.5x)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two modes instead of 84 in the full grid")
    args = parser.parse_args()
    print(f"numpy {np.__version__}, pandas {pd.__version__}, python {sys.version.split()[0]}")
    per_run(100_000)
    full_grid(args.quick)
    fused_against_numba()
    return 0


if __name__ == "__main__":
    sys.exit(main())
