"""The cases of the leak check (tests/test_leaks.py runs them a few thousand
times, benchmarks/leak_check.py 10^5 times with resident-memory figures): the
float64 fast path, the generic path over object columns, and failing calls
(missing column, bad window, window 0, unsupported mode with its warning line).
"""

from __future__ import annotations

import contextlib
import datetime as dt
import os
import sys

import numpy as np
import pandas as pd

from Duravuze import diagram, signalbook
from support.frames import HOUR_MS, result_frame


class Column:
    """A column whose `values` is always the same array, so its count can be watched."""

    def __init__(self, values):
        self.values = values


class Frame:
    """A frame of fixed Column objects (the functions need only [] and len)."""

    def __init__(self, **columns):
        self.columns = {k: Column(np.asarray(v)) for k, v in columns.items()}
        self.n = min(len(c.values) for c in self.columns.values())

    def __getitem__(self, key):
        return self.columns[key]

    def __len__(self):
        return self.n

    def arrays(self):
        return [c.values for c in self.columns.values()]


def warm_zero():
    """The float 0.0 that entry_exit_threshold puts in its warm-up block."""
    return signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": [0.5, 1.0]}), 1, 1, "mr")[0]


def make_inputs(rows: int = 64, seed: int = 7):
    rng = np.random.default_rng(seed)
    d = rng.normal(size=rows)
    d[::13] = np.nan
    band = {
        "upper_band": d + 1,
        "lower_band": d - 1,
        "sma": d * 0.5,
        "ema": d * 0.4,
        "wma": d * 0.3,
        "data": rng.normal(size=rows),
    }
    macd = {"MACD": rng.normal(size=rows), "Signal": rng.normal(size=rows)}
    return {
        "threshold_f64": Frame(processed_data=d),
        "threshold_obj": Frame(processed_data=d.astype(object)),
        "threshold_df": pd.DataFrame({"processed_data": d}),
        "band_f64": Frame(**band),
        "band_obj": Frame(**{k: v.astype(object) for k, v in band.items()}),
        "macd_f64": Frame(**macd),
        "macd_obj": Frame(**{k: v.astype(object) for k, v in macd.items()}),
        "empty": Frame(other=np.zeros(rows)),
        # Starts with a NaN so that window 0 reaches the empty previous entry.
        "nan_first_f64": Frame(
            processed_data=np.r_[np.nan, d],
            MACD=np.r_[np.nan, d],
            Signal=np.r_[0.0, d],
            **{k: np.r_[np.nan, v] for k, v in band.items()},
        ),
        "nan_first_obj": Frame(
            processed_data=np.r_[np.nan, d].astype(object),
            MACD=np.r_[np.nan, d].astype(object),
            Signal=np.r_[0.0, d].astype(object),
            **{k: np.r_[np.nan, v].astype(object) for k, v in band.items()},
        ),
    }


def make_result_files(tmp: str, rows: int = 48):
    base = int(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc).timestamp() * 1000)
    frame = result_frame(
        [(-1) ** (i // 5) for i in range(rows)],
        np.linspace(-0.01, 0.01, rows),
        start_ms=[base + HOUR_MS * i for i in range(rows)],
        datetime=pd.date_range("2024-01-01", periods=rows, freq="h").astype(str),
        close=np.arange(rows, dtype=float) + 100,
    )
    good = os.path.join(tmp, "good.csv")
    frame.to_csv(good, index=False)
    no_pos = os.path.join(tmp, "no_pos.csv")
    frame.drop(columns="pos").to_csv(no_pos, index=False)
    return good, no_pos


def cases(inputs, files, threshold):
    """(name, kind, callable, expected exception or None)."""
    th, band, macd = signalbook.entry_exit_threshold, signalbook.entry_exit_band, signalbook.entry_exit_macd
    good, no_pos = files
    start = dt.datetime(2024, 1, 1, 3, tzinfo=dt.timezone.utc)
    end = dt.datetime(2024, 1, 2, 12, tzinfo=dt.timezone.utc)
    cols = inputs
    return [
        ("threshold native mr_0", "signal", lambda: th(cols["threshold_f64"], 5, threshold, "mr_0"), None),
        ("threshold generic mr_0", "signal", lambda: th(cols["threshold_obj"], 5, threshold, "mr_0"), None),
        ("threshold native sma band", "signal", lambda: th(cols["threshold_df"], 5, threshold, "mr(sma)_sma"), None),
        ("threshold missing column", "signal", lambda: th(cols["empty"], 5, threshold, "mr"), KeyError),
        ("threshold bad window", "signal", lambda: th(cols["threshold_f64"], 2.5, threshold, "mr"), TypeError),
        ("threshold window 0 native", "signal", lambda: th(cols["nan_first_f64"], 0, threshold, "mr"), IndexError),
        ("threshold window 0 generic", "signal", lambda: th(cols["nan_first_obj"], 0, threshold, "mr"), IndexError),
        ("threshold unsupported mode", "signal", lambda: th(cols["threshold_f64"], 5, threshold, "MR"), None),
        ("band native mr_sma", "signal", lambda: band(cols["band_f64"], 5, "mr_sma"), None),
        ("band generic mr_sma", "signal", lambda: band(cols["band_obj"], 5, "mr_sma"), None),
        ("band missing column", "signal", lambda: band(cols["threshold_f64"], 5, "mr"), KeyError),
        ("band bad window", "signal", lambda: band(cols["band_f64"], None, "mr"), TypeError),
        ("band window 0 native", "signal", lambda: band(cols["nan_first_f64"], 0, "mr"), IndexError),
        ("band window 0 generic", "signal", lambda: band(cols["nan_first_obj"], 0, "mr"), IndexError),
        ("band unsupported mode", "signal", lambda: band(cols["band_f64"], 5, "cross-sma"), None),
        ("macd native", "signal", lambda: macd(cols["macd_f64"], 3, 7), None),
        ("macd generic", "signal", lambda: macd(cols["macd_obj"], 3, 7), None),
        ("macd missing column", "signal", lambda: macd(cols["empty"], 3, 7), KeyError),
        ("macd bad window", "signal", lambda: macd(cols["macd_f64"], 1.5, 0.5), TypeError),
        ("macd window 0 native", "signal", lambda: macd(cols["nan_first_f64"], 0, 0), IndexError),
        ("macd window 0 generic", "signal", lambda: macd(cols["nan_first_obj"], 0, 0), IndexError),
        ("binding error", "signal", lambda: th(cols["threshold_f64"], 5, threshold, "mr", window=1), TypeError),
        ("process_file ok", "file", lambda: diagram.process_file(good, 2, start, end), None),
        ("process_file missing column", "file", lambda: diagram.process_file(no_pos, 2, start, end), KeyError),
        ("process_file bad time", "file", lambda: diagram.process_file(good, 2, None, end), AttributeError),
    ]


def watched(inputs, threshold):
    """Objects whose reference counts must not change, by label."""
    out = {"warm-up 0.0": warm_zero(), "np.nan": np.nan, "threshold": threshold}
    for name, frame in inputs.items():
        out[f"frame {name}"] = frame
        if isinstance(frame, Frame):
            for k, arr in enumerate(frame.arrays()):
                out[f"array {name}[{k}]"] = arr
    return out


def refcounts(objs):
    return {k: sys.getrefcount(v) for k, v in objs.items()}


def run_case(fn, expected, n, sink):
    with contextlib.redirect_stdout(sink):
        for _ in range(n):
            try:
                fn()
            except Exception as e:
                if expected is None or not isinstance(e, expected):
                    raise
            else:
                if expected is not None:
                    raise AssertionError(f"expected {expected.__name__}")
            if sink.tell() > 1 << 16:
                sink.seek(0)
                sink.truncate()
