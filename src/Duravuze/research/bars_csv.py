"""Chosen columns of a large CSV file of bars, read by pyarrow where the values leave no doubt.

The fast path of :func:`~Duravuze.research.load_bars`: only the time, close
and extra columns are converted (the other columns are split off, never
parsed), on every core, into typed buffers (no text objects).  It takes a
file only where its answer cannot differ from that of pandas' reader and the
checks after it: the same header, numbers in every chosen column without a
gap, and a time column of numbers or of ISO 8601 time stamps (year first,
never day/month order) that pyarrow converts whole.  Everything else (text
times in other formats, a missing value, a stray word, bytes that are not
UTF-8, a ragged row) returns None, and the caller reads the file as before,
with the same messages.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd

__all__ = ["FastColumns", "read_columns"]


@dataclass(frozen=True)
class FastColumns:
    """The chosen columns: ``times`` (UTC, ns) when the time column held time stamps, else None
    with the numbers in ``frame``; ``frame`` holds the numeric columns by name."""

    times: pd.DatetimeIndex | None
    frame: pd.DataFrame


_BLOCK = 4 << 20
"""Bytes of the file converted at a time."""


def _numeric(kind: object) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_int64(kind) or pa.types.is_float64(kind))


def read_columns(
    path: str | os.PathLike[str], header: Sequence[str], time_col: str, columns: Sequence[str], stamps: bool = True
) -> FastColumns | None:
    """``columns`` (the time column ``time_col`` among them) of the CSV file ``path``, whose
    header pandas read as ``header``; None where pyarrow's reading could differ from pandas'
    (and for a time column of time stamps unless ``stamps``: a format given for text is the
    caller's to apply)."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    try:
        with pacsv.open_csv(path) as reader:  # the header as pyarrow reads it, from the first block
            names = reader.schema.names
        if names != [str(c) for c in header] or len(set(names)) != len(names):
            return None
        # Block by block, into memory that is given back: a value that does not fit the types
        # found in the first block stops the reading (and the caller reads the file as before).
        pool = pa.default_memory_pool()
        convert = pacsv.ConvertOptions(include_columns=list(columns), strings_can_be_null=True)
        with pacsv.open_csv(
            path, read_options=pacsv.ReadOptions(block_size=_BLOCK), convert_options=convert, memory_pool=pool
        ) as reader:
            table = pa.Table.from_batches(list(reader), schema=reader.schema)
    except (pa.ArrowException, OSError, ValueError):
        return None
    times: pd.DatetimeIndex | None = None
    data: dict[str, np.ndarray] = {}
    for name in columns:  # each column's blocks are let go once it is converted
        column = table.column(name)
        table = table.drop_columns([name])
        if column.null_count:
            return None
        if name == time_col and (pa.types.is_timestamp(column.type) or pa.types.is_date(column.type)):
            kind = column.type
            if not stamps or (pa.types.is_timestamp(kind) and kind.tz not in (None, "UTC", "+00:00", "Z")):
                return None
            try:
                as_ns = column.cast(pa.timestamp("ns", tz=kind.tz if pa.types.is_timestamp(kind) else None))
            except pa.ArrowException:  # outside the dates a time stamp in ns can hold
                return None
            del column
            ns = as_ns.cast(pa.int64()).to_numpy()
            del as_ns
            times = pd.DatetimeIndex(ns, dtype="datetime64[ns, UTC]")
            del ns
        elif _numeric(column.type):
            data[name] = column.to_numpy()
            del column
        else:
            return None
    del table
    pool.release_unused()  # the blocks' memory back to the system, not kept for the next read
    return FastColumns(times, pd.DataFrame(data, copy=False))
