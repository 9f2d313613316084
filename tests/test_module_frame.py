"""What the interpreter sees of both modules: functions, binding, tracebacks, loading.

One file for the module frame that both modules share: each section runs on both.
"""

import builtins
import copy
import functools
import inspect
import pickle
import pydoc
import subprocess
import sys
import textwrap
import traceback
import types
import weakref
from pathlib import Path

import pandas as pd
import pytest

from Duravuze import diagram, signalbook

SOURCES = Path(__file__).resolve().parents[1] / "src"  # traceback file names are paths from here

FUNCTIONS = {
    signalbook: {
        "entry_exit_threshold": (
            ("df", "rolling_window", "threshold", "duravuze_mode"),
            ("data", "position", "i", "sma", "upper_threshold", "lower_threshold", "ema", "wma"),
        ),
        "entry_exit_band": (
            ("df", "rolling_window", "duravuze_mode"),
            ("upper_band", "lower_band", "sma", "ema", "wma", "data", "position", "i"),
        ),
        "entry_exit_macd": (
            ("df", "rolling_window1", "rolling_window2"),
            ("rolling_window", "position", "macd", "signal", "i"),
        ),
    },
    diagram: {
        "plot_single_diagram": (
            ("df", "report_df"),
            (
                "fig",
                "ax1",
                "line1",
                "ax2",
                "line2",
                "trough_index",
                "trough_value",
                "trough_date",
                "peak_index",
                "peak_value",
                "peak_date",
            ),
        ),
        "plot_heatmap": (
            ("report_df",),
            ("pivot_table", "rows", "cols", "fig_size", "fig", "ax1", "font_size", "cmap", "ax2"),
        ),
        "plot_data_spread": (("df",), ("fig", "ax1", "ax2")),
        "plot_correlation": (
            ("file_paths", "start_time", "end_time"),
            (
                "returns_list",
                "pnl_list",
                "strategy_name",
                "file_path",
                "leverage",
                "strategy_data",
                "cumulative_returns",
                "time",
                "periodic_returns",
                "strategy_returns",
                "pnl",
                "time_pnl",
                "strategy_pnl",
                "e",
            ),
        ),
        "plot_correlation_helper": (("data_list", "title"), ("merged_data", "other", "correlation_matrix", "size")),
        "process_file": (("file_path", "leverage", "start_time", "end_time"), ("df", "start_time_ms", "end_time_ms")),
        "calculate_drawdown_and_recovery": (
            ("cumu_series",),
            (
                "cumu_max",
                "drawdown",
                "mdd",
                "mdd_start_idx",
                "recovery_idxs",
                "recovery_period",
                "recovery_period_days",
            ),
        ),
        "plot_combined_equity": (
            ("file_paths", "start_time", "end_time"),
            (
                "cumu_list",
                "pnl_list",
                "close_list",
                "strategy_name",
                "file_path",
                "leverage",
                "df",
                "e",
                "pnl_merge",
                "total_pnl",
                "sharp_ratio",
                "ar",
                "total_cumu",
                "mdd",
                "recovery_period",
                "cr",
                "merged_cumu",
                "other",
                "merged_returns_without_datetime",
                "total_cumulative_returns",
                "fig",
                "ax1",
                "line1",
                "ax2",
                "merged_close",
                "line2",
                "fig1",
                "axa",
                "col",
                "axb",
            ),
        ),
        "plot_bell_curve": (("df",), ("data", "mu", "std", "xmin", "xmax", "x", "p")),
        "plot_custom_correlation": (
            ("file_path", "output_file_prefix", "target_series_func", "max_lag"),
            (
                "output_dir",
                "df",
                "e",
                "target_series",
                "target_name",
                "numeric_cols",
                "methods",
                "correlation_data",
                "method",
                "corr_matrix",
                "target_corr",
                "sorted_corr",
                "output_file",
                "lag",
                "lag_col",
                "lag_data",
                "col",
            ),
        ),
    },
}
DOCS = {
    "plot_correlation_helper": "Helper function to plot correlation matrix.",
    "process_file": "Process a single file to calculate PnL and cumulative returns.",
    "calculate_drawdown_and_recovery": "Calculate max drawdown and recovery period.",
    "plot_custom_correlation": "Plot/save correlation of all numeric columns against a custom target series, "
    "including lag analysis.",
}
ALL = [(mod, name, params, local) for mod, fns in FUNCTIONS.items() for name, (params, local) in fns.items()]


def source_line(filename, line):
    return (SOURCES / filename).read_text().splitlines()[line - 1]


@pytest.mark.parametrize("mod, name, params, local", ALL, ids=[a[1] for a in ALL])
def test_function_objects(mod, name, params, local):
    f = getattr(mod, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == mod.__name__
    assert f.__doc__ == DOCS.get(name)
    assert f.__defaults__ == ((24,) if name == "plot_custom_correlation" else None)
    code = f.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_argcount == len(params) and code.co_kwonlyargcount == 0 and code.co_posonlyargcount == 0
    assert code.co_varnames == params + local
    assert code.co_name == name
    assert code.co_filename == f"cpp/modules/{mod.__name__.split('.')[1]}.cpp"
    assert f" {name}(" in source_line(code.co_filename, code.co_firstlineno)
    sig = inspect.signature(f)
    assert tuple(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    # pickled and copied by reference, like module-level Python functions
    assert pickle.loads(pickle.dumps(f)) is f and copy.deepcopy(f) is f
    assert repr(f).startswith(f"<function {name} at 0x")
    assert f"{name}({', '.join(str(p) for p in sig.parameters.values())})" in pydoc.render_doc(
        f, renderer=pydoc.plaintext
    )


def test_functions_bind_as_methods_like_python_functions():
    class Holder:
        band = signalbook.entry_exit_band

    with pytest.raises(TypeError, match=r"entry_exit_band\(\) takes exactly 3 positional arguments \(4 given\)"):
        Holder().band(1, 2, 3)


def test_module_namespace():
    import matplotlib.pyplot
    import numpy
    import scipy.stats
    import seaborn
    from matplotlib.ticker import MaxNLocator

    import Duravuze.formula

    assert signalbook.np is numpy and signalbook.formula is Duravuze.formula
    assert (diagram.plt, diagram.sns, diagram.pd, diagram.np, diagram.stats, diagram.MaxNLocator) == (
        matplotlib.pyplot,
        seaborn,
        pd,
        numpy,
        scipy.stats,
        MaxNLocator,
    )
    assert diagram.__test__ == {} and diagram.__doc__ is None and signalbook.__doc__ is None
    assert signalbook.__builtins__ is builtins and diagram.__builtins__ is builtins
    assert list(diagram.__dict__).index("plot_single_diagram") < list(diagram.__dict__).index("__test__")


D = pd.DataFrame()
BINDING = [
    (signalbook.entry_exit_macd, (D, 5), {}, "entry_exit_macd() takes exactly 3 positional arguments (2 given)"),
    (
        signalbook.entry_exit_threshold,
        (D, 5, 1.0, "mr", 7),
        {},
        "entry_exit_threshold() takes exactly 4 positional arguments (5 given)",
    ),
    (
        signalbook.entry_exit_band,
        (D, 20, "mr"),
        {"window": 3},
        "entry_exit_band() got an unexpected keyword argument 'window'",
    ),
    (
        signalbook.entry_exit_band,
        (D, 20, "mr", 3),
        {},
        "entry_exit_band() takes exactly 3 positional arguments (4 given)",
    ),
    (
        signalbook.entry_exit_band,
        (D, 20),
        {"duravuze_mode": "mr", "df": D},
        "entry_exit_band() got multiple values for keyword argument 'df'",
    ),
    (
        signalbook.entry_exit_band,
        (),
        {"df": D, "duravuze_mode": "mr"},
        "entry_exit_band() takes exactly 3 positional arguments (1 given)",
    ),
    (
        signalbook.entry_exit_band,
        (D, 1, 2, 3),
        {"df": D},
        "entry_exit_band() takes exactly 3 positional arguments (4 given)",
    ),
    (
        signalbook.entry_exit_threshold,
        (),
        {"rolling_window": 1},
        "entry_exit_threshold() takes exactly 4 positional arguments (0 given)",
    ),
    (diagram.process_file, (1, 2, 3), {}, "process_file() takes exactly 4 positional arguments (3 given)"),
    (diagram.plot_bell_curve, (), {}, "plot_bell_curve() takes exactly 1 positional arguments (0 given)"),
    (
        diagram.plot_custom_correlation,
        (1, 2),
        {},
        "plot_custom_correlation() takes at least 3 positional arguments (2 given)",
    ),
    (
        diagram.plot_custom_correlation,
        (1, 2, 3, 4, 5),
        {},
        "plot_custom_correlation() takes at most 4 positional arguments (5 given)",
    ),
    (
        diagram.plot_custom_correlation,
        (1, 2, 3, 4, 5),
        {"x": 1},
        "plot_custom_correlation() takes at most 4 positional arguments (5 given)",
    ),
    (
        diagram.plot_custom_correlation,
        (1,),
        {"target_series_func": 3},
        "plot_custom_correlation() takes at least 3 positional arguments (1 given)",
    ),
    (
        diagram.plot_custom_correlation,
        (1, 2, 3),
        {"max_lag": 1, "file_path": 2},
        "plot_custom_correlation() got multiple values for keyword argument 'file_path'",
    ),
    (
        diagram.calculate_drawdown_and_recovery,
        (),
        {"cumu_series": 1, "window": 3},
        "calculate_drawdown_and_recovery() got an unexpected keyword argument 'window'",
    ),
    (
        diagram.plot_heatmap,
        (D,),
        {"report_df": D},
        "plot_heatmap() got multiple values for keyword argument 'report_df'",
    ),
]


@pytest.mark.parametrize("f, args, kwargs, message", BINDING)
def test_binding_errors(f, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value) == message
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == f"{f.__module__}.{f.__name__}"
    assert entry.lineno == f.__code__.co_firstlineno


def test_keyword_names_must_be_strings():
    # CPython refuses such calls before they reach a function; the function's
    # own check serves callers that build a keyword tuple by other means.
    with pytest.raises(TypeError, match="keywords must be strings"):
        signalbook.entry_exit_band(**{1: 2})


def test_plot_custom_correlation_binds_default(monkeypatch):
    seen = []
    monkeypatch.setattr(
        diagram,
        "os",
        types.SimpleNamespace(
            path=types.SimpleNamespace(dirname=lambda p: seen.append(p) or (_ for _ in ()).throw(RuntimeError("stop")))
        ),
    )
    assert diagram.plot_custom_correlation.__defaults__ == (24,)  # max_lag left out: bound to its default
    with pytest.raises(RuntimeError, match="stop"):
        diagram.plot_custom_correlation("f.csv", "out/prefix", len)
    assert seen == ["out/prefix"]


def test_body_failure_points_at_the_failing_statement():
    with pytest.raises(KeyError) as info:
        signalbook.entry_exit_threshold(pd.DataFrame({"x": [1.0]}), 1, 1, "mr")
    entries = traceback.extract_tb(info.value.__traceback__)
    ours = [e for e in entries if e.name == "Duravuze.signalbook.entry_exit_threshold"]
    assert len(ours) == 1 and ours[0].filename == "cpp/modules/signalbook.cpp"
    assert 'df["processed_data"].attr("values")' in source_line(ours[0].filename, ours[0].lineno)
    # the entry sits between the caller's frame and the frame that raised
    assert entries.index(ours[0]) == 1

    with pytest.raises(KeyError) as info:
        signalbook.entry_exit_macd(pd.DataFrame({"MACD": [1.0]}), 0, 0)
    entry = [
        e for e in traceback.extract_tb(info.value.__traceback__) if e.name == "Duravuze.signalbook.entry_exit_macd"
    ][0]
    assert 'df["Signal"]' in source_line(entry.filename, entry.lineno)


def test_missing_global_raises_name_error(monkeypatch):
    monkeypatch.delattr(signalbook, "np")
    with pytest.raises(NameError) as info:
        signalbook.entry_exit_band(
            pd.DataFrame({c: [1.0] for c in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}), 0, "mr"
        )
    assert str(info.value) == "name 'np' is not defined"


def test_globals_fall_back_to_builtins(monkeypatch):
    monkeypatch.setattr(signalbook, "np", None, raising=True)
    monkeypatch.delattr(signalbook, "np")
    monkeypatch.setattr(builtins, "np", types.SimpleNamespace(nan="from builtins"), raising=False)
    cols = {c: [1.0] for c in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}
    assert signalbook.entry_exit_band(pd.DataFrame(cols), 1, "mr") == ["from builtins"]


def test_print_is_the_builtin_kept_at_load(monkeypatch, capsys):
    monkeypatch.setattr(builtins, "print", lambda *a, **k: None)
    signalbook.entry_exit_threshold(pd.DataFrame({"processed_data": [1.0]}), 0, 1, "nope")
    assert "Unsupported duravuze_mode 'nope'" in capsys.readouterr().out


def test_cpp_exceptions_do_not_escape():
    class Evil:
        def __len__(self):
            raise MemoryError("no room")

        def __getitem__(self, key):
            return types.SimpleNamespace(values=[1.0])

    with pytest.raises(MemoryError, match="no room"):
        signalbook.entry_exit_threshold(Evil(), 0, 1, "mr")


# ---------------------------------------------------------------------------
# loading, in fresh interpreters


def run_python(code, **kw):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, **kw
    )


def test_failed_load_then_retry():
    out = run_python("""
        import sys, traceback
        sys.modules["Duravuze.formula"] = None
        try:
            import Duravuze.signalbook
        except ImportError as e:
            tb = traceback.format_exception(e)
            print(type(e).__name__, any("init Duravuze.signalbook" in l for l in tb))
        del sys.modules["Duravuze.formula"]
        import Duravuze.signalbook as sb
        print(sorted(n for n in vars(sb) if n.startswith("entry")))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "ModuleNotFoundError True",
        "['entry_exit_band', 'entry_exit_macd', 'entry_exit_threshold']",
    ]


def test_failed_diagram_load_then_retry():
    out = run_python("""
        import sys, traceback
        sys.modules["seaborn"] = None
        try:
            import Duravuze.diagram
        except ImportError as e:
            print(type(e).__name__, "init Duravuze.diagram" in "".join(traceback.format_exception(e)))
        del sys.modules["seaborn"]
        import Duravuze.diagram as d
        print(d.process_file.__name__, d.__test__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ModuleNotFoundError True", "process_file {}"]


@pytest.mark.parametrize("module", ["signalbook", "diagram"])
def test_reimport_and_reload_run_no_body_again(module):
    out = run_python(f"""
        import importlib, sys
        import Duravuze.{module} as m
        fns = dict(vars(m))
        del sys.modules["Duravuze.{module}"]
        import Duravuze.{module} as m2
        m3 = importlib.reload(m2)
        print(m is m2 is m3, all(vars(m)[k] is v for k, v in fns.items() if callable(v)))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("module", ["signalbook", "diagram"])
def test_second_module_object_is_refused(module):
    out = run_python(f"""
        import importlib.util
        from importlib.util import find_spec as locate, module_from_spec as new_module
        found = locate("Duravuze.{module}")
        a = new_module(found)
        b = new_module(found)
        found.loader.exec_module(a)
        try:
            found.loader.exec_module(b)
        except RuntimeError as e:
            print(e)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (f"Module '{module}' has already been imported. Re-initialisation is not supported.")


def test_legacy_subinterpreter_is_refused():
    out = run_python("""
        import _testcapi
        import Duravuze.signalbook as sb
        import pandas as pd
        code = "import Duravuze.signalbook"
        r = _testcapi.run_in_subinterp(code)
        print("status", r)
        print(sb.entry_exit_threshold(pd.DataFrame({"processed_data": [5.0, -5.0]}), 0, 1, "mr"))
    """)
    assert out.returncode == 0, out.stderr
    assert "status -1" in out.stdout and "[-1, 1]" in out.stdout
    assert (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    ) in out.stderr


def test_repeated_keyword_through_raw_vectorcall():
    """Keyword tuples built by C callers are checked like any others."""
    import ctypes

    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    df = pd.DataFrame({"MACD": [1.0], "Signal": [0.0]})
    args = (ctypes.py_object * 4)(df, 1, 2, 3)
    with pytest.raises(
        TypeError,
        match=r"^entry_exit_macd\(\) got multiple values for keyword argument "
        r"'rolling_window2'$",
    ):
        api.PyObject_Vectorcall(signalbook.entry_exit_macd, args, 2, ("rolling_window2", "rolling_window2"))
    with pytest.raises(TypeError, match=r"^entry_exit_macd\(\) keywords must be strings$"):
        api.PyObject_Vectorcall(signalbook.entry_exit_macd, args, 2, ("rolling_window2", 7))
    args = (ctypes.py_object * 3)(df, 1, 2)
    raw = api.PyObject_Vectorcall(signalbook.entry_exit_macd, args, 2, ("rolling_window2",))
    assert str(raw) == str(signalbook.entry_exit_macd(df, 1, rolling_window2=2)) == "[nan, nan]"


# ---------------------------------------------------------------------------
# weak references and defaults, as for Python functions


@pytest.mark.parametrize("f", [signalbook.entry_exit_band, diagram.process_file], ids=["signalbook", "diagram"])
def test_functions_take_weak_references(f):
    ref = weakref.ref(f)
    assert ref() is f
    cache = weakref.WeakKeyDictionary({f: "kept"})
    assert cache[f] == "kept"
    wrapped = functools.lru_cache(maxsize=None)(f)
    assert functools.update_wrapper(lambda: None, f).__wrapped__ is f and wrapped.__wrapped__ is f


def test_a_collected_function_clears_its_weak_references():
    code = """
        import gc, weakref
        import Duravuze.signalbook as sb
        f = sb.entry_exit_macd
        ref = weakref.ref(f)
        del sb.entry_exit_macd, f
        gc.collect()
        print(ref() is None)
    """
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


class Stamp:
    """A time bound that reports its use and stops the body there."""

    def __init__(self, name):
        self.name = name

    def timestamp(self):
        raise LookupError(self.name)


@pytest.mark.parametrize(
    "defaults, args, expected",
    [
        (("unused", "tail.csv", 2.0, Stamp("start"), Stamp("end")), (), ("tail.csv", "start")),
        ((Stamp("start"), Stamp("end")), ("given.csv", 1.0), ("given.csv", "start")),
        ((Stamp("end"),), ("given.csv", 1.0, Stamp("given start")), ("given.csv", "given start")),
        ((Stamp("end"),), ("given.csv",), "process_file() takes at least 3 positional arguments (1 given)"),
        ((), ("given.csv",), "process_file() takes exactly 4 positional arguments (1 given)"),
    ],
)
def test_defaults_bind_to_the_last_parameters(defaults, args, expected, monkeypatch):
    """As for a Python function: the last default goes with the last parameter."""
    read = []
    monkeypatch.setattr(diagram, "pd", types.SimpleNamespace(read_csv=lambda path: read.append(path)))
    monkeypatch.setattr(diagram.process_file, "__defaults__", defaults)
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            diagram.process_file(*args)
        assert str(info.value) == expected
        return
    with pytest.raises(LookupError) as info:
        diagram.process_file(*args)
    assert (read[0], info.value.args[0]) == expected
