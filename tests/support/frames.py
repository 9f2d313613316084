"""Builders of the frames the signal functions read and of strategy result files."""

from __future__ import annotations

import numpy as np
import pandas as pd

HOUR_MS = 3_600_000
#: The six columns ``entry_exit_band`` reads, in the order it reads them.
BAND_COLUMNS = ("upper_band", "lower_band", "sma", "ema", "wma", "data")


def threshold_frame(*values, dtype="float64"):
    """A frame with the one column ``entry_exit_threshold`` reads."""
    return pd.DataFrame({"processed_data": pd.array(values, dtype=dtype)})


def band_frame(data, upper=1.0, lower=-1.0, avg=0.0, dtype="float64", **extra):
    """A frame for ``entry_exit_band``: constant bands and averages around `data`."""
    n = len(data)
    cols = {
        "upper_band": [upper] * n,
        "lower_band": [lower] * n,
        "sma": [avg] * n,
        "ema": [avg] * n,
        "wma": [avg] * n,
        "data": data,
    }
    cols.update(extra)
    return pd.DataFrame(cols, dtype=dtype)


def macd_frame(macd, signal, dtype="float64"):
    """A frame for ``entry_exit_macd``."""
    return pd.DataFrame({"MACD": macd, "Signal": signal}, dtype=dtype)


def object_copy(df):
    """The same element objects (numpy scalars) in object columns: only the evaluation path differs."""
    out = {}
    for c in df.columns:
        values = np.empty(len(df), dtype=object)
        values[:] = list(df[c].to_numpy())
        out[c] = values
    return pd.DataFrame(out, index=df.index)


class SignalPath:
    """The evaluation path a signal test runs on.

    ``native``: float64 columns, the module's own loop over doubles;
    ``object``: the same values as Python floats in object columns, the loop
    over objects.  Both give the same list, so a behaviour test states its
    expectations once and runs on both (the ``signal_path`` fixture).
    """

    def __init__(self, name):
        if name not in ("native", "object"):
            raise ValueError(name)
        self.name = name

    def __repr__(self):
        return f"SignalPath({self.name!r})"

    def __call__(self, df):
        """`df` on this path (float64 columns become object columns on the object path)."""
        if self.name == "native":
            return df
        return df.astype({c: object for c, t in df.dtypes.items() if t == np.float64})

    def column(self, values):
        """An average column as the fake formula hands it back."""
        return np.array(values, dtype="float64" if self.name == "native" else object)

    def frame(self, *values):
        return self(threshold_frame(*values))

    def band_frame(self, data, **kwargs):
        return self(band_frame(data, **kwargs))

    def macd_frame(self, macd, signal):
        return self(macd_frame(macd, signal))


def result_frame(pos, price_chg, *, start_ms, datetime, close=None, extra=None):
    """A strategy result file's columns: ``start_time`` (ms), ``pos``, ``price_chg``, ``datetime``, ``close``."""
    n = len(pos)
    frame = {
        "start_time": list(start_ms),
        "pos": pos,
        "price_chg": price_chg,
        "datetime": list(datetime),
        "close": close if close is not None else [100.0 + i for i in range(n)],
    }
    frame.update(extra or {})
    return pd.DataFrame(frame)


def write_result_file(path, pos, price_chg, **columns):
    """Writes `result_frame` as CSV without the index; returns the path as a string."""
    result_frame(pos, price_chg, **columns).to_csv(path, index=False)
    return str(path)
