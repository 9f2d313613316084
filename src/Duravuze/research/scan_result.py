"""A scan's result: the ranked table, what the scan was made with, and what it says about itself.

:meth:`ScanResult.save` writes ``scan.csv`` (the table) and a ``scan.json``
sidecar (``settings``, ``benchmark``, ``selection``); :meth:`ScanResult.load`
reads them back into the same result, so a report from a saved scan is the
report of the scan.
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import MISSING, asdict, dataclass, field, fields
from pathlib import Path
from typing import Any, Self

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze.research.bars import BarsError
from Duravuze.research.runs import Run, run_of

__all__ = ["ScanResult", "ScanSettings", "Selection"]


def _from_dict[T](cls: type[T], data: Any, what: str) -> T:
    """A dataclass from a JSON object: unknown keys ignored, a missing key without a default an error."""
    if not isinstance(data, dict):
        raise ValueError(f"{what} must be a JSON object")
    known = {f.name: f for f in fields(cls)}  # type: ignore[arg-type]
    required = [n for n, f in known.items() if f.default is MISSING and f.default_factory is MISSING]
    missing = [name for name in required if name not in data]
    if missing:
        raise ValueError(f"{what} lack {', '.join(missing)}")
    return cls(**{name: data[name] for name in known if name in data})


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
    slippage: float = 0.0
    financing: float = 0.0
    blocks: int = 16
    versions: dict[str, str] = field(default_factory=dict)
    command: str | None = None
    seconds: float | None = None

    def to_json(self) -> str:
        """The settings alone as a JSON object."""
        return json.dumps(asdict(self), indent=2) + "\n"

    @classmethod
    def from_json(cls, text: str) -> ScanSettings:
        """Settings from :meth:`to_json`'s text (unknown keys are ignored; a missing one that has no
        default is an error)."""
        return _from_dict(cls, json.loads(text), "scan settings")


@dataclass(frozen=True)
class Selection:
    """How much of the best in-sample run is selection: the runs tried (``trials``), the variance of
    their in-sample per-bar Sharpe ratios, the effective number of independent trials from the runs'
    correlation, and the probability of backtest overfitting (``pbo``) with its ``logits`` and the
    selected runs' in- and out-of-sample per-bar Sharpe ratios, one per combination of blocks
    (NaN and empty where the in-sample part has too few bars for the blocks)."""

    trials: int
    trials_sharpe_variance: float
    effective_trials: float
    mean_correlation: float
    pbo: float
    logits: list[float] = field(default_factory=list)
    is_sharpe: list[float] = field(default_factory=list)
    oos_sharpe: list[float] = field(default_factory=list)

    def to_dict(self) -> dict[str, Any]:
        """For JSON: NaN as null."""
        return {k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in asdict(self).items()}

    @classmethod
    def from_dict(cls, data: Any) -> Self:
        """From :meth:`to_dict`'s object."""
        found = _from_dict(cls, data, "scan selection")
        nan = dict.fromkeys(("trials_sharpe_variance", "effective_trials", "mean_correlation", "pbo"), math.nan)
        return cls(**(asdict(found) | {k: v for k, v in nan.items() if getattr(found, k) is None}))


@dataclass(frozen=True)
class ScanResult:
    """A scan: ``table`` (one row per run, ranked), ``settings``, buy-and-hold over the in- and
    out-of-sample parts (``benchmark``: the ``benchmark_`` figures of ``stats``, and the same with
    ``oos_``), ``selection``, and ``positions`` of the top runs by name (int8 over all the bars; kept
    in memory only, recomputed where absent)."""

    table: pd.DataFrame
    settings: ScanSettings
    benchmark: dict[str, float] = field(default_factory=dict)
    selection: Selection | None = None
    positions: dict[str, npt.NDArray[np.int8]] = field(default_factory=dict)

    def top(self, k: int) -> list[Run]:
        """The first ``k`` runs of the table."""
        return [run_of(row) for row in self.table.head(k).to_dict("records")]

    def sidecar(self) -> str:
        """The ``scan.json`` text: settings, benchmark and selection."""
        data = {
            "settings": asdict(self.settings),
            "benchmark": {k: (None if math.isnan(v) else v) for k, v in self.benchmark.items()},
            "selection": None if self.selection is None else self.selection.to_dict(),
        }
        return json.dumps(data, indent=1) + "\n"

    def save(self, folder: str | os.PathLike[str]) -> tuple[Path, Path]:
        """Write ``scan.csv`` and ``scan.json`` into ``folder``; returns both paths."""
        out = Path(folder)
        table_path, sidecar_path = out / "scan.csv", out / "scan.json"
        self.table.to_csv(table_path, index=False)
        sidecar_path.write_text(self.sidecar(), encoding="utf-8")
        return table_path, sidecar_path

    @classmethod
    def load(cls, folder: str | os.PathLike[str]) -> ScanResult:
        """Read a saved scan (``scan.csv`` and its ``scan.json``) from ``folder``."""
        where = Path(folder)
        table_path, sidecar_path = where / "scan.csv", where / "scan.json"
        for path in (table_path, sidecar_path):
            if not path.is_file():
                raise BarsError(f"{path}: no such file (a saved scan has scan.csv and scan.json)")
        try:
            data = json.loads(sidecar_path.read_text(encoding="utf-8"))
            if not isinstance(data, dict):
                raise ValueError("not a JSON object")
            settings = _from_dict(ScanSettings, data.get("settings"), "scan settings")
            benchmark = {k: (math.nan if v is None else float(v)) for k, v in (data.get("benchmark") or {}).items()}
            selection = None if data.get("selection") is None else Selection.from_dict(data["selection"])
        except (ValueError, TypeError) as exc:
            raise BarsError(f"{sidecar_path}: not a scan's settings ({exc})") from None
        return cls(pd.read_csv(table_path), settings, benchmark, selection)
