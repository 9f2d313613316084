"""Malformed input never crashes the modules: every call of the thirteen
functions ends in a result or an ordinary Python exception.

Random argument lists (wrong counts, stray, duplicate and non-string keyword
names through raw vectorcall), frames of every common dtype with NaN and
infinities, missing and extra columns, mappings whose columns differ in
length, empty frames, odd windows and mode strings.  The float64 fast path and
the generic path over object columns must agree object for object.  A longer
random run lives in benchmarks/soak_fuzz.py; a short one runs here in a
subprocess, so a crash fails one test instead of the whole session.

One file: the strategies, the argument builders and the properties share one set of frame generators.
"""

import contextlib
import datetime as dt
import functools
import io
import json
import math
import os
import subprocess
import sys
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Duravuze import diagram, signalbook
from support import SIGNAL_MODES, object_copy

# Odd elements and a frame stand-in shared with the long soak run.
from support.fuzz import SIGNAL_COLUMNS as COLUMNS
from support.fuzz import SIGNAL_PARAMS, Stamp, StrSub, vectorcall
from support.fuzz import CmpRaises as Unordered
from support.fuzz import FakeFrame as Mapping

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

FUZZ = settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
FEW = settings(max_examples=12, deadline=None, suppress_health_check=list(HealthCheck))


def quiet_call(fn, *args, **kw):
    """Calls fn with stdout and warnings swallowed; returns ('ok', result) or ('raise', exception)."""
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "ok", fn(*args, **kw)
        except SystemError:  # an internal error of the module
            raise
        except Exception as e:
            return "raise", e


# -- strategies -------------------------------------------------------------------------------------

floats = st.one_of(
    st.floats(-4, 4, allow_nan=False, width=64).map(lambda x: round(x, 1)),
    st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, -1.0]),
)
DTYPES = ["float64", "float32", "int64", "bool", "object", "Float64", "Int64"]


def column(values, dtype):
    if dtype in ("float64", "float32"):
        return np.array(values, dtype=dtype)
    if dtype == "int64":
        return np.array([int(v) if math.isfinite(v) else 0 for v in values], dtype="int64")
    if dtype == "bool":
        return np.array([v > 0 for v in values], dtype=bool)
    if dtype == "object":
        return np.array([None if v == 1.0 else Unordered() if v == -1.0 else v for v in values], dtype=object)
    if dtype == "Float64":
        return pd.array([None if math.isnan(v) else v for v in values], dtype="Float64")
    return pd.array([int(v) if math.isfinite(v) else None for v in values], dtype="Int64")


@st.composite
def frames(draw, float64_only=False):
    n = draw(st.integers(0, 25))
    names = draw(st.lists(st.sampled_from(COLUMNS + ["extra"]), unique=True, min_size=0, max_size=10))
    if float64_only:
        names = COLUMNS
    values = {c: draw(st.lists(floats, min_size=n, max_size=n)) for c in names}
    if float64_only:
        return pd.DataFrame({c: np.array(v, dtype="float64") for c, v in values.items()})
    shape = draw(st.sampled_from(["frame", "frame", "frame", "mixed", "series-dict", "array-dict", "mapping"]))
    if shape == "frame":
        dtype = draw(st.sampled_from(DTYPES))
        return pd.DataFrame({c: column(v, dtype) for c, v in values.items()})
    if shape == "mixed":
        return pd.DataFrame({c: column(v, draw(st.sampled_from(DTYPES))) for c, v in values.items()})
    # Columns of their own lengths, with a length that is nobody's.
    cols = {c: np.array(v[: draw(st.integers(0, n))], dtype="float64") for c, v in values.items()}
    if shape == "array-dict":
        return cols
    series = {c: pd.Series(v) for c, v in cols.items()}
    if shape == "series-dict":
        return series
    return Mapping(series, draw(st.integers(0, 3 * n + 3)))


windows = st.one_of(
    st.integers(-3, 30),
    st.sampled_from([0, 10**20, 2**61, -(2**70), 2.5, 1.0, None, True, "2", np.int64(3), math.nan]),
)
thresholds = st.one_of(
    st.sampled_from([0, 1, 0.5, 1.5, -1, 2**60, 10**40]),
    st.sampled_from([math.nan, math.inf, -math.inf, np.float32(0.5), np.int64(1), None, "1", 1 + 1j, True]),
)


@st.composite
def modes(draw):
    m = draw(st.sampled_from(SIGNAL_MODES))
    return draw(
        st.sampled_from(
            [
                m,
                m,
                m,
                m.upper(),
                m + " ",
                m[:-1],
                m + "\x00",
                m + "\ud800",
                StrSub(m),
                m.encode(),
                None,
                3,
                ["mr"],
            ]
        )
    )


# -- raw vectorcall ---------------------------------------------------------------------------------

ROUTES = ["plain", "type-call", "partial", "vectorcall"]


def call_route(route, f, args, kw):
    if route == "plain":
        return f(*args, **kw)
    if route == "type-call":
        return type(f).__call__(f, *args, **kw)
    if route == "partial":
        return functools.partial(f, *args[:1])(*args[1:], **kw)
    return vectorcall(f, args, list(kw), list(kw.values()))


def check_signal_result(result):
    assert isinstance(result, list)
    for x in result:
        assert x != x or x in (0, 1, -1), x


# -- signal functions -------------------------------------------------------------------------------


@FUZZ
@given(
    df=frames(),
    window=windows,
    window2=windows,
    threshold=thresholds,
    mode=modes(),
    name=st.sampled_from(sorted(SIGNAL_PARAMS)),
    route=st.sampled_from(ROUTES),
    split=st.integers(0, 4),
)
def test_signal_functions_end_in_result_or_exception(df, window, window2, threshold, mode, name, route, split):
    f = getattr(signalbook, name)
    params = SIGNAL_PARAMS[name]
    args = {
        "entry_exit_threshold": [df, window, threshold, mode],
        "entry_exit_band": [df, window, mode],
        "entry_exit_macd": [df, window, window2],
    }[name]
    split = min(split, len(args))
    kw = dict(zip(params[split:], args[split:]))
    outcome, value = quiet_call(call_route, route, f, args[:split], kw)
    if outcome == "ok":
        check_signal_result(value)


@FUZZ
@given(
    name=st.sampled_from(sorted(SIGNAL_PARAMS)),
    npos=st.integers(0, 6),
    names=st.lists(
        st.sampled_from(
            [
                "df",
                "rolling_window",
                "threshold",
                "duravuze_mode",
                "rolling_window1",
                "rolling_window2",
                "window",
                "",
                1,
                None,
                b"df",
                StrSub("df"),
            ]
        ),
        max_size=6,
    ),
    route=st.sampled_from(ROUTES),
)
def test_any_argument_shape_binds_or_raises_type_error(name, npos, names, route):
    """Wrong counts, unknown, duplicate and non-string keyword names."""
    f = getattr(signalbook, name)
    df = pd.DataFrame({c: [1.0, -2.0, 0.5] for c in COLUMNS})
    pool = [df, 1, 1.0, "mr", 2, 3]
    positional = pool[:npos] if npos <= len(pool) else pool + [0] * (npos - len(pool))
    values = [pool[k % len(pool)] for k in range(len(names))]
    if route == "vectorcall":
        outcome, value = quiet_call(vectorcall, f, positional, names, values)
    else:
        kw = {}
        for key, v in zip(names, values):
            if isinstance(key, str):
                kw[key] = v
        outcome, value = quiet_call(call_route, route, f, positional, kw)
    if outcome == "ok":
        check_signal_result(value)


@FUZZ
@given(
    df=frames(float64_only=True),
    window=st.integers(-2, 27),
    threshold=st.sampled_from([0, 1, 0.5, -1, 1.5]),
    mode=st.sampled_from(SIGNAL_MODES),
    name=st.sampled_from(sorted(SIGNAL_PARAMS)),
    window2=st.integers(0, 27),
)
def test_fast_path_and_generic_path_agree(df, window, threshold, mode, name, window2):
    f = getattr(signalbook, name)
    args = {
        "entry_exit_threshold": (window, threshold, mode),
        "entry_exit_band": (window, mode),
        "entry_exit_macd": (window, window2),
    }[name]
    fast = quiet_call(f, df.copy(), *args)
    generic = quiet_call(f, object_copy(df), *args)
    assert fast[0] == generic[0]
    if fast[0] == "ok":
        assert len(fast[1]) == len(generic[1])
        assert all(a is b for a, b in zip(fast[1], generic[1]))
    else:
        assert type(fast[1]) is type(generic[1]) and str(fast[1]) == str(generic[1])


def test_surrogate_mode_is_an_unsupported_mode():
    df = pd.DataFrame({c: [1.0, 2.0] for c in COLUMNS})
    for f, args in [
        (signalbook.entry_exit_threshold, (df, 1, 1, "mr\ud800")),
        (signalbook.entry_exit_band, (df, 1, "mr\ud800")),
    ]:
        buf = io.StringIO()
        with contextlib.redirect_stdout(buf):
            result = f(*args)
        assert len(result) == 1
        assert "Unsupported duravuze_mode 'mr\ud800'" in buf.getvalue()


# -- diagram functions ------------------------------------------------------------------------------

HOUR_MS = 3_600_000
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
BASE_MS = int(START.timestamp() * 1000)


time_bounds = st.one_of(
    st.integers(-5, 40).map(lambda h: START + dt.timedelta(hours=h)),
    st.sampled_from(
        [
            None,
            0,
            "2024",
            Stamp(math.nan),
            Stamp(math.inf),
            Stamp("x"),
            Stamp(1e300),
            pd.Timestamp("2024-01-01 03:00", tz="UTC"),
        ]
    ),
)


@st.composite
def result_files(draw, tmp_path_factory):
    n = draw(st.integers(0, 12))
    cols = {
        "start_time": [BASE_MS + HOUR_MS * i for i in range(n)],
        "pos": draw(st.lists(st.sampled_from([0, 1, -1, 0.5, math.nan]), min_size=n, max_size=n)),
        "price_chg": draw(st.lists(floats, min_size=n, max_size=n)),
        "datetime": [f"2024-01-01 {i % 24:02d}:00" for i in range(n)],
        "close": list(range(n)),
    }
    for c in draw(st.lists(st.sampled_from(list(cols)), unique=True, max_size=2)):
        del cols[c]
    path = tmp_path_factory.mktemp("files") / "result.csv"
    if draw(st.booleans()) and n:
        pd.DataFrame(cols).to_csv(path, index=False)
    else:
        path.write_bytes(draw(st.sampled_from([b"", b"a,b\n1", b'start_time,pos\n1,"x\n\xff', b"\x00\x00"])))
    return str(path)


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    data=st.data(), leverage=st.sampled_from([1, 2.5, 0, -1, math.nan, None, "2"]), start=time_bounds, end=time_bounds
)
def test_process_file_ends_in_result_or_exception(tmp_path_factory, data, leverage, start, end):
    path = data.draw(result_files(tmp_path_factory))
    outcome, value = quiet_call(diagram.process_file, path, leverage, start, end)
    if outcome == "ok":
        assert list(value.columns) == ["datetime", "new_pnl", "new_cumu", "close"]


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    values=st.lists(floats, max_size=30),
    dtype=st.sampled_from(["float64", "int64", "object", "Float64"]),
    dated=st.booleans(),
)
def test_drawdown_ends_in_result_or_exception(values, dtype, dated):
    s = pd.Series(np.cumsum(values)) if values else pd.Series([], dtype="float64")
    with contextlib.suppress(Exception):
        s = s.astype(dtype)
    if dated:
        s.index = pd.date_range("2024-01-01", periods=len(s), freq="h")
    outcome, value = quiet_call(diagram.calculate_drawdown_and_recovery, s)
    if outcome == "ok":
        assert isinstance(value, tuple) and len(value) == 2


def small_frame(n=6, drop=()):
    df = pd.DataFrame(
        {
            "datetime": pd.date_range("2024-01-01", periods=n, freq="h"),
            "cumu": np.linspace(0, 1, n) * np.r_[1, -1].repeat((n + 1) // 2)[:n],
            "close": np.arange(n, dtype=float) + 100,
            "drawdown": -np.linspace(0, 0.5, n),
            "data": np.r_[np.nan, np.linspace(-1, 1, n - 1)] if n else [],
        }
    )
    return df.drop(columns=list(drop))


REPORT = pd.DataFrame({"param1": [1, 1, 2, 2], "param2": [1, 2, 1, 2], "SR": [0.5, 1.0, -0.2, np.inf]})

PLOT_CASES = [
    ("plot_single_diagram", lambda tmp: (small_frame(), REPORT)),
    ("plot_single_diagram", lambda tmp: (small_frame(drop=["drawdown"]), REPORT)),
    ("plot_single_diagram", lambda tmp: (small_frame(0), REPORT.iloc[:0])),
    ("plot_heatmap", lambda tmp: (REPORT.drop(columns="SR"),)),
    ("plot_heatmap", lambda tmp: (pd.concat([REPORT, REPORT]),)),
    ("plot_heatmap", lambda tmp: (None,)),
    ("plot_data_spread", lambda tmp: (small_frame(1),)),
    ("plot_data_spread", lambda tmp: (small_frame(drop=["close"]),)),
    ("plot_bell_curve", lambda tmp: (small_frame(),)),
    ("plot_bell_curve", lambda tmp: (small_frame(0),)),
    ("plot_bell_curve", lambda tmp: ({"data": "text"},)),
    ("plot_correlation", lambda tmp: ({"a": (str(tmp / "missing.csv"), 1)}, START, START)),
    ("plot_correlation", lambda tmp: ({"a": "xy", 1: None}, None, None)),
    ("plot_correlation", lambda tmp: ([], START, START)),
    ("plot_correlation_helper", lambda tmp: ([], "t")),
    ("plot_correlation_helper", lambda tmp: ([small_frame()[["datetime", "data"]]], None)),
    ("plot_correlation_helper", lambda tmp: ([1, 2], "t")),
    ("plot_combined_equity", lambda tmp: ({"a": (str(tmp / "missing.csv"), 1)}, START, START)),
    ("plot_combined_equity", lambda tmp: ({}, START, START)),
    ("plot_combined_equity", lambda tmp: (None, 1, 2)),
    ("plot_custom_correlation", lambda tmp: (str(tmp / "missing.csv"), str(tmp / "out" / "rep"), len)),
    (
        "plot_custom_correlation",
        lambda tmp: (write(tmp, "a,b\n1,2\n2,3\n3,5\n"), str(tmp / "o" / "r"), lambda d: d["a"], 2),
    ),
    ("plot_custom_correlation", lambda tmp: (write(tmp, "a,b\n1,2\n"), str(tmp / "r"), lambda d: 1 / 0)),
    ("plot_custom_correlation", lambda tmp: (write(tmp, "a,b\n1,x\n2,y\n"), str(tmp / "r"), lambda d: d["a"], -3)),
    ("plot_custom_correlation", lambda tmp: (write(tmp, ""), str(tmp / "r"), lambda d: "s", None)),
]


def write(tmp, text):
    path = tmp / f"data{len(list(tmp.iterdir()))}.csv"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("name,make", PLOT_CASES, ids=[f"{n}-{k}" for k, (n, _) in enumerate(PLOT_CASES)])
def test_plot_functions_end_in_result_or_exception(tmp_path, name, make):
    f = getattr(diagram, name)
    args = make(tmp_path)
    outcome, value = quiet_call(f, *args)
    plt.close("all")
    if outcome == "ok":
        assert value is None
    # Every argument shape of the binding, too.
    for route in ROUTES:
        quiet_call(call_route, route, f, list(args) + [None] * 3, {})
        quiet_call(call_route, route, f, [], {"no_such_argument": 1})
    quiet_call(vectorcall, f, list(args)[:1], [1, None], [2, 3])
    plt.close("all")


# -- the soak run, short ----------------------------------------------------------------------------


def test_short_soak_run_in_subprocess():
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.run(
        [
            sys.executable,
            os.path.join(ROOT, "benchmarks", "soak_fuzz.py"),
            "--calls",
            "3000",
            "--seed",
            "5",
            "--plots",
            "6",
            "--timeout",
            "600",
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=900,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    report = json.loads(proc.stdout)
    # the run stops at the first step that reaches 3000 calls; a step makes at most three
    assert 3000 <= report["calls"] <= 3002
    assert report["mismatches"] == [] and report["mismatch_count"] == 0
