"""The ``duravuze`` command on many instruments: ``scan`` of several files, a folder, a glob or a long
file, and ``sample --symbols N``.

Every bar file is an input of the run (no output may resolve to one); every
output goes through :class:`~Duravuze.research.outputs.Staging`, so the run's
files appear together or not at all.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import glob
import io
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from Duravuze.research.backtest import write_result_file
from Duravuze.research.bars import BarsError
from Duravuze.research.outputs import Staging
from Duravuze.research.plan import auto_jobs
from Duravuze.research.universe import LoadOptions, Source, load_source, sample_universe, universe_sources
from Duravuze.research.universe_result import UniverseResult
from Duravuze.research.universe_scan import Job, scan_universe

__all__ = ["UNIVERSE_OUTPUTS", "dask_client", "is_universe", "run_sample_universe", "run_universe_scan"]

UNIVERSE_OUTPUTS = ["scan.csv", "universe.csv", "universe.json", "portfolio.csv", "report.html", "results/"]
"""What a scan of many instruments writes into ``--out``."""


def is_universe(args: argparse.Namespace) -> bool:
    """Whether ``duravuze scan`` was given many instruments: several paths, a folder, a glob or ``--symbol-col``."""
    paths = list(args.bars)
    if len(paths) > 1 or args.symbol_col is not None:
        return True
    path = Path(paths[0])
    return path.is_dir() or (not path.exists() and glob.has_magic(paths[0]))


def _csv_bytes(frame: Any) -> bytes:
    buf = io.StringIO()
    frame.to_csv(buf, index=False)
    return buf.getvalue().encode("utf-8")


@contextlib.contextmanager
def dask_client(address: str | None, error: type[Exception]) -> Iterator[Any]:
    """A Dask client of the scheduler at ``address`` (``None`` without one), closed at the end;
    ``error`` (one line) when Dask is missing or the scheduler cannot be reached."""
    if not address:
        yield None
        return
    try:
        from dask.distributed import Client
    except ImportError:
        raise error("--dask needs dask[distributed] (pip install 'Duravuze[dask]')") from None
    try:
        client = Client(address, timeout=10)
    except (OSError, TimeoutError) as exc:
        raise error(f"--dask {address}: cannot connect ({exc})") from None
    try:
        yield client
    finally:
        client.close()


def load_options(args: argparse.Namespace) -> LoadOptions:
    """How ``duravuze scan`` reads and checks bars, from its arguments (one file or many)."""
    return LoadOptions(
        time=args.time_col, close=args.close_col, time_format=args.time_format, max_move=args.max_move,
        force_close=args.force_close, extra=(args.indicator_col,) if args.indicator_col else (),
    )  # fmt: skip


def run_universe_scan(args: argparse.Namespace, error: type[Exception], command_line: str) -> int:
    """``duravuze scan`` of many instruments; ``error`` is the command's one-line failure."""
    started = time.perf_counter()
    out = Path(args.out)
    if args.walk_forward:
        raise error("--walk-forward scans one instrument; give one bar file")
    sources = universe_sources(args.bars, args.symbol_col)
    if args.dask:  # the workers' working folder may not be this one
        sources = [dataclasses.replace(s, path=str(Path(s.path).absolute())) if s.path else s for s in sources]
    inputs = sorted({Path(s.path) for s in sources if s.path is not None})
    staging = Staging(out, inputs=inputs)
    staging.check([*UNIVERSE_OUTPUTS, *(f"results/{s.symbol}/" for s in sources)])
    load = load_options(args)
    job = Job(
        modes=tuple(args.modes), windows=tuple(args.windows), thresholds=tuple(args.thresholds), split=args.split,
        periods_per_year=args.periods_per_year, leverage=args.leverage, column=args.indicator_col, fee=args.fee,
        slippage=args.slippage, financing=args.financing, blocks=args.blocks, load=load,
    )  # fmt: skip
    jobs = auto_jobs(len(job.runs()) * len(sources)) if args.jobs == "auto" else int(args.jobs)
    try:
        with dask_client(args.dask, error) as client:
            result = scan_universe(
                sources,
                job,
                skip_bad=args.skip_bad,
                n_jobs=jobs,
                client=client,
                progress=False if args.no_progress else None,
            )
    except ValueError as exc:
        if isinstance(exc, BarsError):
            raise
        raise error(str(exc)) from None
    scanned = time.perf_counter()
    result = _stamped(result, command_line, scanned - started)
    by_symbol = {s.symbol: s for s in sources}
    try:
        _write(staging, result, by_symbol, load, top=args.top)
        staging.commit()
    finally:
        staging.discard()
    done = time.perf_counter()
    _print(result, out, len(sources), scanned - started, done - scanned)
    return 0


def _stamped(result: UniverseResult, command_line: str, seconds: float) -> UniverseResult:
    results = {
        s: dataclasses.replace(r, settings=dataclasses.replace(r.settings, command=command_line, seconds=seconds))
        for s, r in result.results.items()
    }
    return dataclasses.replace(result, results=results)


def _write(staging: Staging, result: UniverseResult, sources: dict[str, Source], load: LoadOptions, top: int) -> None:
    from Duravuze.research.report.universe import universe_report

    with staging.writing("scan.csv") as path:
        result.scan_table().to_csv(path, index=False)
    with staging.writing("universe.csv") as path:
        result.table.to_csv(path, index=False)
    with staging.writing("universe.json") as path:
        path.write_text(result.sidecar(), encoding="utf-8")
    with staging.writing("portfolio.csv") as path:
        result.portfolio.equity.to_csv(path, index=False)
    best = result.portfolio.run.name
    first = None
    for symbol in result.symbols:
        bars = load_source(sources[symbol], load) if top > 0 or first is None else None
        if first is None:
            first = bars
        if top > 0 and bars is not None:
            with staging.writing(f"results/{symbol}/{best}.csv") as path:
                write_result_file(path, bars, result.portfolio.positions[symbol])
    assert first is not None
    with staging.writing("report.html") as path:
        universe_report(result, first, path, top=max(1, min(top, 5)))


def _print(result: UniverseResult, out: Path, given: int, scan_s: float, write_s: float) -> None:
    runs = len(result.table)
    scanned = len(result.symbols)

    def count(n: int, noun: str) -> str:
        return f"{n:,} {noun}" if n == 1 else f"{n:,} {noun}s"

    print(
        f"scanned {count(runs, 'run')} on {count(scanned, 'instrument')} ({count(scanned * runs, 'trial')}) in "
        f"{scan_s:.1f} s" + (f"; skipped {len(result.skipped):,} of {given:,}:" if result.skipped else "")
    )
    for symbol, why in result.skipped.items():
        print(f"  skipped {symbol}: {why}")
    top = result.table.iloc[0]
    print(
        f"best across instruments: {top['name']} (median Sharpe {top['median_sharpe']:.2f} in sample, "
        f"{top['median_oos_sharpe']:.2f} out of sample; positive out of sample on {top['positive_oos_share']:.0%}; "
        f"DSR {top['dsr']:.2f})"
    )
    f = result.portfolio.figures
    print(
        f"equal-weight portfolio: Sharpe {f['sharpe']:.2f} in sample, {f['oos_sharpe']:.2f} out of sample "
        f"(buy and hold {f['benchmark_sharpe']:.2f}, {f['oos_benchmark_sharpe']:.2f})"
    )
    print(f"tables:  {out / 'scan.csv'}, {out / 'universe.csv'}, {out / 'portfolio.csv'}")
    print(f"results: {out / 'results'} (the best run on each instrument)")
    print(f"report:  {(out / 'report.html').resolve()}  (written in {write_s:.1f} s)")


def run_sample_universe(args: argparse.Namespace) -> int:
    """``duravuze sample --symbols N --out DIR``: one CSV file of hourly bars per instrument."""
    out = Path(args.out)
    frames = sample_universe(args.symbols, days=args.days, seed=args.seed)
    staging = Staging(out)
    staging.check([f"{symbol}.csv" for symbol in frames])
    try:
        for symbol, bars in frames.items():
            frame = bars[["datetime", "close"]].copy()
            frame["datetime"] = frame["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
            with staging.writing(f"{symbol}.csv") as path:
                path.write_bytes(_csv_bytes(frame))
        staging.commit()
    finally:
        staging.discard()
    first = next(iter(frames.values()))["datetime"]
    print(
        f"sample universe: {out.resolve()} ({len(frames):,} instruments of {len(first):,} hourly bars, "
        f"{first.iloc[0]:%Y-%m-%d} to {first.iloc[-1]:%Y-%m-%d})"
    )
    return 0
