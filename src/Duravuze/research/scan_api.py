"""``research.scan``: a scan of one instrument, or of many.

One frame of bars goes to :func:`Duravuze.research.scan.scan` and gives its
:class:`~Duravuze.research.scan_result.ScanResult`; a mapping of symbol to
bars, or a long frame with ``symbol_col``, goes to
:func:`~Duravuze.research.universe_scan.scan_universe` and gives a
:class:`~Duravuze.research.universe_result.UniverseResult`.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, overload

import pandas as pd

from Duravuze.research.backtest import FEE
from Duravuze.research.runs import DEFAULT_MODES, DEFAULT_THRESHOLDS, DEFAULT_WINDOWS
from Duravuze.research.scan import scan as scan_one
from Duravuze.research.scan_result import ScanResult
from Duravuze.research.universe_result import UniverseResult
from Duravuze.research.universe_scan import job_of, scan_universe

__all__ = ["scan"]


@overload
def scan(
    bars: pd.DataFrame,
    modes: Iterable[str] = ...,
    windows: Sequence[int] = ...,
    thresholds: Sequence[float] = ...,
    split: float = ...,
    periods_per_year: float | None = ...,
    leverage: float = ...,
    band_width: float = ...,
    column: str | None = ...,
    n_jobs: int | None = ...,
    backend: str | None = ...,
    progress: bool | None = ...,
    top: int = ...,
    fee: float = ...,
    slippage: float = ...,
    financing: float = ...,
    blocks: int = ...,
    symbol_col: None = ...,
    skip_bad: bool = ...,
    client: Any = ...,
) -> ScanResult: ...
@overload
def scan(
    bars: Mapping[str, pd.DataFrame],
    modes: Iterable[str] = ...,
    windows: Sequence[int] = ...,
    thresholds: Sequence[float] = ...,
    split: float = ...,
    periods_per_year: float | None = ...,
    leverage: float = ...,
    band_width: float = ...,
    column: str | None = ...,
    n_jobs: int | None = ...,
    backend: str | None = ...,
    progress: bool | None = ...,
    top: int = ...,
    fee: float = ...,
    slippage: float = ...,
    financing: float = ...,
    blocks: int = ...,
    symbol_col: str | None = ...,
    skip_bad: bool = ...,
    client: Any = ...,
) -> UniverseResult: ...
@overload
def scan(
    bars: pd.DataFrame,
    modes: Iterable[str] = ...,
    windows: Sequence[int] = ...,
    thresholds: Sequence[float] = ...,
    split: float = ...,
    periods_per_year: float | None = ...,
    leverage: float = ...,
    band_width: float = ...,
    column: str | None = ...,
    n_jobs: int | None = ...,
    backend: str | None = ...,
    progress: bool | None = ...,
    top: int = ...,
    fee: float = ...,
    slippage: float = ...,
    financing: float = ...,
    blocks: int = ...,
    *,
    symbol_col: str,
    skip_bad: bool = ...,
    client: Any = ...,
) -> UniverseResult: ...


def scan(
    bars: pd.DataFrame | Mapping[str, pd.DataFrame],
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
    symbol_col: str | None = None,
    skip_bad: bool = False,
    client: Any = None,
) -> ScanResult | UniverseResult:
    """Every run of a grid on one instrument's bars, or on each of many instruments.

    One frame: :func:`Duravuze.research.scan.scan` with the same arguments
    (its ``ScanResult``); with ``client`` (a ``distributed.Client``) its runs
    go to that cluster through joblib's Dask backend.

    Many instruments: ``bars`` a mapping of symbol to bars, or a long frame
    with the column ``symbol_col`` naming each row's instrument.  Each
    instrument is checked as :func:`~Duravuze.research.load_bars` checks it
    and scanned on its own with the same grid and settings
    (:func:`~Duravuze.research.universe_scan.scan_universe`: one task per
    instrument, in this process with ``n_jobs=1``, on the process pool, or on
    the Dask cluster of ``client``; the result is the same), and a
    :class:`~Duravuze.research.universe_result.UniverseResult` is returned:
    each instrument's ``ScanResult`` (without positions), the universe table
    and the equal-weight portfolio of its best run.  A bad instrument stops
    the scan with a :class:`~Duravuze.research.BarsError` naming it and the
    row, unless ``skip_bad``.  ``top`` and ``backend`` apply to one frame.
    """
    if isinstance(bars, Mapping) or symbol_col is not None:
        job = job_of(
            modes=modes, windows=windows, thresholds=thresholds, split=split, periods_per_year=periods_per_year,
            leverage=leverage, band_width=band_width, column=column, fee=fee, slippage=slippage,
            financing=financing, blocks=blocks,
        )  # fmt: skip
        return scan_universe(
            bars, job, symbol_col=symbol_col, skip_bad=skip_bad, n_jobs=n_jobs, client=client, progress=progress
        )
    if client is not None:
        import joblib

        with joblib.parallel_config(backend="dask", client=client):
            return scan_one(
                bars, modes, windows, thresholds, split, periods_per_year, leverage, band_width, column, n_jobs=-1,
                progress=progress, top=top, fee=fee, slippage=slippage, financing=financing, blocks=blocks,
            )  # fmt: skip
    return scan_one(
        bars, modes, windows, thresholds, split, periods_per_year, leverage, band_width, column, n_jobs, backend,
        progress, top, fee, slippage, financing, blocks,
    )  # fmt: skip
