"""Soak fuzzer for Duravuze.signalbook and Duravuze.diagram.

Calls the thirteen module functions with random, mostly malformed, arguments:
wrong argument counts and keywords (also through raw vectorcall with
non-string and duplicate keyword names), frames of every common dtype with NaN
and infinities, missing and extra columns, mappings whose columns differ in
length, empty frames, odd windows and mode strings, unreadable and malformed
result files, odd time bounds.  Every call has to end in a result or an
ordinary exception; the process must not crash or hang.  Successful signal
calls on float64 frames are also repeated on the same values as object
columns, and the two results must be the same objects in the same order (or
the same exception).

    python benchmarks/soak_fuzz.py [--calls N] [--seed S] [--plots K]

Prints one JSON object: the number of calls, the outcome classes with their
counts, and the mismatches found.  Exit status 0 when every call ended in a
result or an Exception other than SystemError and no mismatch was found,
1 otherwise.  A crash ends the process with a signal instead.

One file so it runs as a script anywhere: generators, call matrix and report together.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import datetime as dt
import faulthandler
import functools
import io
import json
import math
import os
import random
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib

matplotlib.use("Agg", force=True)
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from Duravuze import diagram, signalbook

# The odd elements and the mode tables are shared with tests/test_fuzz.py.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.frames import object_copy as as_object_frame
from support.fuzz import (
    DIAGRAM_PARAMS,
    SIGNAL_COLUMNS,
    SIGNAL_PARAMS,
    CmpBoolRaises,
    CmpRaises,
    EqRaises,
    FakeFrame,
    Stamp,
    StrSub,
    vectorcall,
)
from support.modes import BAND_MODES, THRESHOLD_MODES

SIGNAL_FUNCTIONS = SIGNAL_PARAMS
DIAGRAM_FUNCTIONS = DIAGRAM_PARAMS
PLOTTING = {name for name in DIAGRAM_FUNCTIONS if name.startswith("plot_")}


def mode_near_misses(rng: random.Random, modes):
    m = rng.choice(modes)
    variants = [
        m.upper(),
        m + " ",
        " " + m,
        m[:-1],
        m + "x",
        m.replace("_", "-"),
        m.replace("(", "["),
        m + "\x00",
        m + "\ud800",
        StrSub(m),
        m.encode(),
        "",
        "é" + m,
    ]
    return rng.choice(variants)


def random_mode(rng: random.Random, band: bool):
    r = rng.random()
    if r < 0.6:
        return rng.choice(BAND_MODES if band else THRESHOLD_MODES)
    if r < 0.9:
        return mode_near_misses(rng, THRESHOLD_MODES if band else BAND_MODES)
    return rng.choice([None, 0, 1.5, EqRaises(), ["mr"], np.str_("mr"), b"mr"])


def random_window(rng: random.Random, n: int):
    r = rng.random()
    if r < 0.55:
        return rng.randint(0, n + 2)
    if r < 0.65:
        return rng.randint(1, 3)
    return rng.choice(
        [
            -1,
            -rng.randint(2, 50),
            0,
            10**20,
            2**61,
            3000,
            1.0,
            2.5,
            None,
            True,
            np.int64(2),
            np.int32(1),
            "3",
            float("nan"),
        ]
    )


def random_threshold(rng: random.Random):
    r = rng.random()
    if r < 0.7:
        return rng.choice([0, 1, 2, 0.5, 1.5, -1, 0.0, 3])
    return rng.choice(
        [
            float("nan"),
            float("inf"),
            -float("inf"),
            np.float32(0.5),
            np.float64(1.0),
            2**60,
            10**30,
            None,
            "1",
            True,
            -0.0,
            complex(1, 1),
            np.int64(1),
        ]
    )


def random_values(rng: random.Random, n: int, kind: str):
    special = [float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 1.0, -1.0]
    vals = [
        rng.choice(special) if rng.random() < 0.15 else round(rng.uniform(-3, 3), rng.choice([0, 1, 3]))
        for _ in range(n)
    ]
    if kind == "float64":
        return np.array(vals, dtype="float64")
    if kind == "float32":
        return np.array(vals, dtype="float32")
    if kind == "int64":
        return np.array([0 if not math.isfinite(v) else int(v) for v in vals], dtype="int64")
    if kind == "bool":
        return np.array([bool(v) and v == v for v in vals], dtype="bool")
    if kind == "object":
        pool = vals + [None, "x", CmpRaises(), CmpBoolRaises(), 1, np.float32(2.0)]
        return np.array([rng.choice(pool) if rng.random() < 0.2 else v for v in vals], dtype=object)
    if kind == "Float64":
        return pd.array([None if v != v else v for v in vals], dtype="Float64")
    if kind == "Int64":
        return pd.array([None if not math.isfinite(v) else int(v) for v in vals], dtype="Int64")
    if kind == "strided":
        return np.array(vals * 2, dtype="float64")[::2]
    if kind == "bigendian":
        return np.array(vals, dtype=">f8")
    raise AssertionError(kind)


KINDS = [
    "float64",
    "float64",
    "float64",
    "float32",
    "int64",
    "bool",
    "object",
    "Float64",
    "Int64",
    "strided",
    "bigendian",
]


def random_frame(rng: random.Random):
    n = rng.choice([0, 1, 2, 3, 5, 8, 13, 30, 64])
    kind = rng.choice(KINDS)
    columns = [c for c in SIGNAL_COLUMNS if rng.random() < 0.92]
    if rng.random() < 0.2:
        columns.append("extra")
    data = {c: random_values(rng, n, kind if rng.random() < 0.9 else rng.choice(KINDS)) for c in columns}
    shape = rng.random()
    if shape < 0.75:
        return pd.DataFrame(data), kind
    if shape < 0.85:
        # Columns of different lengths: Series of their own lengths in a dict.
        return {c: pd.Series(random_values(rng, rng.choice([0, 1, n, n + 3]), "float64")) for c in columns}, "dict"
    if shape < 0.9:
        return {c: np.asarray(v) for c, v in data.items()}, "dict-arrays"
    if shape < 0.95:
        cols = {c: pd.Series(v) for c, v in data.items()}
        return FakeFrame(cols, rng.choice([0, n, n + 5, n * 3])), "fake"
    return rng.choice([None, 5, "df", [], pd.DataFrame(), pd.Series([1.0, 2.0])]), "junk"


def same_objects(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


class Fuzzer:
    def __init__(self, seed: int, tmp: str, plots: int):
        self.rng = random.Random(seed)
        self.tmp = tmp
        self.counts = collections.Counter()
        self.mismatches: list[str] = []
        self.calls = 0
        self.plot_budget = plots
        self.sink = io.StringIO()
        self.frames = [random_frame(self.rng) for _ in range(300)]
        self.files = self._make_files()

    # -- inputs of the diagram functions ---------------------------------------------------------
    def _make_files(self):
        rng = self.rng
        base = int(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc).timestamp() * 1000)
        paths = []
        for k in range(40):
            n = rng.choice([0, 1, 2, 5, 20])
            cols = {
                "start_time": [base + 3_600_000 * i for i in range(n)],
                "pos": [rng.choice([0, 1, -1, 0.5, float("nan")]) for _ in range(n)],
                "price_chg": [rng.uniform(-0.02, 0.02) for _ in range(n)],
                "datetime": [f"2024-01-01 {i % 24:02d}:00:00" for i in range(n)],
                "close": [100 + i for i in range(n)],
            }
            for c in list(cols):
                if rng.random() < 0.08:
                    del cols[c]
            if rng.random() < 0.1 and "pos" in cols:
                cols["pos"] = ["x"] * n
            path = os.path.join(self.tmp, f"result_{k}.csv")
            pd.DataFrame(cols).to_csv(path, index=False)
            paths.append(path)
        bad = os.path.join(self.tmp, "bad.csv")
        with open(bad, "wb") as fh:
            fh.write(b'start_time,pos\n1,"unterminated\n\x00\xff\xfe')
        empty = os.path.join(self.tmp, "empty.csv")
        open(empty, "w").close()
        paths += [bad, empty, os.path.join(self.tmp, "missing.csv"), self.tmp]
        return paths

    def time_bound(self):
        rng = self.rng
        if rng.random() < 0.7:
            return dt.datetime(2024, 1, 1, rng.randint(0, 23), tzinfo=dt.timezone.utc) + dt.timedelta(
                hours=rng.choice([0, 0, 3, 30])
            )
        return rng.choice(
            [
                dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
                dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc),
                pd.Timestamp("2024-01-01 05:00", tz="UTC"),
                dt.datetime(2023, 1, 1),
                None,
                0,
                "2024",
                Stamp(float("nan")),
                Stamp(float("inf")),
                Stamp("x"),
                Stamp(1.7e9),
                Stamp(ValueError("ts")),
                Stamp(1e300),
            ]
        )

    def series(self):
        rng = self.rng
        n = rng.choice([0, 1, 5, 30])
        kind = rng.choice(["float64", "int64", "object", "Float64", "bool"])
        s = pd.Series(np.cumsum(np.nan_to_num(np.asarray(random_values(rng, n, "float64")), posinf=1, neginf=-1)))
        if kind != "float64":
            try:
                s = s.astype(kind)
            except Exception:
                pass
        if rng.random() < 0.3:
            s.index = pd.date_range("2024-01-01", periods=n, freq="h")
        return rng.choice([s, s, s, s.values, list(s), None, pd.DataFrame({"a": s})])

    def diagram_args(self, name: str):
        rng = self.rng
        if name == "process_file":
            return [
                rng.choice(self.files),
                rng.choice([1, 2.5, 0, -1, float("nan"), None, "2", np.float32(1)]),
                self.time_bound(),
                self.time_bound(),
            ]
        if name == "calculate_drawdown_and_recovery":
            return [self.series()]
        strategies = {f"s{k}": (rng.choice(self.files), rng.choice([1, 2, None])) for k in range(rng.randint(0, 2))}
        if rng.random() < 0.2:
            strategies = rng.choice([{"s": "ab"}, {"s": (1,)}, {1: (self.files[0], 1)}, [], None])
        n = rng.choice([0, 1, 4, 12])
        frame = pd.DataFrame(
            {
                "datetime": pd.date_range("2024-01-01", periods=n, freq="h"),
                "cumu": np.cumsum(np.asarray(random_values(rng, n, "float64"))),
                "close": np.arange(n, dtype=float) + 100,
                "drawdown": -np.abs(np.asarray(random_values(rng, n, "float64"))),
                "data": np.asarray(random_values(rng, n, "float64")),
            }
        )
        if rng.random() < 0.3 and len(frame.columns):
            frame = frame.drop(columns=rng.choice(list(frame.columns)))
        report = pd.DataFrame(
            {"param1": [1, 1, 2, 2], "param2": [1, 2, 1, 2], "SR": [rng.uniform(-1, 2) for _ in range(4)]}
        )
        if rng.random() < 0.3:
            report = rng.choice([report.drop(columns="SR"), report.iloc[:0], pd.concat([report, report])])
        if name == "plot_single_diagram":
            return [frame, report]
        if name == "plot_heatmap":
            return [report]
        if name in ("plot_data_spread", "plot_bell_curve"):
            return [frame]
        if name in ("plot_correlation", "plot_combined_equity"):
            return [strategies, self.time_bound(), self.time_bound()]
        if name == "plot_correlation_helper":
            parts = [
                pd.DataFrame(
                    {
                        "datetime": frame["datetime"] if "datetime" in frame else [],
                        f"s{k}": np.arange(len(frame), dtype=float),
                    }
                )
                for k in range(rng.randint(0, 3))
            ]
            return [rng.choice([parts, [], None, [1, 2]]), rng.choice(["t", None, 5])]
        if name == "plot_custom_correlation":
            out = tempfile.mkdtemp(dir=self.tmp)
            prefix = os.path.join(out, rng.choice(["sub/rep", "rep", ""]))
            func = rng.choice(
                [
                    lambda d: d.iloc[:, 0] if len(d.columns) else None,
                    lambda d: d["close"].pct_change(),
                    lambda d: 1 / 0,
                    lambda d: "text",
                    lambda d: None,
                ]
            )
            args = [rng.choice(self.files), prefix, func]
            if rng.random() < 0.7:
                args.append(rng.choice([0, 1, 2, -1, None, 1.5]))
            return args
        raise AssertionError(name)

    # -- argument lists ----------------------------------------------------------------------------
    def signal_args(self, name: str):
        rng = self.rng
        df, kind = rng.choice(self.frames)
        n = len(df) if hasattr(df, "__len__") else 0
        if name == "entry_exit_threshold":
            args = [df, random_window(rng, n), random_threshold(rng), random_mode(rng, band=False)]
        elif name == "entry_exit_band":
            args = [df, random_window(rng, n), random_mode(rng, band=True)]
        else:
            args = [df, random_window(rng, n), random_window(rng, n)]
        return args, kind

    def mangle(self, name: str, params, args):
        """Turns a well-formed argument list into (positional, keywords) of a random shape."""
        rng = self.rng
        r = rng.random()
        if r < 0.55:
            return args, {}
        if r < 0.75:
            # Some trailing arguments by keyword, in random order.
            k = rng.randint(0, len(args))
            kw = dict(zip(params[k:], args[k:]))
            items = list(kw.items())
            rng.shuffle(items)
            return args[:k], dict(items)
        if r < 0.85:
            # Wrong positional count.
            if rng.random() < 0.5 or not args:
                return args + [rng.choice([None, 1, "x"])] * rng.randint(1, 3), {}
            return args[: rng.randint(0, len(args) - 1)], {}
        # Bad keywords: unknown, duplicate of a positional, or missing.
        k = rng.randint(0, len(args))
        kw = dict(zip(params[k:], args[k:]))
        choice = rng.random()
        if choice < 0.35:
            kw[rng.choice(["window", "x", "DF", "rolling_window "])] = 1
        elif choice < 0.7 and k > 0:
            kw[params[rng.randint(0, k - 1)]] = args[0]
        elif kw:
            kw.pop(rng.choice(list(kw)))
        return args[:k], kw

    def invoke(self, f, params, args, kw):
        rng = self.rng
        route = rng.random()
        if route < 0.7:
            return f(*args, **kw)
        if route < 0.8:
            return type(f).__call__(f, *args, **kw)
        if route < 0.88:
            return functools.partial(f, *args[:1])(*args[1:], **kw)
        # Raw vectorcall: keyword names may be non-strings, duplicates or str subclasses.
        names = list(kw)
        values = list(kw.values())
        extra = rng.random()
        if extra < 0.3:
            names.append(rng.choice([1, None, b"df", ("df",)]))
            values.append(0)
        elif extra < 0.6 and names:
            names.append(names[0])
            values.append(values[0])
        elif extra < 0.8 and names:
            names[0] = StrSub(names[0])
        return vectorcall(f, list(args), names, values)

    # -- one call ------------------------------------------------------------------------------------
    def record(self, name, outcome):
        self.counts[f"{name}: {outcome}"] += 1

    def call_signal(self, name):
        f = getattr(signalbook, name)
        params = SIGNAL_FUNCTIONS[name]
        args, kind = self.signal_args(name)
        pos, kw = self.mangle(name, params, args)
        outcome, result = self.run(f, params, pos, kw)
        self.record(name, outcome)
        # The same values as object columns must give the same objects (or the same error).
        if isinstance(args[0], pd.DataFrame) and all(str(t) == "float64" for t in args[0].dtypes):
            outcome, result = self.run(f, params, args, {}, route=False)
            frame = as_object_frame(args[0])
            other_outcome, other = self.run(f, params, [frame] + args[1:], {}, route=False)
            if outcome.startswith("ok") != other_outcome.startswith("ok"):
                self.mismatches.append(
                    f"{name}{tuple(map(repr, args[1:]))}: {outcome} vs object {other_outcome}"
                    f" ({self.last_error}; dtypes {sorted(set(map(str, args[0].dtypes)))})"
                )
            elif outcome.startswith("ok") and not same_objects(result, other):
                self.mismatches.append(f"{name}{tuple(map(repr, args[1:]))}: results differ")

    def call_diagram(self, name):
        f = getattr(diagram, name)
        params = DIAGRAM_FUNCTIONS[name]
        args = self.diagram_args(name)
        pos, kw = self.mangle(name, params, args)
        outcome, _ = self.run(f, params, pos, kw)
        self.record(name, outcome)
        if name in PLOTTING:
            plt.close("all")

    def run(self, f, params, pos, kw, route=True):
        self.calls += 1
        try:
            with contextlib.redirect_stdout(self.sink), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = self.invoke(f, params, pos, kw) if route else f(*pos, **kw)
        except SystemError as e:  # an internal error of the module, never expected
            self.mismatches.append(f"{f.__name__}: SystemError {e}")
            return "SystemError", None
        except Exception as e:
            self.last_error = f"{type(e).__name__}: {e}"
            return f"raise {type(e).__name__}", None
        finally:
            if self.sink.tell() > 1 << 16:
                self.sink.seek(0)
                self.sink.truncate()
        if isinstance(result, list):
            bad = [x for x in result if not (x is signalbook_zero() or x in (1, -1, 0) or x != x)]
            if bad:
                self.mismatches.append(f"{f.__name__}: unexpected entries {bad[:3]!r}")
        return f"ok {type(result).__name__}", result

    def step(self):
        rng = self.rng
        r = rng.random()
        if r < 0.75:
            self.call_signal(rng.choice(list(SIGNAL_FUNCTIONS)))
        elif r < 0.97 or self.plot_budget <= 0:
            self.call_diagram(rng.choice(["process_file", "process_file", "calculate_drawdown_and_recovery"]))
        else:
            self.plot_budget -= 1
            self.call_diagram(rng.choice(sorted(PLOTTING)))


@functools.cache
def signalbook_zero():
    """The float 0.0 of the threshold warm-up block."""
    return signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": [1.0]}), 1, 1, "mr")[0]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--plots", type=int, default=40, help="at most this many plotting calls")
    ap.add_argument("--timeout", type=float, default=3600, help="dump stacks and exit after this many seconds")
    opts = ap.parse_args(argv)
    faulthandler.enable()
    faulthandler.dump_traceback_later(opts.timeout, exit=True)
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        fz = Fuzzer(opts.seed, tmp, opts.plots)
        while fz.calls < opts.calls:
            fz.step()
    faulthandler.cancel_dump_traceback_later()
    report = {
        "calls": fz.calls,
        "seconds": round(time.monotonic() - started, 1),
        "mismatches": fz.mismatches[:20],
        "mismatch_count": len(fz.mismatches),
        "outcomes": dict(sorted(fz.counts.items())),
    }
    json.dump(report, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 1 if fz.mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
