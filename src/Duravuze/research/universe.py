"""A universe of instruments: where each one's bars are, and how a worker loads and checks them.

A universe comes from several bar files, a folder of them, a glob pattern, one
long-format CSV or Parquet file with a symbol column, a mapping of symbol to
bars, or a long DataFrame.  Each instrument is a :class:`Source`: a small,
picklable description of where its bars are (a file, or the rows of a long
file, with the Parquet row groups that hold them), so that a task sent to a
process pool or a Dask cluster carries a path, never the bars.  Instruments
are ordered by symbol, whatever the order of the input.
"""

from __future__ import annotations

import glob
import os
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd

from Duravuze.research.bars import BarsError, load_bars, read_table
from Duravuze.research.errors import row_text

__all__ = [
    "BAR_SUFFIXES",
    "LoadOptions",
    "Source",
    "frame_sources",
    "load_source",
    "sample_universe",
    "universe_sources",
]

BAR_SUFFIXES = (".csv", ".parquet", ".pq")
"""The files of a folder that are read as bars."""


@dataclass(frozen=True)
class LoadOptions:
    """How every instrument's bars are read and checked (:func:`~Duravuze.research.load_bars`'s arguments)."""

    time: str | None = None
    close: str | None = None
    time_format: str | None = None
    max_move: float = 10.0
    force_close: bool = False
    extra: tuple[str, ...] | None = None

    def load(self, source: str | Path | pd.DataFrame) -> pd.DataFrame:
        """``source``'s checked bars, read with these options."""
        return load_bars(
            source,
            time=self.time,
            close=self.close,
            time_format=self.time_format,
            max_move=self.max_move,
            force_close=self.force_close,
            extra=None if self.extra is None else list(self.extra),
        )


@dataclass(frozen=True)
class Source:
    """Where one instrument's bars are: ``path`` (a file of its own, or a long file whose
    ``symbol_col`` equals ``symbol``; ``row_groups``: the Parquet row groups that hold those rows),
    or None for bars given in memory."""

    symbol: str
    path: str | None = None
    symbol_col: str | None = None
    row_groups: tuple[int, ...] | None = field(default=None)

    @property
    def where(self) -> str:
        """How messages name the instrument."""
        if self.path is None:
            return f"{self.symbol}"
        if self.symbol_col is None:
            return f"{self.symbol} ({self.path})"
        return f"{self.symbol} ({self.path}, rows where {self.symbol_col} is {self.symbol!r})"


def _is_parquet(path: str | os.PathLike[str]) -> bool:
    return Path(path).suffix.lower() in (".parquet", ".pq")


def _expand(inputs: Sequence[str | os.PathLike[str]]) -> list[Path]:
    """The files named by ``inputs``: files as given, a folder's bar files, a glob's matches."""
    files: list[Path] = []
    for item in inputs:
        text = os.fspath(item)
        path = Path(text)
        if path.is_dir():
            found = sorted(p for p in path.iterdir() if p.is_file() and p.suffix.lower() in BAR_SUFFIXES)
            if not found:
                raise BarsError(f"{path}: no bar files in the folder (looked for {', '.join(BAR_SUFFIXES)})")
            files += found
        elif not path.exists() and glob.has_magic(text):
            matched = sorted(Path(p) for p in glob.glob(text) if Path(p).is_file())
            if not matched:
                raise BarsError(f"{text}: no file matches the pattern")
            files += matched
        else:
            files.append(path)
    return files


def _symbols_of_parquet(path: Path, symbol_col: str) -> dict[str, list[int]]:
    """Each symbol of a long Parquet file with the row groups that hold it (the symbol column alone is read)."""
    import pyarrow.parquet as pq

    try:
        handle = pq.ParquetFile(path)
        if symbol_col not in handle.schema_arrow.names:
            raise BarsError(
                f"{path}: no symbol column {symbol_col!r} (columns: {', '.join(handle.schema_arrow.names)})"
            )
        groups: dict[str, list[int]] = {}
        for g in range(handle.num_row_groups):
            values = handle.read_row_group(g, columns=[symbol_col]).column(0).to_pandas()
            for symbol in pd.unique(values.dropna().astype(str)):
                groups.setdefault(str(symbol), []).append(g)
        return groups
    except BarsError:
        raise
    except Exception as exc:  # pyarrow raises many types
        raise BarsError(f"{path}: not a readable Parquet file ({type(exc).__name__}: {exc})") from None


def universe_sources(inputs: Sequence[str | os.PathLike[str]], symbol_col: str | None = None) -> list[Source]:
    """The instruments of bar files, folders (their ``.csv``, ``.parquet`` and ``.pq`` files) and
    glob patterns, each file one instrument named by its file name without the suffix; or, with
    ``symbol_col``, of one long file, an instrument per value of that column.  Sorted by symbol;
    :class:`BarsError` for a missing file, an empty folder or pattern, or a symbol named twice."""
    files = _expand(inputs)
    if symbol_col is not None:
        if len(files) != 1:
            raise BarsError(f"--symbol-col reads one long file; got {len(files)} files")
        path = files[0]
        read_table(path, header_only=True)  # a missing or unreadable file, named
        if _is_parquet(path):
            groups = _symbols_of_parquet(path, symbol_col)
            sources = [Source(s, str(path), symbol_col, tuple(g)) for s, g in groups.items()]
        else:
            header = read_table(path, header_only=True)
            if symbol_col not in header.columns:
                raise BarsError(
                    f"{path}: no symbol column {symbol_col!r} (columns: {', '.join(map(str, header.columns))})"
                )
            values = pd.read_csv(path, usecols=[symbol_col], dtype=str)[symbol_col].dropna()
            sources = [Source(str(s), str(path), symbol_col) for s in pd.unique(values)]
        if not sources:
            raise BarsError(f"{path}: no symbols in column {symbol_col!r}")
        return sorted(sources, key=lambda s: s.symbol)
    seen: dict[str, Path] = {}
    for path in files:
        if path.stem in seen and seen[path.stem].resolve() != path.resolve():
            raise BarsError(f"{path}: symbol {path.stem!r} is also {seen[path.stem]}; rename one of them")
        seen[path.stem] = path
    return [Source(symbol, str(path)) for symbol, path in sorted(seen.items())]


def frame_sources(
    bars: Mapping[str, pd.DataFrame] | pd.DataFrame, symbol_col: str | None = None
) -> dict[str, pd.DataFrame]:
    """The instruments of a mapping of symbol to bars, or of a long frame's ``symbol_col``, by symbol."""
    if isinstance(bars, pd.DataFrame):
        if symbol_col is None:
            raise ValueError("a long frame of many instruments needs symbol_col")
        if symbol_col not in bars.columns:
            raise BarsError(
                f"DataFrame: no symbol column {symbol_col!r} (columns: {', '.join(map(str, bars.columns))})"
            )
        keys = bars[symbol_col].astype(str)
        frames = {}
        for symbol in pd.unique(keys[bars[symbol_col].notna()]):
            mask = (keys == symbol).to_numpy()
            part = bars[mask].drop(columns=[symbol_col]).reset_index(drop=True)
            part.attrs["rows"] = np.flatnonzero(mask)  # how messages name a row: its row in the long frame
            frames[str(symbol)] = part
    else:
        frames = {str(symbol): frame for symbol, frame in bars.items()}
    if not frames:
        raise BarsError("no instruments given")
    for symbol, frame in frames.items():
        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"scan: the bars of {symbol!r} are a {type(frame).__name__}, not a DataFrame")
    return dict(sorted(frames.items()))


_ROW = re.compile(r"\brow (\d+)\b")


def _in_file(message: str, rows: np.ndarray, csv: bool) -> str:
    """A message about a long file's instrument with its row numbers those of the file."""

    def replace(found: re.Match[str]) -> str:
        i = int(found.group(1))
        return row_text(int(rows[i]), csv) if i < len(rows) else found.group(0)

    return _ROW.sub(replace, message)


def _long_rows(source: Source) -> tuple[pd.DataFrame, np.ndarray]:
    """The rows of ``source.symbol`` in its long file, and their row numbers in the file."""
    assert source.path is not None and source.symbol_col is not None
    path = Path(source.path)
    if _is_parquet(path):
        import pyarrow.parquet as pq

        handle = pq.ParquetFile(path)
        groups = list(source.row_groups) if source.row_groups is not None else list(range(handle.num_row_groups))
        starts = np.concatenate(
            ([0], np.cumsum([handle.metadata.row_group(g).num_rows for g in range(handle.num_row_groups)]))
        )
        table = handle.read_row_groups(groups).to_pandas()
        offsets = (
            np.concatenate([np.arange(starts[g], starts[g + 1]) for g in groups]) if groups else np.empty(0, np.int64)
        )
        keep = (table[source.symbol_col].astype(str) == source.symbol).to_numpy()
        return table[keep].reset_index(drop=True), offsets[keep]
    parts, rows = [], []
    for chunk in pd.read_csv(path, chunksize=1_000_000, encoding="utf-8"):
        keep = (chunk[source.symbol_col].astype(str) == source.symbol).to_numpy()
        if keep.any():
            parts.append(chunk[keep])
            rows.append(chunk.index.to_numpy()[keep])
    frame = pd.concat(parts, ignore_index=True) if parts else pd.DataFrame()
    return frame, np.concatenate(rows) if rows else np.empty(0, np.int64)


def load_source(source: Source, options: LoadOptions, bars: pd.DataFrame | None = None) -> pd.DataFrame:
    """The checked bars of one instrument (``bars`` for one given in memory); a :class:`BarsError`
    names the instrument, and for a long file or frame the row in that file or frame."""
    if bars is not None or source.path is None:
        if bars is None:
            raise BarsError(f"{source.where}: no bars")
        try:
            loaded = options.load(bars)
        except BarsError as exc:
            text = str(exc).removeprefix("DataFrame: ")
            rows = bars.attrs.get("rows")
            raise BarsError(f"{source.symbol}: {text if rows is None else _in_file(text, rows, False)}") from None
    elif source.symbol_col is None:
        try:
            loaded = options.load(source.path)
        except BarsError as exc:
            raise BarsError(f"{source.symbol}: {exc}") from None
    else:
        frame, rows = _long_rows(source)
        try:
            loaded = options.load(frame.drop(columns=[source.symbol_col]))
        except BarsError as exc:
            text = str(exc).removeprefix("DataFrame: ")
            raise BarsError(f"{source.where}: {_in_file(text, rows, not _is_parquet(source.path))}") from None
    loaded.attrs["source"] = source.path or source.symbol
    loaded.attrs["symbol"] = source.symbol
    return loaded


def sample_universe(
    symbols: int, days: int = 2 * 365 + 30, seed: int = 2024, start: str = "2022-01-01"
) -> dict[str, pd.DataFrame]:
    """Deterministic hourly bars of ``symbols`` instruments, ``SYM01``, ``SYM02``, ...: each with its
    own drift and volatility (from ``seed`` and its number), every third mean-reverting (a swing with
    a half-life of about a day, as :func:`~Duravuze.research.sample_bars`), every third trending
    (returns that carry over into the next bar) and the rest a random walk.  Columns as
    :func:`~Duravuze.research.sample_bars` gives them."""
    from scipy.signal import lfilter

    if symbols < 1:
        raise ValueError(f"symbols must be 1 or more, got {symbols}")
    n = days * 24
    times = pd.date_range(start, periods=n, freq="h")
    start_ms = np.asarray((times - pd.Timestamp("1970-01-01")) // pd.Timedelta(milliseconds=1), dtype=np.int64)
    width = max(2, len(str(symbols)))
    out: dict[str, pd.DataFrame] = {}
    for k in range(symbols):
        rng = np.random.default_rng([seed, k])
        vol = float(rng.uniform(0.0015, 0.006))
        drift = float(rng.normal(0.0, 0.00004))
        shocks = rng.normal(drift, vol, n)
        kind = k % 3
        if kind == 0:  # mean-reverting: a random walk plus an AR(1) swing
            swing = lfilter([1.0], [1.0, -(0.5 ** (1.0 / 24.0))], rng.normal(0.0, vol * 1.2, n))
            log_close = np.cumsum(shocks) + swing
        elif kind == 1:  # trending: each bar's return carries over into the next
            log_close = np.cumsum(lfilter([1.0], [1.0, -0.12], shocks))
        else:
            log_close = np.cumsum(shocks)
        close = float(rng.uniform(10.0, 1000.0)) * np.exp(log_close)
        price_chg = np.zeros(n)
        price_chg[1:] = close[1:] / close[:-1] - 1.0
        out[f"SYM{k + 1:0{width}d}"] = pd.DataFrame(
            {"start_time": start_ms, "datetime": times, "close": close, "price_chg": price_chg}
        )
    return out
