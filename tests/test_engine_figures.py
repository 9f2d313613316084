"""The figures of Duravuze._engine: a named struct sequence that pickles by
reference, and run_figures, a rule's figures in and out of sample in one
call, exactly what positions() followed by figures() of each part give.

The series are longer than a block, so the positions come from the block
evaluation, and drawn from a few levels with NaN, so that ties and holds
occur.
"""

import copy
import pickle

import joblib
import numpy as np
import pytest

from Duravuze import _engine
from support.modes import rule_call
from support.threads import wrong_on_threads

FIELDS = (
    "bars", "mean", "std", "mdd", "trough", "recovery", "changes", "turnover", "in_market", "wins", "losses",
    "gross_profit", "gross_loss", "worst", "best", "downside_sq", "final_cumu", "fees", "slippage", "financing",
    "final_equity", "mdd_compounded", "trades", "trade_wins", "trade_losses", "trade_gross_profit",
    "trade_gross_loss", "m3", "m4",
)  # fmt: skip
INTS = {"bars", "trough", "recovery", "changes", "in_market", "wins", "losses", "trades", "trade_wins", "trade_losses"}
N = 50_000
LEVELS = np.array([-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, np.nan])

# (table, mode, threshold, window): modes of each table and family, with and
# without an average.
RULES = [
    ("threshold", "mr", 1.0, 24),
    ("threshold", "mr_0", 0.5, 0),
    ("threshold", "0_sideline", 1.5, 7),
    ("threshold", "mr(sma)_sma", 0.5, 48),
    ("threshold", "momentum(ema)-s", 1.0, 3),
    ("threshold", "mr_wma", 1.0, 24),
    ("threshold", "cross-ema", 0.0, 12),
    ("band", "mr", 0.0, 24),
    ("band", "mr_sma", 0.0, 5),
    ("band", "momentum(wma)_sideline", 0.0, 1),
    ("macd", "macd", 0.0, 26),
]


@pytest.fixture(scope="module")
def bars():
    rng = np.random.default_rng(11)
    columns = {name: rng.choice(LEVELS, size=N) for name in ("data", "avg", "upper", "lower")}
    columns["price_chg"] = rng.normal(0.0, 0.01, size=N)
    columns["positions"] = rng.choice(np.array([-1, 0, 0, 1], dtype=np.int8), size=N)
    return columns


def _same(a, b):
    """The same type and value, NaN equal to NaN; struct sequences item by item."""
    if isinstance(a, tuple):
        return type(a) is type(b) and len(a) == len(b) and all(map(_same, a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))


def test_figures_are_named_in_order(bars):
    pos, chg = bars["positions"], bars["price_chg"]
    f = _engine.figures(pos, chg, 2.0, 100, 5000)
    assert type(f) is _engine.Figures and isinstance(f, tuple) and len(f) == len(FIELDS)
    assert _engine.Figures.__module__ == "Duravuze._engine" and _engine.Figures.__qualname__ == "Figures"
    assert _engine.Figures.__match_args__ == FIELDS
    assert tuple(getattr(f, name) for name in FIELDS) == tuple(f)
    window = pos[100:5000]
    assert f.bars == 4900
    assert f.changes == np.count_nonzero(np.diff(window))  # bars where the position changes
    assert f.in_market == np.count_nonzero(window)
    assert f.turnover == 2.0 * np.abs(np.diff(window.astype(np.int64))).sum()
    assert [type(getattr(f, name)) for name in FIELDS] == [int if name in INTS else float for name in FIELDS]


def test_figures_of_no_bars(bars):
    f = _engine.figures(bars["positions"], bars["price_chg"], 1.0, 7, 7)
    assert f.bars == 0 and f.trough == f.recovery == -1 and np.isnan(f.mean) and np.isnan(f.worst)


def test_figures_and_run_figures_pickle_by_reference(bars):
    f = _engine.figures(bars["positions"], bars["price_chg"], 1.0, 0, 1000)
    run = _engine.run_figures(*rule_call(bars, "threshold", "mr", 1.0, 24), bars["price_chg"], 1.0, 2000)
    for value, name in [(f, b"Figures"), (run, b"RunFigures")]:
        data = pickle.dumps(value)
        assert b"Duravuze._engine" in data and name in data  # the type by its name, not a copy of it
        for other in (pickle.loads(data), copy.copy(value), copy.deepcopy(value)):
            assert _same(other, value)
    assert type(pickle.loads(pickle.dumps(run)).in_sample) is _engine.Figures


def test_joblib_workers_return_figures(bars):
    pos, chg = bars["positions"], bars["price_chg"]
    windows = [(0, 1000), (1000, N), (0, N)]
    got = joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(_engine.figures)(pos, chg, 1.5, *w) for w in windows)
    assert all(_same(g, _engine.figures(pos, chg, 1.5, *w)) for g, w in zip(got, windows))
    args = [(*rule_call(bars, *rule), bars["price_chg"], 2.0, N // 2) for rule in RULES[:4]]
    runs = joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(_engine.run_figures)(*a) for a in args)
    assert all(_same(r, _engine.run_figures(*a)) for r, a in zip(runs, args))


@pytest.mark.parametrize("split", ["third", "end", "start", "last bar"])
@pytest.mark.parametrize("table, mode, threshold, window", RULES)
def test_run_figures_are_the_figures_of_the_positions(bars, table, mode, threshold, window, split):
    split_at = {"third": N // 3, "end": N, "start": 0, "last bar": N - 1}[split]
    args = rule_call(bars, table, mode, threshold, window)
    chg, leverage = bars["price_chg"], 1.5
    costs = {"fee": 0.0002, "slippage": 0.0001, "financing": 0.05, "periods_per_year": 6200.0}
    got = _engine.run_figures(*args, chg, leverage, split_at, **costs)
    pos = _engine.positions(*args)
    assert type(got) is _engine.RunFigures
    assert _same(got.in_sample, _engine.figures(pos, chg, leverage, 0, split_at, **costs))
    want_out = _engine.figures(pos, chg, leverage, split_at, N, **costs) if split_at < N else None
    assert _same(got.out_of_sample, want_out)
    assert tuple(got) == (got.in_sample, got.out_of_sample, None, None)


@pytest.mark.parametrize("leverage", [1.5, -1.5, 1e308, -1e308])
def test_costs_are_charged_on_the_size_of_each_change_at_any_leverage(bars, leverage):
    # int8 positions take their costs per step of change, float64 positions and the backtest per change:
    # the same PnL (a negative leverage trades against the rule and still pays; at 1e308 a flip's change
    # overflows, and the costs of an infinite change are NaN even at no slippage)
    pos, chg = bars["positions"], bars["price_chg"]
    costs = {"fee": 0.0002, "slippage": 0.0, "financing": 0.05, "periods_per_year": 6200.0}
    as_int8 = _engine.figures(pos, chg, leverage, 0, N, **costs)
    as_float = _engine.figures(pos.astype(np.float64), chg, leverage, 0, N, **costs)
    _, cumu = _engine.backtest(pos, chg, leverage, **costs)
    moved = abs(leverage) * float(np.abs(np.diff(pos.astype(np.int64))).sum())
    assert as_int8.fees == pytest.approx(moved * 0.0002, rel=1e-12) and as_int8.fees > 0.0
    for got in (as_int8.final_cumu, as_int8.mean, as_float.final_cumu):
        assert got == pytest.approx(cumu[-1] if got is not as_int8.mean else cumu[-1] / N, rel=1e-9, nan_ok=True)


@pytest.mark.parametrize("blocks", [2, 16])
@pytest.mark.parametrize("table, mode, threshold, window", RULES[::3])
def test_run_figures_per_block_sums_are_those_of_the_pnl(bars, table, mode, threshold, window, blocks):
    split_at = 2 * N // 3
    args = rule_call(bars, table, mode, threshold, window)
    edges = np.concatenate(([0], np.cumsum([len(p) for p in np.array_split(np.arange(split_at), blocks)])))
    got = _engine.run_figures(*args, bars["price_chg"], 2.0, split_at, blocks=edges)
    pnl, _ = _engine.backtest(_engine.positions(*args)[:split_at], bars["price_chg"][:split_at], 2.0)
    parts = np.array_split(pnl, blocks)
    np.testing.assert_allclose(got.block_sums, [p.sum() for p in parts], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(got.block_squares, [(p * p).sum() for p in parts], rtol=1e-12, atol=1e-15)
    plain = _engine.run_figures(*args, bars["price_chg"], 2.0, split_at)
    assert _same(tuple(got)[:2], tuple(plain)[:2])  # the sums cost the figures nothing


@pytest.mark.parametrize(
    "edges, message",
    [
        ([0, 10], "block edges must run from 0 to split_at"),
        ([0, 9, 9, 100], "block edges must increase"),
        ([0], "at least two"),
    ],
)
def test_run_figures_refuse_bad_block_edges(bars, edges, message):
    with pytest.raises(ValueError, match=message):
        _engine.run_figures(*rule_call(bars, *RULES[0]), bars["price_chg"], 1.0, 100, blocks=np.array(edges))


def test_run_figures_raise_where_positions_do(bars):
    # window 0: a hold on the first bar reads the empty series
    args = rule_call(bars, "band", "momentum(wma)_sideline", 0.0, 0)
    with pytest.raises(IndexError, match="list index out of range"):
        _engine.positions(*args)
    with pytest.raises(IndexError, match="list index out of range"):
        _engine.run_figures(*args, bars["price_chg"], 1.0, N // 2)


def test_run_figures_from_threads_get_their_own_results(bars):
    args = [(*rule_call(bars, *rule), bars["price_chg"], 1.0, N // 2) for rule in RULES]
    want = [_engine.run_figures(*a) for a in args]
    assert wrong_on_threads(len(args), lambda j: _same(_engine.run_figures(*args[j]), want[j])) == []


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"mode": "nope"}, ValueError, "unknown threshold mode 'nope'"),
        ({"table": "bands"}, ValueError, "run_figures: unknown rule table 'bands'"),
        ({"window": -1}, ValueError, "run_figures: the window must not be negative"),
        ({"data": np.zeros(N, dtype=np.int64)}, TypeError, "run_figures: the columns must be"),
        ({"price_chg": np.zeros(N - 1)}, ValueError, f"differ in length: {N} and {N - 1}"),
        ({"price_chg": np.zeros((N, 1))}, ValueError, "price_chg must be one-dimensional"),
        ({"split_at": N + 1}, ValueError, rf"window \[0, {N + 1}\) is outside the {N} bars"),
        ({"split_at": -1}, ValueError, rf"window \[0, -1\) is outside the {N} bars"),
    ],
)
def test_run_figures_rejects_bad_arguments(bars, change, error, message):
    names = ("table", "mode", "data", "avg", "upper", "lower", "threshold", "window")
    kwargs = dict(zip(names, rule_call(bars, "threshold", "mr", 1.0, 3)))
    kwargs.update(price_chg=bars["price_chg"], leverage=1.0, split_at=N // 2)
    kwargs.update(change)
    with pytest.raises(error, match=message):
        _engine.run_figures(**kwargs)
