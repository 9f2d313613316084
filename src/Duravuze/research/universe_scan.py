"""A scan of many instruments, run the same way in one process, on a process pool or on Dask.

One task per instrument: it carries the instrument's :class:`Source` (a
path, or the rows of a long file) and the scan's :class:`Job` (its grid and
settings), loads the bars once, runs the whole grid on them with
:func:`~Duravuze.research.scan` and returns a small table; the bars never
leave the worker.  A second round of tasks gives each instrument's share of
the equal-weight portfolio of the best run.  Tasks are pure functions of
their arguments, so a task lost with its worker is simply run again.  The
result is assembled in symbol order and does not depend on where the tasks
ran.
"""

from __future__ import annotations

import dataclasses
import os
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze.research.backtest import FEE, Costs
from Duravuze.research.bars import BarsError, bar_times, bars_per_year
from Duravuze.research.runs import (
    DEFAULT_MODES,
    DEFAULT_THRESHOLDS,
    DEFAULT_WINDOWS,
    Run,
    columns_for,
    grid,
    parse_modes,
    positions,
    run_of,
)
from Duravuze.research.scan import scan
from Duravuze.research.scan_result import ScanResult
from Duravuze.research.universe import LoadOptions, Source, frame_sources, load_source, universe_sources
from Duravuze.research.universe_result import Leg, PortfolioSums, UniverseResult, universe_table

__all__ = ["InstrumentScan", "Job", "job_of", "leg_task", "scan_task", "scan_universe"]


@dataclass(frozen=True)
class Job:
    """What every instrument's task runs: the grid, the scan's settings and how bars are read."""

    modes: tuple[str, ...] = tuple(DEFAULT_MODES)
    windows: tuple[int, ...] = tuple(DEFAULT_WINDOWS)
    thresholds: tuple[float, ...] = tuple(DEFAULT_THRESHOLDS)
    split: float = 0.7
    periods_per_year: float | None = None
    leverage: float = 1.0
    band_width: float = 1.5
    column: str | None = None
    fee: float = FEE
    slippage: float = 0.0
    financing: float = 0.0
    blocks: int = 16
    load: LoadOptions = LoadOptions()

    def runs(self) -> list[Run]:
        """The grid's runs in grid order."""
        return grid(parse_modes(self.modes), list(self.windows), list(self.thresholds))


@dataclass(frozen=True)
class InstrumentScan:
    """A task's answer: the instrument's scan, or the one line saying why it could not be scanned."""

    symbol: str
    result: ScanResult | None
    error: str | None = None


def scan_task(source: Source, bars: pd.DataFrame | None, job: Job) -> InstrumentScan:
    """Load one instrument (``bars`` for one given in memory) and scan the whole grid on it in this process."""
    try:
        loaded = load_source(source, job.load, bars)
        found = scan(
            loaded, list(job.modes), list(job.windows), list(job.thresholds), split=job.split,
            periods_per_year=job.periods_per_year, leverage=job.leverage, band_width=job.band_width,
            column=job.column, n_jobs=1, progress=False, top=0, fee=job.fee, slippage=job.slippage,
            financing=job.financing, blocks=job.blocks,
        )  # fmt: skip
    except BarsError as exc:
        return InstrumentScan(source.symbol, None, str(exc))
    except ValueError as exc:  # the grid does not fit this instrument's bars
        return InstrumentScan(source.symbol, None, f"{source.symbol}: {exc}")
    chosen = found.selection
    small = None if chosen is None else dataclasses.replace(chosen, logits=[], is_sharpe=[], oos_sharpe=[])
    return InstrumentScan(source.symbol, dataclasses.replace(found, selection=small))


def leg_task(source: Source, bars: pd.DataFrame | None, job: Job, run: Run) -> Leg:
    """One instrument's share of the portfolio of ``run``: its bar PnL over all its bars (and
    buy-and-hold's) at the scan's leverage and costs."""
    loaded = load_source(source, job.load, bars)
    times = bar_times(loaded)
    periods = float(job.periods_per_year) if job.periods_per_year is not None else bars_per_year(times)
    costs = Costs(job.fee, job.slippage, job.financing).native(periods)
    chg = np.ascontiguousarray(loaded["price_chg"], dtype=np.float64)
    pos = positions(run, columns_for(loaded, run.family, run.window, job.band_width, job.column, run.slow))
    pnl, _ = _engine.backtest(pos, chg, job.leverage, **costs)
    hold, _ = _engine.backtest(np.ones(len(chg), dtype=np.int8), chg, job.leverage, enter=True, **costs)
    n = len(loaded)
    split_at = n if job.split >= 1.0 else int(n * job.split)
    start = np.asarray(loaded["start_time"], dtype=np.int64)
    return Leg(source.symbol, start, pnl, hold, pos, None if split_at >= n else int(start[split_at]))


# Where tasks run: in this process, on a process pool (joblib's loky), or on a Dask client. Each takes a
# task function and argument tuples and yields (index, answer) as answers come in.
type Runner = Callable[[Callable[..., Any], list[tuple[Any, ...]]], Iterator[tuple[int, Any]]]


def _indexed(fn: Callable[..., Any], index: int, *args: Any) -> tuple[int, Any]:
    """A task on a pool's or a cluster's worker: its answer with its place.  The worker's native calls
    stay on one thread (the instruments are the parallel work), unless DURAVUZE_THREADS says otherwise."""
    os.environ.setdefault("DURAVUZE_THREADS", "1")
    return index, fn(*args)


def _serial(fn: Callable[..., Any], calls: list[tuple[Any, ...]]) -> Iterator[tuple[int, Any]]:
    for i, args in enumerate(calls):
        yield i, fn(*args)


def _pool(n_jobs: int | None) -> Runner:
    def run(fn: Callable[..., Any], calls: list[tuple[Any, ...]]) -> Iterator[tuple[int, Any]]:
        from joblib import Parallel, delayed

        parallel = Parallel(n_jobs=n_jobs, return_as="generator_unordered")
        yield from parallel(delayed(_indexed)(fn, i, *args) for i, args in enumerate(calls))

    return run


def _dask(client: Any) -> Runner:
    def run(fn: Callable[..., Any], calls: list[tuple[Any, ...]]) -> Iterator[tuple[int, Any]]:
        from dask.base import tokenize
        from distributed import as_completed

        name = getattr(fn, "__name__", "task")
        futures = [
            client.submit(_indexed, fn, i, *args, key=f"duravuze-{name}-{i}-{tokenize(fn.__name__, args)}", pure=True)
            for i, args in enumerate(calls)
        ]
        try:
            for future in as_completed(futures):
                yield future.result()
        finally:
            client.cancel([f for f in futures if not f.done()])

    return run


def _runner(n_jobs: int | None, client: Any) -> Runner:
    if client is not None:
        return _dask(client)
    if n_jobs == 1:
        return _serial
    return _pool(n_jobs)


def _bars_args(sources: Sequence[Source], frames: Mapping[str, pd.DataFrame]) -> list[pd.DataFrame | None]:
    """What each task gets as its in-memory bars: None for an instrument in a file (the task loads it).

    Bars given in memory travel with their task (on Dask, in the task itself rather than scattered
    to one worker, so that a task lost with its worker can run again elsewhere)."""
    return [frames.get(s.symbol) for s in sources]


def _progress_shown(progress: bool | None) -> bool:
    """``progress``, or by default whether stderr is a terminal."""
    if progress is not None:
        return progress
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def scan_universe(
    bars: Mapping[str, pd.DataFrame] | pd.DataFrame | Sequence[str | Source] | None = None,
    job: Job | None = None,
    *,
    symbol_col: str | None = None,
    skip_bad: bool = False,
    n_jobs: int | None = -1,
    client: Any = None,
    progress: bool | None = None,
) -> UniverseResult:
    """Scan ``job``'s grid on every instrument of ``bars``: a mapping of symbol to bars, a long frame
    with ``symbol_col``, paths (files, folders, glob patterns; one long file with ``symbol_col``) or
    :class:`Source` objects.

    Each instrument is loaded and checked in its task; the first bad one
    stops the scan with its :class:`BarsError` (naming the instrument and the
    row), unless ``skip_bad``, which goes on and lists it in
    ``UniverseResult.skipped``.  Tasks run in this process (``n_jobs=1``), on
    joblib's process pool, or on the Dask cluster of ``client``; the result is
    the same.  A tqdm bar counts instruments and runs.
    """
    job = job or Job()
    frames: dict[str, pd.DataFrame] = {}
    if isinstance(bars, (pd.DataFrame, Mapping)):
        frames = frame_sources(bars, symbol_col)
        sources = [Source(symbol) for symbol in frames]
    elif bars is not None and len(bars) > 0 and all(isinstance(b, Source) for b in bars):
        sources = sorted((b for b in bars if isinstance(b, Source)), key=lambda b: b.symbol)
    elif bars is not None:
        sources = universe_sources([b for b in bars if not isinstance(b, Source)], symbol_col)
    else:
        raise TypeError("scan_universe: no bars given")
    runs = job.runs()
    run = _runner(n_jobs, client)
    held = _bars_args(sources, frames)

    from tqdm.auto import tqdm

    bar = tqdm(
        total=len(sources) * len(runs), unit="run", desc=f"0/{len(sources)} instruments",
        disable=not _progress_shown(progress), leave=False,
    )  # fmt: skip
    answers: list[InstrumentScan | None] = [None] * len(sources)
    try:
        done = 0
        for i, answer in run(scan_task, [(s, b, job) for s, b in zip(sources, held)]):
            if answer.error is not None and not skip_bad:
                raise BarsError(answer.error)
            answers[i] = answer
            done += 1
            bar.set_description(f"{done}/{len(sources)} instruments")
            bar.update(len(runs))
    finally:
        bar.close()
    results = {a.symbol: a.result for a in answers if a is not None and a.result is not None}
    skipped = {a.symbol: str(a.error) for a in answers if a is not None and a.error is not None}
    if not results:
        raise BarsError(f"no instrument could be scanned ({len(skipped)} skipped)")
    table = universe_table(results, [r.name for r in runs])
    best = run_of(table.iloc[0])
    kept = [(s, b) for s, b in zip(sources, held) if s.symbol in results]
    sums = PortfolioSums()
    waiting: dict[int, Leg] = {}  # legs that came before their turn; added in symbol order
    for i, leg in run(leg_task, [(s, b, job, best) for s, b in kept]):
        waiting[i] = leg
        while len(sums.positions) in waiting:
            sums.add(waiting.pop(len(sums.positions)))
    return UniverseResult(results, table, sums.portfolio(best), skipped)


def job_of(**settings: Any) -> Job:
    """A :class:`Job` from :func:`~Duravuze.research.scan`'s keyword arguments (unknown ones ignored)."""
    names = {f.name for f in dataclasses.fields(Job)}
    given = {k: v for k, v in settings.items() if k in names and v is not None}
    for key in ("modes", "windows", "thresholds"):
        if key in given:
            given[key] = tuple(given[key])
    return Job(**given)
