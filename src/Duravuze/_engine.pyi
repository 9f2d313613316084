"""Native backtest kernel of Duravuze.research (PnL bit-identical to diagram.process_file)."""

from collections.abc import Sequence
from typing import Any, Final, TypedDict, final

import numpy as np
import numpy.typing as npt
from _typeshed import structseq

def backtest(
    positions: npt.ArrayLike,
    price_chg: npt.ArrayLike,
    leverage: float = 1.0,
    *,
    fee: float = 0.0006,
    slippage: float = 0.0,
    financing: float = 0.0,
    periods_per_year: float = 8760.0,
    enter: bool = False,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Per-bar PnL and cumulative PnL, as (pnl, cumu) float64 arrays."""

@final
class Figures(
    structseq[Any],
    tuple[
        int,
        float,
        float,
        float,
        int,
        int,
        int,
        float,
        int,
        int,
        int,
        float,
        float,
        float,
        float,
        float,
        float,
        float,
        float,
        float,
        float,
        float,
        int,
        int,
        int,
        float,
        float,
        float,
        float,
    ],  # fmt: skip
):
    """Raw figures of a window of bars, the PnL restarted at its first bar."""

    __match_args__: Final = (
        "bars", "mean", "std", "mdd", "trough", "recovery", "changes", "turnover", "in_market", "wins", "losses",
        "gross_profit", "gross_loss", "worst", "best", "downside_sq", "final_cumu", "fees", "slippage", "financing",
        "final_equity", "mdd_compounded", "trades", "trade_wins", "trade_losses", "trade_gross_profit",
        "trade_gross_loss", "m3", "m4",
    )  # fmt: skip
    @property
    def bars(self) -> int:
        """bars in the window"""
    @property
    def mean(self) -> float:
        """mean PnL per bar (NaN without bars)"""
    @property
    def std(self) -> float:
        """sample standard deviation of the PnL (NaN below two bars)"""
    @property
    def mdd(self) -> float:
        """deepest drawdown of the cumulative PnL, at most 0"""
    @property
    def trough(self) -> int:
        """bar of the deepest drawdown from the window's start, -1 without a drawdown"""
    @property
    def recovery(self) -> int:
        """first bar after the trough back at its peak, -1 if none"""
    @property
    def changes(self) -> int:
        """bars where the position changes"""
    @property
    def turnover(self) -> float:
        """sum of the leveraged position changes"""
    @property
    def in_market(self) -> int:
        """bars with a position"""
    @property
    def wins(self) -> int:
        """bars with a positive PnL"""
    @property
    def losses(self) -> int:
        """bars with a negative PnL"""
    @property
    def gross_profit(self) -> float:
        """sum of the positive PnL"""
    @property
    def gross_loss(self) -> float:
        """sum of the magnitudes of the negative PnL"""
    @property
    def worst(self) -> float:
        """lowest PnL of a bar (NaN without bars)"""
    @property
    def best(self) -> float:
        """highest PnL of a bar (NaN without bars)"""
    @property
    def downside_sq(self) -> float:
        """sum of the squared negative PnL"""
    @property
    def final_cumu(self) -> float:
        """cumulative PnL at the window's last bar"""
    @property
    def fees(self) -> float:
        """fees paid"""
    @property
    def slippage(self) -> float:
        """slippage paid"""
    @property
    def financing(self) -> float:
        """financing paid"""
    @property
    def final_equity(self) -> float:
        """the compounded growth of 1: product of (1 + PnL), 0 once ruined"""
    @property
    def mdd_compounded(self) -> float:
        """deepest fall of the compounded equity from its peak, -1 to 0"""
    @property
    def trades(self) -> int:
        """holding periods: maximal runs of the same non-zero position"""
    @property
    def trade_wins(self) -> int:
        """trades with a positive PnL"""
    @property
    def trade_losses(self) -> int:
        """trades with a negative PnL"""
    @property
    def trade_gross_profit(self) -> float:
        """sum of the positive trade PnL"""
    @property
    def trade_gross_loss(self) -> float:
        """sum of the magnitudes of the negative trade PnL"""
    @property
    def m3(self) -> float:
        """third central moment of the PnL (NaN below two bars)"""
    @property
    def m4(self) -> float:
        """fourth central moment of the PnL (NaN below two bars)"""

@final
class RunFigures(
    structseq[Any],
    tuple[Figures, Figures | None, npt.NDArray[np.float64] | None, npt.NDArray[np.float64] | None],
):
    """A run's figures in and out of sample, and the in-sample PnL's per-block sums."""

    __match_args__: Final = ("in_sample", "out_of_sample", "block_sums", "block_squares")
    @property
    def in_sample(self) -> Figures:
        """Figures of bars [0, split_at)"""
    @property
    def out_of_sample(self) -> Figures | None:
        """Figures of bars [split_at, n), or None when split_at == n"""
    @property
    def block_sums(self) -> npt.NDArray[np.float64] | None:
        """sums of the in-sample PnL per block, or None without blocks"""
    @property
    def block_squares(self) -> npt.NDArray[np.float64] | None:
        """sums of the squared in-sample PnL per block, or None without blocks"""

def figures(
    positions: npt.ArrayLike,
    price_chg: npt.ArrayLike,
    leverage: float,
    start: int,
    stop: int,
    *,
    fee: float = 0.0006,
    slippage: float = 0.0,
    financing: float = 0.0,
    periods_per_year: float = 8760.0,
    enter: bool = False,
) -> Figures:
    """Raw figures of the bars [start, stop), PnL restarted at start."""

def positions_from_list(positions: list[Any]) -> npt.NDArray[np.int8]:
    """A signalbook position list as an int8 array, NaN read as flat."""

THRESHOLD_MODES: tuple[str, ...]
BAND_MODES: tuple[str, ...]
AVERAGES: dict[str, tuple[str, str]]

def positions(
    table: str,
    mode: str,
    data: npt.NDArray[np.floating[Any]],
    avg: npt.NDArray[np.floating[Any]] | None,
    upper: npt.NDArray[np.floating[Any]] | None,
    lower: npt.NDArray[np.floating[Any]] | None,
    threshold: float,
    window: int,
) -> npt.NDArray[np.int8]:
    """Positions of a rule of the table 'threshold', 'band' or 'macd' as int8: signalbook's list for the same columns, with the warm-up as flat."""

def run_figures(
    table: str,
    mode: str,
    data: npt.NDArray[np.floating[Any]],
    avg: npt.NDArray[np.floating[Any]] | None,
    upper: npt.NDArray[np.floating[Any]] | None,
    lower: npt.NDArray[np.floating[Any]] | None,
    threshold: float,
    window: int,
    price_chg: npt.ArrayLike,
    leverage: float,
    split_at: int,
    *,
    fee: float = 0.0006,
    slippage: float = 0.0,
    financing: float = 0.0,
    periods_per_year: float = 8760.0,
    blocks: npt.ArrayLike | None = None,
) -> RunFigures:
    """The figures of a rule's positions (as positions() gives them) over bars [0, split_at) and [split_at, n)."""

type ScanRun = tuple[
    str,
    str,
    npt.NDArray[np.floating[Any]],
    npt.NDArray[np.floating[Any]] | None,
    npt.NDArray[np.floating[Any]] | None,
    npt.NDArray[np.floating[Any]] | None,
    float,
    int,
]
"""A run as scan_figures takes it: run_figures' rule arguments (table, mode, data, avg, upper, lower, threshold, window)."""

def scan_figures(
    runs: Sequence[ScanRun],
    price_chg: npt.ArrayLike,
    leverage: float,
    split_at: int,
    *,
    fee: float = 0.0006,
    slippage: float = 0.0,
    financing: float = 0.0,
    periods_per_year: float = 8760.0,
    blocks: npt.ArrayLike | None = None,
) -> list[RunFigures]:
    """run_figures for each of a sequence of runs over the same bars, in one pass over the bars: one RunFigures per run, each equal to run_figures' for it."""

def mode_average(table: str, mode: str) -> str | None:
    """The average ('sma', 'ema', 'wma') that a mode reads, or None."""

class _BlockLayout(TypedDict):
    lanes: int
    threads: int
    block_rows: int
    task_rows: int
    chunk_rows: int
    tile_rows: int
    native_block_rows: int
    recorder: str
    recorders: tuple[str, ...]
    lane_build: str
    lane_builds: tuple[str, ...]
    assertions: bool

class _BlockChunk(TypedDict):
    first: int
    last: int
    threads: int
    segments: list[tuple[int, int]]
    tail: int

def _block_layout() -> _BlockLayout:
    """The block evaluation's layout in this process (for tests)."""

def _block_segments(first: int, n: int) -> list[_BlockChunk]:
    """Where the block evaluation of bars [first, n) cuts them: a dict per chunk (for tests)."""

def pbo(
    sums: npt.ArrayLike, squares: npt.ArrayLike, counts: npt.ArrayLike
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The probability of backtest overfitting by CSCV from per-block sums: (logits, is_sharpe, oos_sharpe, selected)."""

def rule_text(table: str, mode: str) -> str:
    """A rule of the table 'threshold' or 'band' as text, from its rows."""

def reads_threshold(table: str, mode: str) -> bool:
    """Whether the rule reads its threshold (never for the band table)."""

def write_result_file(
    path: str,
    start_time: npt.ArrayLike,
    pos: npt.ArrayLike,
    price_chg: npt.ArrayLike,
    time_ns: npt.ArrayLike,
    close: npt.ArrayLike,
) -> None:
    """Write a strategy result file (start_time, pos, price_chg, datetime, close) as pandas' to_csv writes it."""

def trades(
    positions: npt.ArrayLike,
    price_chg: npt.ArrayLike,
    leverage: float,
    *,
    fee: float = ...,
    slippage: float = ...,
    financing: float = ...,
    periods_per_year: float = ...,
) -> dict[str, npt.NDArray[Any]]:
    """The holding periods of a position series (maximal runs of one non-zero position) with their PnL, costs
    shared by the positions left and entered: a dict of arrays entry, exit, bars, side, return, mae, mfe."""

def release_scratch() -> None:
    """Give the calling thread's scratch space back to the system (the figures keep three float64 arrays of the
    longest window they computed, for the next call)."""
