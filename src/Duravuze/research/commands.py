"""The bodies of the ``duravuze`` commands: scan, report, sample.

Each checks everything it can before it writes anything, writes only its own
outputs (:mod:`~Duravuze.research.outputs`) and prints what it did.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import shlex
import sys
import tempfile
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pandas as pd

from Duravuze.research.backtest import read_result_file, write_result_file
from Duravuze.research.bars import BarsError, sample_bars
from Duravuze.research.outputs import Staging, check_target, replace_file
from Duravuze.research.plan import auto_jobs, plan_scan
from Duravuze.research.report import report, report_from_files
from Duravuze.research.runs import DEFAULT_MODES, DEFAULT_THRESHOLDS, DEFAULT_WINDOWS, describe_modes, grid, parse_modes
from Duravuze.research.scan import scan
from Duravuze.research.scan_result import ScanResult
from Duravuze.research.trades import trades
from Duravuze.research.universe_command import (
    dask_client,
    is_universe,
    load_options,
    run_sample_universe,
    run_universe_scan,
)
from Duravuze.research.walk_forward import walk_forward

__all__ = ["CliError", "plural", "run_modes", "run_report", "run_sample", "run_scan"]


class CliError(Exception):
    """A one-line failure: bad data, an unknown mode, an output that cannot be written."""


def plural(count: int, noun: str) -> str:
    """``1 run``, ``2 runs``; ``1 result file``, ``5 result files``."""
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


@contextlib.contextmanager
def _backend(address: str | None) -> Iterator[None]:
    with dask_client(address, CliError) as client:
        if client is None:
            yield
            return
        import joblib

        with joblib.parallel_config(backend="dask"):
            yield


def _csv_bytes(frame: object) -> bytes:
    buf = io.StringIO()
    frame.to_csv(buf, index=False)  # type: ignore[attr-defined]
    return buf.getvalue().encode("utf-8")


def _command_line() -> str:
    return " ".join(shlex.quote(a) for a in ["duravuze", *sys.argv[1:]])


def run_scan(args: argparse.Namespace) -> int:
    if is_universe(args):
        args.modes = args.modes or list(DEFAULT_MODES)
        args.windows = args.windows or list(DEFAULT_WINDOWS)
        args.thresholds = args.thresholds if args.thresholds is not None else list(DEFAULT_THRESHOLDS)
        try:
            parse_modes(args.modes)  # a misspelt mode stops the run before the bars are read
        except ValueError as exc:
            raise CliError(str(exc)) from None
        return run_universe_scan(args, CliError, _command_line())
    started = time.perf_counter()
    bars_path = Path(args.bars[0])
    out = Path(args.out)
    staging = Staging(out, inputs=[bars_path])
    modes = args.modes or list(DEFAULT_MODES)
    try:
        parse_modes(modes)  # a misspelt mode stops the run before the bars are read
    except ValueError as exc:
        raise CliError(str(exc)) from None
    bars = load_options(args).load(bars_path)
    windows = args.windows or list(DEFAULT_WINDOWS)
    thresholds = args.thresholds if args.thresholds is not None else list(DEFAULT_THRESHOLDS)
    try:
        plan = plan_scan(
            bars, modes, windows, thresholds, args.split, args.indicator_col, args.leverage, args.periods_per_year,
            args.fee, args.slippage, args.financing,
        )  # fmt: skip
    except ValueError as exc:
        raise CliError(str(exc)) from None
    runs = grid(plan.pairs, plan.windows, plan.thresholds)
    top = min(args.top, len(runs))
    staging.check(["scan.csv", "scan.json", "report.html", "results/", "trades/"])
    jobs = -1 if args.dask else auto_jobs(len(runs)) if args.jobs == "auto" else int(args.jobs)
    try:
        with _backend(args.dask):
            result = scan(
                bars,
                modes=plan.modes,
                windows=plan.windows,
                thresholds=plan.thresholds,
                split=args.split,
                periods_per_year=args.periods_per_year,
                leverage=args.leverage,
                column=args.indicator_col,
                n_jobs=jobs,
                progress=False if args.no_progress else None,
                top=max(top, 1),
                fee=args.fee,
                slippage=args.slippage,
                financing=args.financing,
                blocks=args.blocks,
            )
            walked = None
            if args.walk_forward:
                walked = walk_forward(
                    bars, plan.modes, plan.windows, plan.thresholds, folds=args.walk_forward,
                    periods_per_year=args.periods_per_year, leverage=args.leverage, column=args.indicator_col,
                    n_jobs=1 if jobs == 1 else -1, fee=args.fee, slippage=args.slippage, financing=args.financing,
                )  # fmt: skip
    except ValueError as exc:
        if isinstance(exc, BarsError):
            raise
        raise CliError(str(exc)) from None
    scanned = time.perf_counter()
    result = dataclasses.replace(
        result, settings=dataclasses.replace(result.settings, command=_command_line(), seconds=scanned - started)
    )
    table = result.table
    try:
        with staging.writing("scan.csv") as path:
            result.save(path.parent)  # scan.csv and scan.json side by side
        staging.written.append("scan.json")
        _write_runs(staging, bars, result, top)
        with staging.writing("report.html") as path:
            report(result, bars, path, top=max(top, 1), walked=walked)
        staging.commit()
    finally:
        staging.discard()
    done = time.perf_counter()
    best = table.iloc[0]
    used = bars.attrs["columns"]
    print(f"columns: time {used['time'][0]!r} ({used['time'][1]}), close {used['close'][0]!r} ({used['close'][1]})")
    print(
        f"scanned {plural(len(table), 'run')} on {plural(len(bars), 'bar')} of {bars_path} in "
        f"{scanned - started:.1f} s ({result.settings.periods_per_year:g} bars a year)"
    )
    oos = "" if best["oos_sharpe"] != best["oos_sharpe"] else f", out of sample {best['oos_sharpe']:.2f}"
    print(f"best in sample: {best['name']} (Sharpe {best['sharpe']:.2f}{oos})")
    mark = result.benchmark
    oos_mark = f", out of sample {mark['oos_benchmark_sharpe']:.2f}" if "oos_benchmark_sharpe" in mark else ""
    print(f"buy and hold:   Sharpe {mark['benchmark_sharpe']:.2f} in sample{oos_mark} (same leverage and costs)")
    chosen = result.selection
    if chosen is not None:
        pbo = (
            "no PBO (too few bars)"
            if chosen.pbo != chosen.pbo
            else f"PBO {chosen.pbo:.2f} over {len(chosen.logits):,} splits"
        )
        print(
            f"selection:      DSR of the best run {best['dsr']:.2f} (best of {plural(chosen.trials, 'run')}, "
            f"{chosen.effective_trials:,.1f} effective); {pbo}"
        )
    if walked is not None:
        print(f"walk-forward:   Sharpe {walked.figures['sharpe']:.2f} over {plural(len(walked.folds), 'test window')}")
    print(f"table:   {out / 'scan.csv'}")
    print(f"results: {out / 'results'} ({plural(top, 'result file')}; their trades in {out / 'trades'})")
    print(f"report:  {(out / 'report.html').resolve()}  (built in {done - scanned:.1f} s)")
    return 0


def _write_runs(staging: Staging, bars: pd.DataFrame, result: ScanResult, top: int) -> None:
    """The top runs' result files and trades.  The result files (690 MB each at 10^7 bars) are written
    natively two at a time, beside the trades; their paths are taken in order, so the outputs are listed
    as one at a time would list them."""
    s = result.settings
    with ThreadPoolExecutor(max_workers=2, thread_name_prefix="duravuze-result") as pool:
        pending = []
        for run in result.top(top):
            name, pos = f"results/{run.name}.csv", result.positions[run.name]
            pending.append((name, pool.submit(write_result_file, staging.path(name), bars, pos)))
            with staging.writing(f"trades/{run.name}.csv") as path:
                kept = trades(bars, pos, s.leverage, fee=s.fee, slippage=s.slippage, financing=s.financing,
                              periods_per_year=s.periods_per_year)  # fmt: skip
                kept.to_csv(path, index=False)
        for name, future in pending:
            with staging.naming(name):
                future.result()


def run_report(args: argparse.Namespace) -> int:
    out = Path(args.out)
    files = [Path(f) for f in args.files]
    if not (0.0 < args.split <= 1.0):
        raise CliError(f"--split must be in (0, 1], got {args.split}")
    check_target(out, files)
    for f in files:
        read_result_file(f)  # checks every file before writing anything
    with tempfile.TemporaryDirectory(prefix="duravuze-report-") as folder:
        built = report_from_files(
            files, Path(folder) / "report.html", leverage=args.leverage, periods_per_year=args.periods_per_year,
            split=args.split,
        )  # fmt: skip
        replace_file(out, built.read_bytes(), files)
    print(f"report:  {out.resolve()}")
    return 0


def run_sample(args: argparse.Namespace) -> int:
    if args.symbols is not None:
        return run_sample_universe(args)
    out = Path(args.out)
    check_target(out)
    bars = sample_bars(days=args.days, seed=args.seed)
    frame = bars[["datetime", "close"]].copy()
    frame["datetime"] = frame["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
    replace_file(out, _csv_bytes(frame))
    first, last = bars["datetime"].iloc[0], bars["datetime"].iloc[-1]
    print(f"sample bars: {out.resolve()} ({plural(len(frame), 'hourly bar')}, {first:%Y-%m-%d} to {last:%Y-%m-%d})")
    return 0


def run_modes(args: argparse.Namespace) -> int:
    rows = describe_modes()
    width = max(len(name) for _, name, _ in rows)
    print("Modes of --modes, by family; D is the indicator, A its moving average, t the threshold.")
    print("Suffixes: -l long side only, -s short side only; (sma) (ema) (wma): levels around that average.")
    for family, name, text in rows:
        print(f"{family:<9} {name:<{width}}  {text}")
    return 0
