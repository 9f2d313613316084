"""Scan: every run of a grid of rules, figures in and out of sample, ranked by in-sample Sharpe ratio.

The runs of one family and window cross into the native kernel together
(``_engine.scan_figures``): their columns are built once, their positions
are decided from the rule tables (the thresholds of one rule together, as
lanes of one pass), and the figures of both parts with their costs and the
in-sample PnL's per-block sums are accumulated four runs at a time in one
pass over the bars.  The result
(:class:`~Duravuze.research.scan_result.ScanResult`) carries buy-and-hold over
both parts and the measures of selection: each run's probabilistic and
deflated Sharpe ratios, and the scan's probability of backtest overfitting.
"""

from __future__ import annotations

import math
import platform
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze import __version__, _engine
from Duravuze.research.backtest import FEE, Costs, NativeCosts
from Duravuze.research.bars import bar_times, bars_per_year
from Duravuze.research.metrics import FIGURES, benchmark_figures, figures_of
from Duravuze.research.plan import MACD_SIGNAL, plan_scan, usable_cores
from Duravuze.research.runs import (
    DEFAULT_MODES,
    DEFAULT_THRESHOLDS,
    DEFAULT_WINDOWS,
    Run,
    columns_for,
    grid,
    positions,
    rule_arguments,
)
from Duravuze.research.scan_result import ScanResult, ScanSettings, Selection
from Duravuze.research.selection import BlockStats, deflated_sharpe_ratio, pbo_of_blocks

__all__ = ["scan"]


@dataclass
class _Task:
    family: str
    window: int
    runs: list[Run]


def _tasks(runs: Sequence[Run], chunk: int) -> list[_Task]:
    groups: dict[tuple[str, int], list[Run]] = {}
    for run in runs:
        groups.setdefault((run.family, run.window), []).append(run)
    return [
        _Task(family, window, members[k : k + chunk])
        for (family, window), members in groups.items()
        for k in range(0, len(members), chunk)
    ]


@dataclass(frozen=True)
class _Part:
    """What every task of a scan shares: the split, leverage, costs and block edges, and what the
    table's rows read (bars per year, the parts' time stamps)."""

    split_at: int
    leverage: float
    costs: NativeCosts
    edges: npt.NDArray[np.int64] | None
    band_width: float
    column: str | None
    periods: float
    is_times: pd.DatetimeIndex
    oos_times: pd.DatetimeIndex


@dataclass(frozen=True)
class _TaskAnswer:
    """A task's runs in its order: the kernel's figures (with the per-block sums the selection
    reads) and the table's rows."""

    figures: list[_engine.RunFigures]
    rows: list[dict[str, Any]]


def _row(run: Run, found: _engine.RunFigures, part: _Part) -> dict[str, Any]:
    row: dict[str, Any] = {
        "family": run.family,
        "mode": run.mode,
        "window": run.window,
        "slow_window": run.slow if run.family == "macd" else np.nan,
        "threshold": run.threshold,
    }
    row.update(figures_of(found.in_sample, part.periods, part.is_times))
    if found.out_of_sample is not None:
        row.update({f"oos_{k}": v for k, v in figures_of(found.out_of_sample, part.periods, part.oos_times).items()})
    else:
        row.update({f"oos_{k}": np.nan for k in FIGURES})
    row["name"] = run.name
    return row


def _scan_task(core: pd.DataFrame, task: _Task, part: _Part) -> _TaskAnswer:
    """Runs of one family and window: the columns are built once for all of them, and one native
    call decides their positions and computes the figures of all of them, four runs to a pass over
    the bars (the positions never reach Python).  The rows are made here too, so that on threads one
    task's rows are made while another's native pass runs."""
    chg = np.ascontiguousarray(core["price_chg"].to_numpy(dtype=np.float64))
    columns = columns_for(core, task.family, task.window, part.band_width, part.column)
    figures = _engine.scan_figures(
        [rule_arguments(run, columns) for run in task.runs], chg, part.leverage, part.split_at,
        blocks=part.edges, **part.costs,
    )  # fmt: skip
    return _TaskAnswer(figures, [_row(run, found, part) for run, found in zip(task.runs, figures)])


def _progress_wanted(progress: bool | None) -> bool:
    if progress is not None:
        return progress
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def _threads_wanted(n_jobs: int | None, backend: str | None) -> int:
    """Threads of this process to run the tasks on, or 0 for joblib: the native pass gives up the
    interpreter lock, so threads share the cores without a process pool's start and copies, unless
    a backend is named here or by a ``joblib.parallel_config`` (such as dask)."""
    if backend is not None or n_jobs == 1:
        return 0
    from joblib.parallel import get_active_backend

    if type(get_active_backend()[0]).__name__ != "LokyBackend":
        return 0
    if n_jobs is None or n_jobs < 0:
        return max(1, usable_cores() + 1 + (n_jobs if n_jobs is not None else -1))
    return n_jobs


def _run_tasks(
    core: pd.DataFrame,
    tasks: list[_Task],
    part: _Part,
    n_jobs: int | None,
    backend: str | None,
    progress: bool | None,
    total: int,
) -> list[_TaskAnswer]:
    from tqdm.auto import tqdm

    bar = tqdm(total=total, unit="run", desc="scan", disable=not _progress_wanted(progress), leave=False)
    try:
        out = []
        if n_jobs == 1 and backend is None:
            for task in tasks:
                out.append(_scan_task(core, task, part))
                bar.update(len(task.runs))
            return out
        threads = _threads_wanted(n_jobs, backend)
        if threads:
            from concurrent.futures import ThreadPoolExecutor

            # Not joblib's threads: an interrupt cancels the tasks not yet started and waits for the
            # running ones (a task is one family and window), so none is left running at exit.
            pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="duravuze-scan")
            try:
                futures = [pool.submit(_scan_task, core, task, part) for task in tasks]
                for task, future in zip(tasks, futures):
                    out.append(future.result())
                    bar.update(len(task.runs))
            finally:
                pool.shutdown(wait=True, cancel_futures=True)
            return out
        from joblib import Parallel, delayed

        parallel = Parallel(n_jobs=n_jobs, backend=backend, return_as="generator")
        gen: Iterator[_TaskAnswer] = parallel(delayed(_scan_task)(core, task, part) for task in tasks)
        for task, result in zip(tasks, gen):
            out.append(result)
            bar.update(len(task.runs))
        return out
    finally:
        bar.close()


def _versions() -> dict[str, str]:
    import matplotlib

    return {
        "Duravuze": __version__,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "pandas": pd.__version__,
        "matplotlib": matplotlib.__version__,
    }


def _selection(table: pd.DataFrame, results: dict[int, Any], order: list[int], counts: np.ndarray | None) -> Selection:
    """DSR for every run of ``table`` (in place) and the scan's selection measures."""
    per_bar = (table["sharpe"] / np.sqrt(table.attrs.pop("_periods"))).to_numpy(dtype=np.float64)
    finite = per_bar[np.isfinite(per_bar)]
    trials = len(table)
    variance = float(np.var(finite, ddof=1)) if len(finite) > 1 else math.nan
    n_obs = int(table.attrs.pop("_bars"))
    mean_corr, effective, chosen = math.nan, math.nan, None
    if counts is not None:
        sums = np.stack([results[g].block_sums for g in order], axis=1)
        squares = np.stack([results[g].block_squares for g in order], axis=1)
        centred = sums - sums.mean(axis=0)
        norm = np.linalg.norm(centred, axis=0)
        z = centred[:, norm > 0] / norm[norm > 0]
        if z.shape[1] > 1:  # mean pairwise correlation of the runs' per-block PnL, in O(runs x blocks)
            k = z.shape[1]
            mean_corr = float((np.sum(z.sum(axis=1) ** 2) - k) / (k * (k - 1)))
            effective = mean_corr + (1.0 - mean_corr) * trials
        chosen = pbo_of_blocks(BlockStats(sums, squares, counts))
    dsr = [
        deflated_sharpe_ratio(sr, n_obs, trials, variance, skew, kurt)
        if math.isfinite(sr) and math.isfinite(variance)
        else math.nan
        for sr, skew, kurt in zip(per_bar, table["skew"], table["kurtosis"])
    ]
    table.insert(list(table.columns).index("psr") + 1, "dsr", dsr)
    return Selection(
        trials=trials,
        trials_sharpe_variance=variance,
        effective_trials=effective,
        mean_correlation=mean_corr,
        pbo=math.nan if chosen is None else chosen.pbo,
        logits=[] if chosen is None else chosen.logits.tolist(),
        is_sharpe=[] if chosen is None else chosen.is_sharpe.tolist(),
        oos_sharpe=[] if chosen is None else chosen.oos_sharpe.tolist(),
    )


def scan(
    bars: pd.DataFrame,
    modes: Iterable[str] = DEFAULT_MODES,
    windows: Sequence[int] = DEFAULT_WINDOWS,
    thresholds: Sequence[float] = DEFAULT_THRESHOLDS,
    split: float = 0.7,
    periods_per_year: float | None = None,
    leverage: float = 1.0,
    band_width: float = 1.5,
    column: str | None = None,
    n_jobs: int | None = -1,
    backend: str | None = None,
    progress: bool | None = None,
    top: int = 5,
    fee: float = FEE,
    slippage: float = 0.0,
    financing: float = 0.0,
    blocks: int = 16,
) -> ScanResult:
    """Every run of a grid, figures in and out of sample, ranked by in-sample Sharpe ratio.

    The grid: each threshold mode x ``windows`` x ``thresholds``; each band
    mode (``band:NAME``) x ``windows`` (bands of ``band_frame`` with
    ``band_width``); ``macd`` x ``windows`` as fast windows, paired with the
    slow window ``macd_slow`` (signal 9).  The indicator of a window is
    ``indicator`` (a z-score of the log close over the window, or
    ``bars[column]``).  Arguments are checked first (``plan_scan``).

    The first ``split`` share of the bars is in sample, the rest out of
    sample (``split=1.0``: no out-of-sample part, its columns are NaN).
    Positions are computed on the whole series (the rules only look back);
    each part is then backtested on its own as ``process_file`` would over
    that window, at ``leverage`` with the costs ``fee``, ``slippage`` and
    ``financing`` (as ``stats`` takes them).  Figures are those of ``stats``
    (``oos_`` in front for out of sample), with ``bars_per_year`` inferred
    unless ``periods_per_year`` is given; ``dsr`` is each run's deflated
    Sharpe ratio against the best of the scan's runs without skill (N = the
    runs, V = the variance of their in-sample per-bar Sharpe ratios).  The
    probability of backtest overfitting cuts the in-sample part into
    ``blocks`` blocks (none where it has fewer than two bars a block).

    Runs are shared out by family and window: ``n_jobs=-1`` uses every core
    through threads of this process (the native pass gives up the interpreter
    lock), ``n_jobs=k`` k threads, ``n_jobs=1`` is a plain loop here; a
    ``backend`` named here or by a ``joblib.parallel_config`` (e.g.
    ``backend="loky"`` or ``"dask"``) sends them through ``joblib.Parallel``
    instead.  The result does not depend on the
    backend.  A tqdm progress bar is shown when stderr is a terminal (or
    ``progress=True``); ``progress=False`` silences it.

    Returns a :class:`ScanResult`: its ``table`` has one row per run,
    ``rank``, ``family``, ``mode``, ``window``, ``slow_window``,
    ``threshold``, the figures, ``dsr``, the ``oos_`` figures and ``name``,
    ranked by ``sharpe`` (ties keep grid order, runs without a Sharpe ratio
    last); its ``positions`` hold the int8 positions of the first ``top``
    runs; ``benchmark`` and ``selection`` as described there.
    """
    plan = plan_scan(
        bars, modes, windows, thresholds, split, column, leverage, periods_per_year, fee, slippage, financing
    )
    split_at, n = plan.split_at, len(bars)
    times = bar_times(bars)
    periods = float(periods_per_year) if periods_per_year is not None else bars_per_year(times)
    costs = Costs(fee, slippage, financing)
    counts: np.ndarray | None = None
    edges = None
    if isinstance(blocks, int) and blocks >= 2 and blocks % 2 == 0 and split_at >= 2 * blocks:
        counts = np.array([len(p) for p in np.array_split(np.arange(split_at), blocks)], dtype=np.float64)
        edges = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    is_times, oos_times = times[:split_at], times[split_at:]
    part = _Part(
        split_at, float(leverage), costs.native(periods), edges, float(band_width), column, periods, is_times, oos_times
    )

    runs = grid(plan.pairs, plan.windows, plan.thresholds)
    # The columns the tasks read, shared rather than copied (joblib's processes map large arrays).
    core = pd.DataFrame(
        {c: np.asarray(bars[c]) for c in ["close", "price_chg"] + ([column] if column else [])}, copy=False
    )
    tasks = _tasks(runs, max(1, min(len(plan.thresholds) * 12, 96)))
    results = _run_tasks(core, tasks, part, n_jobs, backend, progress, len(runs))

    order = {id(run): i for i, run in enumerate(runs)}
    by_grid: dict[int, Any] = {}
    rows: list[dict[str, Any]] = []
    for task, answer in zip(tasks, results):
        for run, found, row in zip(task.runs, answer.figures, answer.rows):
            row["_grid"] = order[id(run)]
            by_grid[row["_grid"]] = found
            rows.append(row)
    table = pd.DataFrame(rows)
    table = table.sort_values(["sharpe", "_grid"], ascending=[False, True], kind="mergesort", na_position="last")
    ranked = table.pop("_grid").tolist()
    table = table.reset_index(drop=True)
    table.insert(0, "rank", np.arange(1, len(table) + 1))
    table.attrs.update(_periods=periods, _bars=split_at)
    selection = _selection(table, by_grid, ranked, counts)

    chg = np.asarray(bars["price_chg"], dtype=np.float64)
    benchmark = benchmark_figures(chg, float(leverage), costs, periods, 0, split_at, is_times)
    if split_at < n:
        oos = benchmark_figures(chg, float(leverage), costs, periods, split_at, n, oos_times)
        benchmark |= {f"oos_{k}": v for k, v in oos.items()}
    settings = ScanSettings(
        source=str(bars.attrs.get("source", "DataFrame")),
        bars=n,
        start=str(times[0]),
        end=str(times[-1]),
        modes=plan.modes,
        windows=plan.windows,
        thresholds=plan.thresholds,
        split=float(split),
        split_at=split_at,
        oos_start=str(times[split_at]) if split_at < n else None,
        periods_per_year=periods,
        periods_given=periods_per_year is not None,
        leverage=float(leverage),
        fee=float(fee),
        slippage=float(slippage),
        financing=float(financing),
        blocks=int(blocks),
        band_width=float(band_width),
        macd_signal=MACD_SIGNAL,
        column=column,
        version=__version__,
        versions=_versions(),
    )
    result = ScanResult(table, settings, benchmark, selection)
    return ScanResult(table, settings, benchmark, selection, _top_positions(bars, result.top(max(0, top)), part))


def _top_positions(bars: pd.DataFrame, top: list[Run], part: _Part) -> dict[str, npt.NDArray[np.int8]]:
    """The int8 positions of the top runs, the columns of each family and window built once."""
    _engine.release_scratch()  # the figures' scratch space (three float64 arrays of the bars) is done with
    kept: dict[str, npt.NDArray[np.int8]] = {}
    for task in _tasks(top, len(top) or 1):
        columns = columns_for(bars, task.family, task.window, part.band_width, part.column, task.runs[0].slow)
        for run in task.runs:
            kept[run.name] = positions(run, columns)
        del columns
    return {run.name: kept[run.name] for run in top}
