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
4. The report against the scan it reports on: the default scan, the full grid,
   and a small grid on 10^6 one-minute bars (``--report-bars``) with its peak
   memory in float64 columns of the bars.
5. With ``--universe N``: a universe of N instruments (default 100) x 87,600
   hourly bars (Parquet files) x the scan's default grid: time per
   instrument against one instrument's task alone, serial and on the local
   process pool; a Dask LocalCluster of two single-threaded workers against
   that pool; peak resident memory of the process tree (the cluster's workers
   included).
6. With ``--big [N]`` (N = 10^7 by default) instead: the command
   ``duravuze scan BARS --top 5`` end to end on N one-minute bars written as a
   CSV file (time, open, high, low, close, volume): wall time and peak resident
   memory of the whole process tree, then its phases (load, scan, result
   files with their trades, report) in this process, each as seconds, a ratio
   to the scan, and its peak against the bars' in-memory size (the frame
   load_bars returns: 32 bytes a bar).
7. The fused scan kernel per run per core at 87,600 bars (one window, four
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
from Duravuze.research.runs import Run, columns_for, grid, parse_modes, positions, rule_arguments


def best_of(fn, repeat: int = 7, number: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def _tree_sum(root: int, value) -> float:  # type: ignore[no-untyped-def]
    """The sum of ``value(fields)`` over a process and all its live descendants (``fields``: those of
    /proc/PID/stat after the command's name)."""
    children: dict[int, list[int]] = {}
    own: dict[int, float] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            own[int(entry)] = value(fields)
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    total, stack = 0.0, [root]
    while stack:
        pid = stack.pop()
        total += own.get(pid, 0.0)
        stack += children.get(pid, [])
    return total


def _tree_rss(root: int) -> int:
    """Resident bytes of a process and all its descendants."""
    page = os.sysconf("SC_PAGE_SIZE")
    return int(_tree_sum(root, lambda fields: int(fields[21]) * page))


def _tree_cpu(root: int) -> float:
    """CPU seconds (user + system) of a process and all its live descendants."""
    tick = os.sysconf("SC_CLK_TCK")
    return _tree_sum(root, lambda fields: (int(fields[11]) + int(fields[12])) / tick)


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
    runs = len(grid(parse_modes(modes), windows, thresholds))  # the crossing rules run once a window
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


def _minute_bars_csv(n: int, path: Path) -> None:
    """N one-minute bars as a download has them: time, open, high, low, close, volume."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    rng = np.random.default_rng(7)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0008, n)))
    opened = np.concatenate(([close[0]], close[:-1]))
    high = np.maximum(opened, close) * (1 + np.abs(rng.normal(0.0, 0.0003, n)))
    low = np.minimum(opened, close) * (1 - np.abs(rng.normal(0.0, 0.0003, n)))
    times = pd.date_range("2005-01-01", periods=n, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    table = pa.table(
        {
            "timestamp": pa.array(np.asarray(times, dtype=object), pa.string()),
            "open": np.round(opened, 4),
            "high": np.round(high, 4),
            "low": np.round(low, 4),
            "close": np.round(close, 4),
            "volume": rng.integers(1, 5000, n),
        }
    )
    pacsv.write_csv(table, path, pacsv.WriteOptions(quoting_style="none"))


def _command_tree(argv: list[str]) -> tuple[float, int, str]:
    """Wall time, peak resident memory of the process tree (sampled every 20 ms) and output of a command."""
    import subprocess

    t = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, _tree_rss(proc.pid))
        time.sleep(0.02)
    wall = time.perf_counter() - t
    out = proc.stdout.read() if proc.stdout else ""
    if proc.returncode:
        raise SystemExit(f"{' '.join(argv)} failed ({proc.returncode}):\n{out}")
    return wall, peak, out


def _load_by_pandas(path: Path, queue) -> None:  # type: ignore[no-untyped-def]
    """load_bars as it read a CSV file before the fast reader (pandas' reader of the chosen columns):
    its wall and CPU seconds and peak resident memory, measured in a process of its own."""
    import resource

    from Duravuze.research import bars as bars_module

    bars_module.read_columns = lambda *a, **k: None  # every file by the reader the fast one falls back to
    t, c = time.perf_counter(), time.process_time()
    bars_module.load_bars(path, extra=[])
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    queue.put((time.perf_counter() - t, time.process_time() - c, peak))


def big_bars(n: int) -> None:
    from Duravuze.research.bars import load_bars
    from Duravuze.research.commands import _write_runs
    from Duravuze.research.outputs import Staging

    print(f"\n6. The command on {n:,} one-minute bars (--top 5), end to end and by phase")
    with tempfile.TemporaryDirectory(prefix="duravuze-big-") as folder:
        tmp = Path(folder)
        bars_path = tmp / "bars.csv"
        t = time.perf_counter()
        import multiprocessing

        writer = multiprocessing.get_context("spawn").Process(target=_minute_bars_csv, args=(n, bars_path))
        writer.start()  # in a process of its own: its memory is not this one's "before"
        writer.join()
        print(f"   bars file {bars_path.stat().st_size / 2**20:,.0f} MiB, written in {time.perf_counter() - t:.1f} s")
        argv = [sys.executable, "-c", "import sys; from Duravuze.research.cli import console; sys.exit(console())"]
        wall, tree_peak, out = _command_tree(
            [*argv, "scan", str(bars_path), "--top", "5", "--out", str(tmp / "out"), "--no-progress"]
        )
        said = [line.strip() for line in out.splitlines() if line.startswith(("scanned", "report:"))]

        phases: list[tuple[str, float, float, int]] = []

        def phase(name: str, fn):  # type: ignore[no-untyped-def]
            sampler = PeakSampler()
            sampler.start()
            t, c = time.perf_counter(), time.process_time()
            found = fn()
            phases.append((name, time.perf_counter() - t, time.process_time() - c, sampler.stop()))
            return found

        spawn = multiprocessing.get_context("spawn")
        queue = spawn.Queue()
        child = spawn.Process(target=_load_by_pandas, args=(bars_path, queue))
        child.start()
        before = queue.get()
        child.join()
        base = _tree_rss(os.getpid())
        bars = phase("load", lambda: load_bars(bars_path, extra=[]))
        size = int(bars.memory_usage(index=False, deep=True).sum())
        result = phase("scan", lambda: research.scan(bars, n_jobs=1, progress=False, top=5))
        files = tmp / "phases"
        files.mkdir()

        staging = Staging(files, inputs=[bars_path])
        phase("result files", lambda: _write_runs(staging, bars, result, 5))  # as the command writes them
        staging.discard()
        phase("report", lambda: research.report(result, bars, files / "report.html", top=5))
    print(f"   bars in memory (the frame load_bars returns) {size / 2**20:,.0f} MiB, {size / n:.0f} bytes a bar")
    print(f"   the command: {wall:.1f} s, peak resident memory of the process tree {tree_peak / 2**20:,.0f} MiB")
    print(f"   = {tree_peak / size:.2f}x the bars in memory ({' / '.join(said)})")
    scan_s = next(s for name, s, _, _ in phases if name == "scan")
    print(f"   by phase in this process (before: {base / 2**20:,.0f} MiB):")
    print(f"   {'phase':<14} {'seconds':>8} {'cpu s':>7} {'x scan':>7} {'peak MiB':>9} {'x bars':>7}")
    for name, seconds, cpu, peak in phases:
        print(
            f"   {name:<14} {seconds:8.1f} {cpu:7.1f} {seconds / scan_s:7.2f} {peak / 2**20:9,.0f} {peak / size:7.2f}"
        )
    wall_b, cpu_b, peak_b = before
    print(
        f"   {'load (pandas)':<14} {wall_b:8.1f} {cpu_b:7.1f} {wall_b / scan_s:7.2f} {peak_b / 2**20:9,.0f} "
        f"{peak_b / size:7.2f}  (the reader before, in a process of its own)"
    )
    total = sum(s for _, s, _, _ in phases)
    print(f"   {'all':<14} {total:8.1f} {sum(c for _, _, c, _ in phases):7.1f} {total / scan_s:7.2f}")


def _report_seconds(result, bars, folder: Path, top: int = 5) -> tuple[float, float]:
    """The first and the best of two later builds of the report (the first pays the imports)."""
    t = time.perf_counter()
    research.report(result, bars, folder / "first.html", top=top)
    first = time.perf_counter() - t
    later = best_of(lambda: research.report(result, bars, folder / "later.html", top=top), repeat=2, number=1)
    return first, later


def report_cost(quick: bool, many: int) -> None:
    """4. The report as a ratio to the scan it reports on: the command's default scan, the full grid,
    and a small grid on ``many`` one-minute bars with its peak memory in float64 columns."""
    from Duravuze.research.runs import DEFAULT_MODES, DEFAULT_THRESHOLDS, DEFAULT_WINDOWS

    print("\n4. The report against the scan it reports on (first build in the process, then best of 2)")
    print(f"   {'case':<44} {'scan s':>7} {'first s':>8} {'x scan':>7} {'later s':>8} {'x scan':>7}")
    cases = []
    bars = research.load_bars(research.sample_bars()[["datetime", "close"]])
    t = time.perf_counter()
    result = research.scan(bars, list(DEFAULT_MODES), list(DEFAULT_WINDOWS), list(DEFAULT_THRESHOLDS), split=0.7,
                           n_jobs=1)  # fmt: skip
    cases.append((f"default scan: {len(result.table)} runs, {len(bars):,} bars", result, bars, time.perf_counter() - t))
    if not quick:
        grid = research.sample_bars(days=3650)
        windows = [12, 24, 48, 72, 96, 144, 168, 240, 336]
        thresholds = [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5]
        t = time.perf_counter()
        result = research.scan(grid, ["threshold:all"], windows, thresholds, split=0.7, n_jobs=-1)
        cases.append(
            (f"full grid: {len(result.table):,} runs, {len(grid):,} bars", result, grid, time.perf_counter() - t)
        )
    with tempfile.TemporaryDirectory() as tmp:
        for label, result, bars, scanned in cases:
            first, later = _report_seconds(result, bars, Path(tmp))
            print(
                f"   {label:<44} {scanned:7.2f} {first:8.2f} {first / scanned:7.2f} {later:8.2f} {later / scanned:7.2f}"
            )
        del cases
        minutes = research.sample_bars(days=many // 24 + 1).iloc[:many].reset_index(drop=True)
        minutes["datetime"] = pd.Timestamp("2005-01-01") + pd.to_timedelta(np.arange(many), unit="min")
        minutes["start_time"] = minutes["datetime"].astype("datetime64[ms]").astype(np.int64)
        t = time.perf_counter()
        result = research.scan(minutes, ["mr_0", "mr"], [60, 240], [1.0, 2.0], split=0.7, n_jobs=1)
        scanned = time.perf_counter() - t
        base = _tree_rss(os.getpid())
        sampler = PeakSampler()
        sampler.start()
        t = time.perf_counter()
        research.report(result, minutes, Path(tmp) / "many.html", top=5)
        built = time.perf_counter() - t
        peak = sampler.stop()
        size = (Path(tmp) / "many.html").stat().st_size
    column = many * 8
    label = f"{len(result.table)} runs, {many:,} one-minute bars, top 5"
    print(f"   {label:<44} {scanned:7.2f} {built:8.2f} {built / scanned:7.2f}")
    print(
        f"   at {many:,} bars: {(peak - base) / 2**20:,.0f} MiB over the process's {base / 2**20:,.0f} MiB while building "
        f"= {(peak - base) / column:.1f} float64 columns of the bars ({(peak - base) / column / 5:.1f} per top run); "
        f"page {size / 2**20:.2f} MiB"
    )


def universe(count: int, days: int, rounds: int = 2, plan: bool = False) -> None:
    from joblib.externals.loky import get_reusable_executor

    from Duravuze.research.universe import Source, sample_universe
    from Duravuze.research.universe_scan import Job, scan_task, scan_universe

    job = Job()
    runs = len(job.runs())
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        for k in range(0, count, 10):  # written ten at a time: the generator's memory stays small
            for symbol, bars in sample_universe(min(count, k + 10), days=days, seed=11).items():
                if int(symbol[3:]) > k:
                    bars[["datetime", "close"]].to_parquet(folder / f"{symbol}.parquet")
        paths = sorted(str(p) for p in folder.glob("*.parquet"))
        first = Source(Path(paths[0]).stem, paths[0])
        print(f"\n5. Universe: {count} instruments x {days * 24:,} hourly bars x the default grid ({runs} runs)")
        single = best_of(lambda: scan_task(first, None, job), repeat=5, number=1)
        # the same instrument as a universe of one: its task, its portfolio leg and the tables
        alone = best_of(lambda: scan_universe(paths[:1], job, progress=False, n_jobs=1), repeat=5, number=1)
        walls: dict[str, list[float]] = {"serial": [], "pool": [], "dask": []}
        cpus: dict[str, list[float]] = {"serial": [], "pool": [], "dask": []}
        peaks = dict.fromkeys(walls, 0)
        tables = {}

        def timed(where: str, **how: object) -> tuple[float, int]:
            sampler = PeakSampler()
            sampler.start()
            t, c = time.perf_counter(), _tree_cpu(os.getpid())
            found = scan_universe(paths, job, progress=False, **how)  # type: ignore[arg-type]
            wall = time.perf_counter() - t
            cpus[where].append(_tree_cpu(os.getpid()) - c)
            tables[where] = found.table
            return wall, sampler.stop()

        # memory first, each alone in the process tree: this process, then with the pool's workers
        _, peaks["serial"] = timed("serial", n_jobs=1)
        _, peaks["pool"] = timed("pool", n_jobs=-1)
        get_reusable_executor().shutdown(wait=True, kill_workers=True)
        # Dask only now: the serial and pool peaks are of a process that has not imported it, as a
        # command without --dask
        from dask.distributed import Client, LocalCluster

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
            with Client(cluster) as client:
                scan_universe(paths[:2], job, progress=False, client=client)  # workers warm, as the pool's
                _, peaks["dask"] = timed("dask", client=client)  # this process, the scheduler, nannies, workers
                scan_universe(paths[:2], job, progress=False, n_jobs=-1)  # the pool's workers back, warm
                for _ in range(rounds):  # then time, interleaved, minimum of each: the machine is shared
                    for where, how in (
                        ("serial", {"n_jobs": 1}),
                        ("pool", {"n_jobs": -1}),
                        ("dask", {"client": client}),
                    ):
                        walls[where].append(timed(where, **how)[0])
        same = tables["serial"].equals(tables["pool"]) and tables["serial"].equals(tables["dask"])
        get_reusable_executor().shutdown(wait=True, kill_workers=True)
        # what a person runs: the command on the folder, its outputs and report included, a process tree of its own
        with tempfile.TemporaryDirectory() as out:
            command = [str(Path(sys.executable).parent / "duravuze"), "scan", tmp, "--out", out, "--jobs", "2"]
            command_wall, command_peak, _ = _command_tree(command)
    print(
        f"   one instrument's task alone (load + {runs} runs), best of 5: {single:.3f} s; minimum of {rounds} rounds:"
    )
    print(f"   {'where':<34} {'wall s':>8} {'s/instr.':>9} {'x single':>9} {'CPU s/instr.':>13} {'peak GiB':>9}")
    for label, where in (
        ("serial (one process)", "serial"),
        (f"process pool ({os.cpu_count()} cores)", "pool"),
        ("Dask LocalCluster, 2 x 1 thread", "dask"),
    ):
        wall = min(walls[where])
        print(
            f"   {label:<34} {wall:8.2f} {wall / count:9.3f} {wall / count / single:9.2f} "
            f"{min(cpus[where]) / count:13.3f} {peaks[where] / 2**30:9.2f}"
        )
    print(f"   Dask cluster / process pool (wall): {min(walls['dask']) / min(walls['pool']):.2f}x")
    print(f"   serial per instrument / single: {min(walls['serial']) / count / single:.2f}x")
    print(
        f"   serial per instrument / a universe of one ({alone:.3f} s, its leg and tables included): "
        f"{min(walls['serial']) / count / alone:.2f}x"
    )
    print(f"   same tables serial, pool and cluster: {same}; load average {os.getloadavg()[0]:.1f}")
    print(
        f"   duravuze scan FOLDER --jobs 2 (outputs and report included): {command_wall:.1f} s, "
        f"peak of its process tree {command_peak / 2**30:.2f} GiB"
    )
    if plan:
        full = Job(modes=("threshold:all",), windows=(12, 24, 48, 72, 96, 144, 168, 240, 336),
                   thresholds=(0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5))  # fmt: skip
        grid_runs = len(full.runs())
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "SYM01.parquet"
            sample_universe(1, days=days, seed=11)["SYM01"][["datetime", "close"]].to_parquet(path)
            os.environ["DURAVUZE_THREADS"] = "1"  # one core, as a worker runs; read at the first long call
            t, c = time.perf_counter(), time.process_time()
            scan_task(Source("SYM01", str(path)), None, full)
            wall, cpu = time.perf_counter() - t, time.process_time() - c
        per = cpu / grid_runs / (days * 24)
        print(
            f"   plan: the full grid ({grid_runs:,} runs) on one instrument, one thread: {wall:.1f} s wall, {cpu:.1f} s CPU"
        )
        print(f"   c = {per * 1e9:.2f} ns per run per bar per core (CPU time, load included)")
        hours = 5000 * 6804 * 87_600 * per / 3600
        print(f"   plan: 5,000 instruments x 6,804 runs x 87,600 bars x c = {hours:,.0f} core-hours")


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
    print(f"\n7. The fused scan kernel: {k} runs ({', '.join(modes)} x {len(thresholds)} thresholds, window {w})")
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
    parser.add_argument(
        "--big", type=int, nargs="?", const=10_000_000, default=None, metavar="N",
        help="only the command on N one-minute bars (default 10,000,000), end to end and by phase",
    )  # fmt: skip
    parser.add_argument(
        "--report-bars",
        type=int,
        default=1_000_000,
        help="one-minute bars of the report's memory case (10000000: 10^7)",
    )
    parser.add_argument(
        "--universe", type=int, nargs="?", const=100, default=0, metavar="N",
        help="also scan a universe of N instruments (default 100) x 87,600 bars: pool, serial and Dask",
    )  # fmt: skip
    parser.add_argument("--universe-only", action="store_true", help="only the universe section")
    parser.add_argument("--days", type=int, default=3650, help="days of hourly bars per instrument (default 3650)")
    parser.add_argument("--rounds", type=int, default=2, help="interleaved rounds of the universe section (default 2)")
    parser.add_argument(
        "--plan", action="store_true", help="with the universe: the full grid on one instrument, one thread"
    )
    args = parser.parse_args()
    if args.big is not None:
        big_bars(args.big)
        return 0
    if args.universe_only:
        universe(args.universe or 100, args.days, args.rounds, args.plan)
        return 0
    print(f"numpy {np.__version__}, pandas {pd.__version__}, python {sys.version.split()[0]}")
    per_run(100_000)
    full_grid(args.quick)
    report_cost(args.quick, args.report_bars)
    fused_against_numba()
    if args.universe:
        universe(args.universe, args.days, args.rounds, args.plan)
    return 0


if __name__ == "__main__":
    sys.exit(main())
