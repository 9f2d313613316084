"""A small seeded universe on disk and the grid the universe tests scan it with."""

from pathlib import Path

import pandas as pd

from Duravuze.research.universe import sample_universe

GRID = {"modes": ["mr_0", "band:mr_sma", "macd"], "windows": [12, 24], "thresholds": [1.0, 2.0], "blocks": 4}
"""Nine runs: enough to rank, small enough to scan a universe in a fraction of a second."""


def universe_frames(symbols=4, days=40, seed=7):
    """Symbol: bars with ``datetime`` and ``close`` alone, as a user's files hold them."""
    return {s: b[["datetime", "close"]] for s, b in sample_universe(symbols, days=days, seed=seed).items()}


def write_universe(folder: Path, frames) -> list[Path]:
    """One CSV file per symbol in ``folder`` (floats written so that they read back exactly)."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for symbol, frame in frames.items():
        path = folder / f"{symbol}.csv"
        out = frame.copy()
        out["datetime"] = out["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
        out.to_csv(path, index=False)
        paths.append(path)
    return paths


def long_frame(frames) -> pd.DataFrame:
    """The universe as one long frame: a ``symbol`` column, instruments interleaved by time."""
    parts = [f.assign(symbol=s) for s, f in frames.items()]
    return (
        pd.concat(parts, ignore_index=True).sort_values(["datetime", "symbol"], kind="mergesort").reset_index(drop=True)
    )
