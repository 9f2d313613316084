"""The research workflow: your own bars in, a ranked scan of every rule and one offline HTML report out.

::

    from Duravuze import research

    bars = research.load_bars("eurusd_1h.csv")           # or a Parquet file, or a DataFrame
    result = research.scan(bars, modes=["mr_0", "band:mr_sma", "macd"], windows=[24, 48, 96],
                           thresholds=[1.0, 1.5, 2.0], split=0.7)
    result.table.head()                                   # ranked runs; result.settings: how it was made
    research.report(result, bars, "out/report.html")

The modules, each usable on its own, importing only those above them:

* :mod:`~Duravuze.research.bars`: :func:`load_bars` reads and checks bars,
  :func:`sample_bars` makes seeded synthetic hourly bars, :func:`bars_per_year`;
* :mod:`~Duravuze.research.frames`: the columns each rule family of
  :mod:`Duravuze.signalbook` reads (:func:`threshold_frame`, :func:`band_frame`,
  :func:`macd_frame`, and as arrays for the scan);
* :mod:`~Duravuze.research.runs`: the modes, :class:`Run` and its positions;
* :mod:`~Duravuze.research.backtest`: :func:`backtest` in the native kernel with
  exactly the bookkeeping of ``diagram.process_file``, and strategy result files;
* :mod:`~Duravuze.research.metrics`: :func:`stats`, every figure defined once;
* :mod:`~Duravuze.research.trades`: :func:`trades`, a run's holding periods;
* :mod:`~Duravuze.research.selection`: how much of the best run is selection:
  :func:`deflated_sharpe_ratio`, :func:`pbo`;
* :mod:`~Duravuze.research.plan`: :func:`plan_scan`, a scan's arguments checked;
* :mod:`~Duravuze.research.scan`: :func:`scan` of a grid of runs in and out of
  sample; :mod:`~Duravuze.research.scan_result`: its :class:`ScanResult`
  (table, settings, benchmark and selection, saved as ``scan.csv`` and
  ``scan.json``);
* many instruments: :mod:`~Duravuze.research.universe` (where each one's
  bars are, :func:`sample_universe`), :mod:`~Duravuze.research.universe_scan`
  (a task per instrument, in one process, on the process pool or on Dask) and
  :mod:`~Duravuze.research.universe_result` (:class:`UniverseResult`: the
  universe table and the equal-weight portfolio); :func:`scan`
  (:mod:`~Duravuze.research.scan_api`) of a mapping or a long frame returns
  one;
* :mod:`~Duravuze.research.walk_forward`: :func:`walk_forward`, selection
  re-made on each training window and traded on the next;
* :mod:`~Duravuze.research.report`: :func:`report` and :func:`report_from_files`,
  one self-contained HTML page;
* :mod:`~Duravuze.research.cli`: the ``duravuze`` command.
"""

from Duravuze.research.backtest import (
    FEE,
    Costs,
    backtest,
    read_result_file,
    result_frame,
    write_result_file,
)
from Duravuze.research.bars import BarsError, bars_per_year, load_bars, sample_bars
from Duravuze.research.frames import band_frame, indicator, macd_frame, macd_slow, threshold_frame
from Duravuze.research.metrics import FIGURES, stats
from Duravuze.research.plan import ScanPlan, plan_scan
from Duravuze.research.report import report, report_from_files
from Duravuze.research.runs import (
    BAND_MODES,
    DEFAULT_MODES,
    DEFAULT_THRESHOLDS,
    DEFAULT_WINDOWS,
    THRESHOLD_MODES,
    Run,
    parse_modes,
    run_of,
    run_positions,
)
from Duravuze.research.scan_api import scan
from Duravuze.research.scan_result import ScanResult, ScanSettings, Selection
from Duravuze.research.selection import (
    PBOResult,
    deflated_sharpe_ratio,
    expected_max_sharpe,
    pbo,
    probabilistic_sharpe_ratio,
)
from Duravuze.research.trades import trades
from Duravuze.research.universe import sample_universe
from Duravuze.research.universe_result import UniverseResult
from Duravuze.research.walk_forward import WalkForwardResult, walk_forward

__all__ = [
    "BAND_MODES",
    "DEFAULT_MODES",
    "DEFAULT_THRESHOLDS",
    "DEFAULT_WINDOWS",
    "FEE",
    "FIGURES",
    "THRESHOLD_MODES",
    "BarsError",
    "Costs",
    "PBOResult",
    "Run",
    "ScanPlan",
    "ScanResult",
    "ScanSettings",
    "Selection",
    "UniverseResult",
    "WalkForwardResult",
    "backtest",
    "band_frame",
    "bars_per_year",
    "deflated_sharpe_ratio",
    "expected_max_sharpe",
    "indicator",
    "load_bars",
    "macd_frame",
    "macd_slow",
    "parse_modes",
    "pbo",
    "plan_scan",
    "probabilistic_sharpe_ratio",
    "read_result_file",
    "report",
    "report_from_files",
    "result_frame",
    "run_of",
    "run_positions",
    "sample_bars",
    "sample_universe",
    "scan",
    "stats",
    "threshold_frame",
    "trades",
    "walk_forward",
    "write_result_file",
]
