"""Elements of the fuzz runs (tests/test_fuzz.py and benchmarks/soak_fuzz.py):
the parameter names of every function, odd elements, a frame stand-in, a time
bound, and a raw vectorcall."""

from __future__ import annotations

import ctypes

SIGNAL_PARAMS = {
    "entry_exit_threshold": ("df", "rolling_window", "threshold", "duravuze_mode"),
    "entry_exit_band": ("df", "rolling_window", "duravuze_mode"),
    "entry_exit_macd": ("df", "rolling_window1", "rolling_window2"),
}
DIAGRAM_PARAMS = {
    "plot_single_diagram": ("df", "report_df"),
    "plot_heatmap": ("report_df",),
    "plot_data_spread": ("df",),
    "plot_correlation": ("file_paths", "start_time", "end_time"),
    "plot_correlation_helper": ("data_list", "title"),
    "process_file": ("file_path", "leverage", "start_time", "end_time"),
    "calculate_drawdown_and_recovery": ("cumu_series",),
    "plot_combined_equity": ("file_paths", "start_time", "end_time"),
    "plot_bell_curve": ("df",),
    "plot_custom_correlation": ("file_path", "output_file_prefix", "target_series_func", "max_lag"),
}
#: Every column any signal function reads.
SIGNAL_COLUMNS = ["processed_data", "upper_band", "lower_band", "sma", "ema", "wma", "data", "MACD", "Signal"]


class StrSub(str):
    """A str subclass: compared through its own equality, not looked up."""


class EqRaises:
    def __eq__(self, other):
        raise RuntimeError("eq")

    __hash__ = object.__hash__


class BoolRaises:
    def __bool__(self):
        raise ValueError("bool")


class CmpRaises:
    """An element whose comparisons fail."""

    def _fail(self, other):
        raise ArithmeticError("cmp")

    __lt__ = __gt__ = __le__ = __ge__ = _fail


class CmpBoolRaises:
    """An element whose comparisons return an object without a truth value."""

    def _obj(self, other):
        return BoolRaises()

    __lt__ = __gt__ = __le__ = __ge__ = _obj


class FakeFrame:
    """A mapping with a length of its own choosing."""

    def __init__(self, columns, length):
        self.columns, self.length = columns, length

    def __getitem__(self, key):
        return self.columns[key]

    def __len__(self):
        return self.length


class Stamp:
    """A time bound with nothing but ``timestamp()``; an exception as its value is raised."""

    def __init__(self, value):
        self.value = value

    def timestamp(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


# A prototype of its own (ctypes.pythonapi's attribute is shared, and other tests set its types).  The
# names are a tuple or NULL: a py_object argument would pass None as the object None, which the
# protocol does not allow (a function may take it for a tuple).
_vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p
)(("PyObject_Vectorcall", ctypes.pythonapi))


def vectorcall(f, positional, kwnames=(), kwvalues=()):
    """`f` called through PyObject_Vectorcall with any keyword names, strings or not (NULL for none)."""
    values = list(positional) + list(kwvalues)
    arr = (ctypes.py_object * max(1, len(values)))(*values)
    names = tuple(kwnames) if kwnames else None  # held until the call returns
    return _vectorcall(f, arr, len(positional), None if names is None else id(names))
