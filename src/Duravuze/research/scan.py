"""Scan: every run of a grid of rules, figures in and out of sample, ranked; its result on disk.

A scan's result is a :class:`ScanResult`: the ranked table and the
:class:`ScanSettings` it was made with.  :meth:`ScanResult.save` writes
``scan.csv`` and a ``scan.json`` sidecar; :meth:`ScanResult.load` reads them
back into the same table and settings, so a report from a saved scan is the
report of the scan.
"""

from __future__ import annotations

import json
import math
import os
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import MISSING, asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze import __version__, _engine
from Duravuze.research.backtest import FEE, check_leverage
from Duravuze.research.bars import BarsError, bar_times, bars_per_year, check_periods_per_year
from Duravuze.research.frames import RuleColumns, macd_slow
from Duravuze.research.metrics import FIGURES, figures_of
from Duravuze.research.runs import (
    DEFAULT_MODES,
    DEFAULT_THRESHOLDS,
    DEFAULT_WINDOWS,
    Run,
    columns_for,
    grid,
    parse_modes,
    positions,
    rule_arguments,
    run_of,
)

__all__ = ["PARALLEL_BREAK_EVEN", "ScanPlan", "ScanResult", "ScanSettings", "auto_jobs", "plan_scan", "scan"]

MACD_SIGNAL = 9
_NOT_INDICATORS = frozenset(("start_time", "datetime", "close", "price_chg"))


PARALLEL_BREAK_EVEN = 750
"""Runs below which a scan is faster in one process than on a process pool (measured: a pool costs
about 1 s to start and 17 to 122 ms per parallel call, a run about 1 ms on 87,600 bars)."""


def auto_jobs(runs: int) -> int:
    """The worker count that is never slower than one process: 1 below :data:`PARALLEL_BREAK_EVEN`
    runs, on one core, or when the other cores are busy (load average); else -1 (every core)."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    busy = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
    if runs < PARALLEL_BREAK_EVEN or cores < 2 or busy >= cores - 1:
        return 1
    return -1


@dataclass(frozen=True)
class ScanPlan:
    """A scan's checked arguments: the ``(family, mode)`` pairs, windows, thresholds and the first
    out-of-sample bar."""

    pairs: list[tuple[str, str]]
    windows: list[int]
    thresholds: list[float]
    split_at: int

    @property
    def modes(self) -> list[str]:
        """The modes by name as :func:`~Duravuze.research.parse_modes` reads them back."""
        return [mode if family != "band" else f"band:{mode}" for family, mode in self.pairs]


def plan_scan(
    bars: pd.DataFrame,
    modes: Iterable[str] = DEFAULT_MODES,
    windows: Sequence[int] = DEFAULT_WINDOWS,
    thresholds: Sequence[float] = DEFAULT_THRESHOLDS,
    split: float = 0.7,
    column: str | None = None,
    leverage: float = 1.0,
    periods_per_year: float | None = None,
) -> ScanPlan:
    """Check a scan's arguments before any work (what :func:`scan` checks first); ``ValueError`` if unusable.

    Modes (:func:`~Duravuze.research.parse_modes`), then windows (whole numbers,
    at least 2 and shorter than the in-sample part; for MACD the slow window
    too), thresholds (finite), ``split`` in (0, 1], the indicator column (a
    numeric column of the bars other than their time and prices), leverage
    and bars per year (finite and positive).
    """
    pairs = parse_modes(modes)
    checked_windows = [_check_window(w) for w in windows]
    if not checked_windows:
        raise ValueError("no windows given")
    checked_thresholds = [_check_threshold(t) for t in thresholds]
    if any(f == "threshold" for f, _ in pairs) and not checked_thresholds:
        raise ValueError("no thresholds given")
    if not (isinstance(split, (int, float)) and 0.0 < float(split) <= 1.0):
        raise ValueError(f"split must be in (0, 1], got {split!r}")
    n = len(bars)
    split_at = n if float(split) >= 1.0 else int(n * float(split))
    longest = max(checked_windows)
    if split_at < 2 or longest >= split_at:
        raise ValueError(
            f"window {longest} is not shorter than the {split_at} in-sample bars (of {n}); use shorter windows or more data"
        )
    if any(f == "macd" for f, _ in pairs) and macd_slow(longest) >= split_at:
        raise ValueError(
            f"MACD slow window {macd_slow(longest)} (of window {longest}) is not shorter than the "
            f"{split_at} in-sample bars (of {n}); use shorter windows or more data"
        )
    if column is not None:
        if column not in bars.columns:
            raise ValueError(f"no column {column!r} in the bars")
        if column in _NOT_INDICATORS or not pd.api.types.is_numeric_dtype(bars[column].dtype):
            raise ValueError(
                f"indicator column {column!r} is the bars' time or price (or not numeric); name a column that "
                f"holds an indicator, or leave it out for the z-score of the log close"
            )
    check_leverage(leverage)
    check_periods_per_year(periods_per_year)
    return ScanPlan(pairs, checked_windows, checked_thresholds, split_at)


def _check_window(w: object) -> int:
    try:
        value: int = int(w)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        raise ValueError(f"window {w!r} is not a whole number") from None
    if value != w or value < 2:
        raise ValueError(f"window {w!r} must be a whole number of at least 2 bars")
    return value


def _check_threshold(t: object) -> float:
    try:
        value = float(t)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError(f"threshold {t!r} is not a number") from None
    if not math.isfinite(value):
        raise ValueError(f"threshold {t!r} is not finite")
    return value


@dataclass(frozen=True)
class ScanSettings:
    """What a scan was made with and on: enough to read its table and redraw its report."""

    source: str
    bars: int
    start: str
    end: str
    modes: list[str]
    windows: list[int]
    thresholds: list[float]
    split: float
    split_at: int
    oos_start: str | None
    periods_per_year: float
    periods_given: bool
    leverage: float
    fee: float
    band_width: float
    macd_signal: int
    column: str | None
    version: str
    versions: dict[str, str] = field(default_factory=dict)
    command: str | None = None
    seconds: float | None = None

    def to_json(self) -> str:
        """The settings as a JSON object (the ``scan.json`` sidecar)."""
        return json.dumps(asdict(self), indent=2) + "\n"

    @classmethod
    def from_json(cls, text: str) -> ScanSettings:
        """Settings from :meth:`to_json`'s text (unknown keys are ignored; a missing one that has no
        default is an error)."""
        data = json.loads(text)
        if not isinstance(data, dict):
            raise ValueError("scan settings must be a JSON object")
        fields = cls.__dataclass_fields__
        required = [n for n, f in fields.items() if f.default is MISSING and f.default_factory is MISSING]
        missing = [name for name in required if name not in data]
        if missing:
            raise ValueError(f"scan settings lack {', '.join(missing)}")
        return cls(**{name: data[name] for name in fields if name in data})


def _versions() -> dict[str, str]:
    import platform

    import matplotlib

    return {
        "Duravuze": __version__,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "pandas": pd.__version__,
        "matplotlib": matplotlib.__version__,
    }


@dataclass(frozen=True)
class ScanResult:
    """A scan: ``table`` (one row per run, ranked), ``settings``, and ``positions`` of the top runs
    by name (int8 over all the bars; kept in memory only, recomputed where absent)."""

    table: pd.DataFrame
    settings: ScanSettings
    positions: Mapping[str, npt.NDArray[np.int8]] = field(default_factory=dict)

    def top(self, k: int) -> list[Run]:
        """The first ``k`` runs of the table."""
        return [run_of(row) for row in self.table.head(k).to_dict("records")]

    def save(self, folder: str | os.PathLike[str]) -> tuple[Path, Path]:
        """Write ``scan.csv`` and ``scan.json`` into ``folder``; returns both paths."""
        out = Path(folder)
        table_path, settings_path = out / "scan.csv", out / "scan.json"
        self.table.to_csv(table_path, index=False)
        settings_path.write_text(self.settings.to_json(), encoding="utf-8")
        return table_path, settings_path

    @classmethod
    def load(cls, folder: str | os.PathLike[str]) -> ScanResult:
        """Read a saved scan (``scan.csv`` and its ``scan.json``) from ``folder``."""
        where = Path(folder)
        table_path, settings_path = where / "scan.csv", where / "scan.json"
        for path in (table_path, settings_path):
            if not path.is_file():
                raise BarsError(f"{path}: no such file (a saved scan has scan.csv and scan.json)")
        try:
            settings = ScanSettings.from_json(settings_path.read_text(encoding="utf-8"))
        except (ValueError, TypeError) as exc:
            raise BarsError(f"{settings_path}: not a scan's settings ({exc})") from None
        table = pd.read_csv(table_path)
        return cls(table, settings)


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


def _run_figures(run: Run, columns: RuleColumns, chg: np.ndarray, leverage: float, split_at: int) -> Any:
    """Positions and figures of one run in one native call (the positions never reach Python)."""
    table, mode, data, avg, upper, lower, threshold, window = rule_arguments(run, columns)
    return _engine.run_figures(table, mode, data, avg, upper, lower, threshold, window, chg, leverage, split_at)


def _scan_task(
    core: pd.DataFrame, task: _Task, split_at: int, leverage: float, band_width: float, column: str | None
) -> list[Any]:
    """Runs of one family and window: the columns are built once for all of them."""
    chg = np.ascontiguousarray(core["price_chg"].to_numpy(dtype=np.float64))
    columns = columns_for(core, task.family, task.window, band_width, column)
    return [_run_figures(run, columns, chg, leverage, split_at) for run in task.runs]


def _progress_wanted(progress: bool | None) -> bool:
    if progress is not None:
        return progress
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def _run_tasks(
    core: pd.DataFrame,
    tasks: list[_Task],
    args: tuple[int, float, float, str | None],
    n_jobs: int | None,
    backend: str | None,
    progress: bool | None,
    total: int,
) -> list[list[tuple[Any, Any]]]:
    from tqdm.auto import tqdm

    bar = tqdm(total=total, unit="run", desc="scan", disable=not _progress_wanted(progress), leave=False)
    try:
        if n_jobs == 1 and backend is None:
            out = []
            for task in tasks:
                out.append(_scan_task(core, task, *args))
                bar.update(len(task.runs))
            return out
        from joblib import Parallel, delayed

        parallel = Parallel(n_jobs=n_jobs, backend=backend, return_as="generator")
        gen: Iterator[list[tuple[Any, Any]]] = parallel(delayed(_scan_task)(core, task, *args) for task in tasks)
        out = []
        for task, result in zip(tasks, gen):
            out.append(result)
            bar.update(len(task.runs))
        return out
    finally:
        bar.close()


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
) -> ScanResult:
    """Every run of a grid, figures in and out of sample, ranked by in-sample Sharpe ratio.

    The grid: each threshold mode x ``windows`` x ``thresholds``; each band
    mode (``band:NAME``) x ``windows`` (bands of ``band_frame`` with
    ``band_width``); ``macd`` x ``windows`` as fast windows, paired with the
    slow window ``macd_slow`` (signal 9).  The indicator of a window is
    ``indicator`` (a z-score of the log close over the window, or
    ``bars[column]``).  Arguments are checked first (:func:`plan_scan`).

    The first ``split`` share of the bars is in sample, the rest out of
    sample (``split=1.0``: no out-of-sample part, its columns are NaN).
    Positions are computed on the whole series (the rules only look back);
    each part is then backtested on its own as ``process_file`` would over
    that window.  Figures are those of ``stats`` (``oos_`` in front for
    out of sample), with ``bars_per_year`` inferred unless
    ``periods_per_year`` is given.

    Runs go through ``joblib.Parallel``: ``n_jobs=-1`` uses every core with
    joblib's active backend (loky processes unless a
    ``joblib.parallel_config`` says otherwise, e.g. ``backend="dask"``);
    ``n_jobs=1`` is a plain loop here.  The result does not depend on the
    backend.  A tqdm progress bar is shown when stderr is a terminal (or
    ``progress=True``); ``progress=False`` silences it.

    Returns a :class:`ScanResult`: its ``table`` has one row per run,
    ``rank``, ``family``, ``mode``, ``window``, ``slow_window``,
    ``threshold``, the figures, the ``oos_`` figures and ``name``, ranked by
    ``sharpe`` (ties keep grid order); its ``positions`` hold the int8
    positions of the first ``top`` runs.
    """
    plan = plan_scan(bars, modes, windows, thresholds, split, column, leverage, periods_per_year)
    split_at = plan.split_at
    times = bar_times(bars)
    periods = float(periods_per_year) if periods_per_year is not None else bars_per_year(times)

    runs = grid(plan.pairs, plan.windows, plan.thresholds)
    core = bars[["close", "price_chg"] + ([column] if column else [])].copy()
    tasks = _tasks(runs, max(1, min(len(plan.thresholds) * 12, 96)))
    results = _run_tasks(
        core, tasks, (split_at, float(leverage), float(band_width), column), n_jobs, backend, progress, len(runs)
    )

    order = {id(run): i for i, run in enumerate(runs)}
    rows: list[dict[str, Any]] = []
    is_times, oos_times = times[:split_at], times[split_at:]
    for task, task_results in zip(tasks, results):
        for run, (is_raw, oos_raw) in zip(task.runs, task_results):  # RunFigures: in and out of sample
            row: dict[str, Any] = {
                "family": run.family,
                "mode": run.mode,
                "window": run.window,
                "slow_window": run.slow if run.family == "macd" else np.nan,
                "threshold": run.threshold,
            }
            row.update(figures_of(is_raw, periods, is_times))
            if oos_raw is not None:
                row.update({f"oos_{k}": v for k, v in figures_of(oos_raw, periods, oos_times).items()})
            else:
                row.update({f"oos_{k}": np.nan for k in FIGURES})
            row["name"] = run.name
            row["_grid"] = order[id(run)]
            rows.append(row)
    table = pd.DataFrame(rows)
    for col in ("recovery_days", "oos_recovery_days"):
        table[col] = table[col].astype("float64")  # never recovered: NaN
    table = table.sort_values(["sharpe", "_grid"], ascending=[False, True], kind="mergesort").drop(columns="_grid")
    table = table.reset_index(drop=True)
    table.insert(0, "rank", np.arange(1, len(table) + 1))

    n = len(bars)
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
        fee=FEE,
        band_width=float(band_width),
        macd_signal=MACD_SIGNAL,
        column=column,
        version=__version__,
        versions=_versions(),
    )
    result = ScanResult(table, settings)
    kept = {
        run.name: positions(run, columns_for(bars, run.family, run.window, band_width, column, run.slow))
        for run in result.top(max(0, top))
    }
    return ScanResult(table, settings, kept)
