"""What the rule loops do to the objects they are given.

The loops are run against a plain Python transcription of the documented
statements, on columns, thresholds and warm-up blocks that record every use:

* every comparison fetches its operands afresh (`data[i]`, `position[i-1]`,
  `-t` computed at each use), and the band levels are `A * (1 + t)` and
  `A * (1 - t)` with the average fetched for each;
* the warm-up block is whatever `[warm] * rolling_window` returns: a list
  subclass has its own `append` and item access called, and an object that is
  no list fails the way the statements fail on it;
* a custom warm-up block is kept, also for float64 columns.
"""

import types

import numpy as np
import pandas as pd
import pytest

import rule_model
from Duravuze import formula, signalbook
from rule_model import HOLD
from support import FakeFormula, outcome
from support import same_outcome as same

DATA = [2.0, -2.0, 0.5, 0.0, -0.5, 1.0, float("nan"), -1.0, 1.5, -1.5, 0.0, 2.5]
AVERAGE = [0.5, -0.5, 0.5, 0.0, -1.0, 1.0, 0.0, float("nan"), -0.5, 2.0, 0.0, 1.0]
BANDS = {
    "upper_band": [1.0, 1.5, 0.5, 1.0, 0.0, 1.0, 1.0, 2.0, 1.0, float("nan"), 0.5, 1.0],
    "lower_band": [-1.0, -1.5, -0.5, -1.0, -1.0, 0.0, -1.0, -2.0, -1.0, -1.0, -0.5, float("nan")],
}


class EventLog:
    """An event log shared by the recording objects of one run."""

    def __init__(self):
        self.events = []


class RecordingArray:
    """Column values whose item access is recorded."""

    def __init__(self, name, values, log):
        self.name, self.values, self.log = name, list(values), log

    def __getitem__(self, i):
        self.log.events.append((self.name, i))
        return self.values[i]

    def __len__(self):
        return len(self.values)


class RecordingThreshold(float):
    """A threshold whose arithmetic is recorded."""

    log = None

    def __neg__(self):
        self.log.events.append(("-t",))
        return -float(self)

    def __radd__(self, other):
        self.log.events.append(("1 + t", other))
        return other + float(self)

    def __rsub__(self, other):
        self.log.events.append(("1 - t", other))
        return other - float(self)


class RecordingList(list):
    """A warm-up block whose reads and appends are recorded."""

    log = None

    def __getitem__(self, i):
        self.log.events.append(("position", i))
        return super().__getitem__(i)

    def append(self, value):
        self.log.events.append(("append", value))
        super().append(value)


class Window(int):
    """A window whose list multiplication returns `make(block)`."""

    def __new__(cls, value, make):
        self = super().__new__(cls, value)
        self.make = make
        return self

    def __rmul__(self, other):
        return self.make(list(other) * int(self))


class Frame(dict):
    """A mapping of columns with `.values`, the length of the data."""

    def __init__(self, n, columns):
        super().__init__({k: types.SimpleNamespace(values=v) for k, v in columns.items()})
        self.n = n

    def __len__(self):
        return self.n

    def __setitem__(self, key, value):
        super().__setitem__(key, types.SimpleNamespace(values=value))


class Fetch:
    """An operand that is read afresh each time a comparison uses it."""

    def __init__(self, read):
        self.read = read

    def _compare(op):
        def method(self, other):
            x = self.read()
            y = other.read() if isinstance(other, Fetch) else other
            return op(x, y)

        return method

    __lt__ = _compare(lambda x, y: x < y)
    __gt__ = _compare(lambda x, y: x > y)
    __le__ = _compare(lambda x, y: x <= y)
    __ge__ = _compare(lambda x, y: x >= y)


def band_levels(signed, read_average, t):
    """The levels as the statements compute them, the average fetched for each."""
    if signed and not read_average() > 0.0:
        return read_average() * (1 - t), read_average() * (1 + t)
    if signed:
        return read_average() * (1 + t), read_average() * (1 - t)
    return read_average() * (1 + t), read_average() * (1 - t)


def model_loop(n, position, rolling_window, step_at):
    """`for i in range(rolling_window, len(df))`, one append per bar."""
    for i in range(rolling_window, n):
        out = step_at(i, lambda i=i: position[i - 1])
        if out is HOLD:
            position.append(position[i - 1])
        else:
            position.append(out)
    return position


def model_threshold(frame, rolling_window, t, mode):
    data = frame["processed_data"].values
    position = [0.0] * rolling_window
    avg_kind, step = rule_model.THRESHOLD_RULES[mode]
    average = frame[f"processed_{avg_kind}"].values if avg_kind else None

    def step_at(i, p):
        d = Fetch(lambda: data[i])
        A = Fetch(lambda: average[i])
        if hasattr(step, "signed"):
            U, L = band_levels(step.signed, lambda: average[i], t)
            return step.above if d > U else step.below if d < L else HOLD
        return step(d, t, Fetch(lambda: -t), A, t, p)

    return model_loop(len(frame), position, rolling_window, step_at)


def model_band(frame, rolling_window, mode):
    cols = {name: frame[name].values for name in ("upper_band", "lower_band", "sma", "ema", "wma", "data")}
    position = [np.nan] * rolling_window
    avg = next((a for a in rule_model.AVERAGES if a in mode), None)
    _, step = rule_model.THRESHOLD_RULES[mode]

    def step_at(i, p):
        return step(
            Fetch(lambda: cols["data"][i]),
            Fetch(lambda: cols["upper_band"][i]),
            Fetch(lambda: cols["lower_band"][i]),
            Fetch(lambda: cols[avg][i]) if avg else None,
            None,
            p,
        )

    return model_loop(len(frame), position, rolling_window, step_at)


def model_macd(frame, w1, w2):
    w = w1 if w1 > w2 else w2
    position = [np.nan] * w
    macd, signal = frame["MACD"].values, frame["Signal"].values
    return model_loop(
        len(frame), position, w, lambda i, p: 1 if macd[i] >= signal[i] else -1 if macd[i] <= signal[i] else HOLD
    )


def recorded_run(call, columns, n, window=2, threshold=1.0, make=None):
    """Runs `call(frame, window, threshold)` on recording objects; returns (outcome, events)."""
    log = EventLog()
    RecordingThreshold.log = log
    RecordingList.log = log
    frame = Frame(n, {name: RecordingArray(name, values, log) for name, values in columns.items()})
    block = Window(window, make or RecordingList)
    return outcome(lambda: call(frame, block, RecordingThreshold(threshold))), log.events


@pytest.mark.parametrize("mode", rule_model.THRESHOLD_MODES)
@pytest.mark.parametrize("threshold", [1.0, -0.5])
def test_threshold_reads_as_the_statements_do(mode, threshold, monkeypatch):
    # the average comes back as a recording column
    fake = FakeFormula(lambda series, window: RecordingArray("average", AVERAGE, RecordingList.log))
    monkeypatch.setattr(signalbook, "formula", fake)
    n = len(DATA)

    def native(frame, window, t):
        return signalbook.entry_exit_threshold(frame, window, t, mode)

    def model(frame, window, t):
        avg_kind = rule_model.THRESHOLD_RULES[mode][0]
        if avg_kind:
            frame[f"processed_{avg_kind}"] = RecordingArray("average", AVERAGE, RecordingList.log)
        return model_threshold(frame, window, t, mode)

    got, got_events = recorded_run(native, {"processed_data": DATA}, n, threshold=threshold)
    want, want_events = recorded_run(model, {"processed_data": DATA}, n, threshold=threshold)
    assert same(got, want)
    assert got_events == want_events


@pytest.mark.parametrize("mode", rule_model.BAND_MODES)
def test_band_reads_as_the_statements_do(mode):
    columns = {**BANDS, "sma": AVERAGE, "ema": AVERAGE[::-1], "wma": AVERAGE, "data": DATA}
    call = lambda frame, window, t: signalbook.entry_exit_band(frame, window, mode)
    model = lambda frame, window, t: model_band(frame, window, mode)
    got, got_events = recorded_run(call, columns, len(DATA))
    want, want_events = recorded_run(model, columns, len(DATA))
    assert same(got, want)
    # the six columns are read whole first, then item by item
    assert got_events == want_events


def test_macd_reads_as_the_statements_do():
    columns = {"MACD": DATA, "Signal": AVERAGE}
    for first, second in [(2, 1), (1, 2)]:
        call = lambda frame, window, t: signalbook.entry_exit_macd(frame, window, second)
        model = lambda frame, window, t: model_macd(frame, window, second)
        got, got_events = recorded_run(call, columns, len(DATA), window=first)
        want, want_events = recorded_run(model, columns, len(DATA), window=first)
        assert same(got, want) and got_events == want_events


# ---------------------------------------------------------------------------
# warm-up blocks that are not the fresh list of the statements


def float_frame(name="processed_data"):
    return pd.DataFrame({name: np.array(DATA)})


def band_frame():
    return pd.DataFrame(
        {
            **{k: np.array(v) for k, v in BANDS.items()},
            "sma": np.array(AVERAGE),
            "ema": np.array(AVERAGE),
            "wma": np.array(AVERAGE),
            "data": np.array(DATA),
        }
    )


class ListWithOwnMethods(list):
    def __getitem__(self, i):
        value = super().__getitem__(i)
        return -1 if value == 0 else value  # reads a flat entry as short

    def append(self, value):
        super().append(value)
        super().append(value)  # appends twice


BLOCKS = {
    "tuple": tuple,
    "str": lambda block: "x" * len(block),
    "dict": lambda block: dict(enumerate(block)),
    "list subclass": ListWithOwnMethods,
    "other values": lambda block: [1.0] * len(block),
    "ndarray": np.array,
}


@pytest.mark.parametrize("block", BLOCKS.values(), ids=BLOCKS.keys())
@pytest.mark.parametrize("mode", ["mr", "mr_0", "0_sideline-s", "momentum_sideline", "cross-sma"])
def test_threshold_on_any_warm_up_block(block, mode):
    """Float64 columns; the statements decide what the block does, not the fast path."""
    got = outcome(lambda: signalbook.entry_exit_threshold(float_frame(), Window(2, block), 1.0, mode))
    want = outcome(lambda: model_threshold(_model_frame(mode), Window(2, block), 1.0, mode))
    assert same(got, want), (got, want)


def _model_frame(mode):
    """The frame with the average column that the call stores."""
    frame = float_frame()
    avg_kind = rule_model.THRESHOLD_RULES[mode][0]
    if avg_kind:
        average = getattr(formula, rule_model.AVERAGE_FUNCTION[avg_kind])
        frame[f"processed_{avg_kind}"] = average(frame["processed_data"], 2)
    return frame


@pytest.mark.parametrize("block", BLOCKS.values(), ids=BLOCKS.keys())
@pytest.mark.parametrize("mode", ["mr", "mr_sma", "momentum_sideline"])
def test_band_on_any_warm_up_block(block, mode):
    got = outcome(lambda: signalbook.entry_exit_band(band_frame(), Window(3, block), mode))
    want = outcome(lambda: model_band(band_frame(), Window(3, block), mode))
    assert same(got, want), (got, want)


@pytest.mark.parametrize("block", BLOCKS.values(), ids=BLOCKS.keys())
def test_macd_on_any_warm_up_block(block):
    frame = pd.DataFrame({"MACD": np.array(DATA), "Signal": np.array(AVERAGE)})
    got = outcome(lambda: signalbook.entry_exit_macd(frame, Window(2, block), 1))
    want = outcome(lambda: model_macd(frame, Window(2, block), 1))
    assert same(got, want), (got, want)


def test_a_kept_warm_up_list_is_the_result():
    """A block that someone else holds is appended to, not rebuilt."""
    kept = [0.0, 0.0]
    result = signalbook.entry_exit_threshold(float_frame(), Window(2, lambda block: kept), 1.0, "mr")
    assert result is kept and len(kept) == len(DATA)


def test_tuple_warm_up_fails_on_append():
    with pytest.raises(AttributeError, match="^'tuple' object has no attribute 'append'$"):
        signalbook.entry_exit_threshold(float_frame(), Window(2, tuple), 1.0, "mr")
