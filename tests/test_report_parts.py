"""The report's parts against plain models: the envelope a long series is drawn through, the monthly
and drawdown tables, the correlation matrix, the last trades, the charts' ticks and the grids' colours."""

import importlib
import math
import re

import numpy as np
import pandas as pd
import pytest

from Duravuze import research

report_module = importlib.import_module("Duravuze.research.report")
figures = importlib.import_module("Duravuze.research.report.figures")
grids = importlib.import_module("Duravuze.research.report.grids")
scale = importlib.import_module("Duravuze.research.report.scale")
svg = importlib.import_module("Duravuze.research.report.svg")
tables = importlib.import_module("Duravuze.research.report.tables")


def _walk(n, seed=0, drift=0.0):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(drift, 0.01, n))


# ---------------------------------------------------------------------------
# the envelope of a long series


@pytest.mark.parametrize(("n", "slices"), [(10, 4), (400, 100), (401, 100), (10_007, 50), (250_000, 1180)])
def test_envelope_keeps_every_slice_extreme_in_order(n, slices):
    values = _walk(n, seed=n)
    at = figures.envelope(values, slices)
    assert np.all(np.diff(at) > 0) and at[0] == 0 and at[-1] == n - 1
    if n <= 4 * slices:
        np.testing.assert_array_equal(at, np.arange(n))
        return
    assert len(at) <= 4 * (slices + 1) + n // (n // slices)
    size = n // slices
    kept = np.zeros(n, dtype=bool)
    kept[at] = True
    for lo in range(0, n // size * size, size):  # each slice's lowest and highest point is drawn
        part = values[lo : lo + size]
        assert values[lo : lo + size][kept[lo : lo + size]].min() == part.min()
        assert values[lo : lo + size][kept[lo : lo + size]].max() == part.max()


@pytest.mark.parametrize("n", [3, 1000, (1 << 20) * 2 + 7])
def test_histogram_read_in_slices_is_numpys_of_the_whole(n):
    data = np.random.default_rng(n).normal(3.0, 2.0, n)
    data[1::11] = np.nan
    mean, std, density, edges = figures._histogram(data)
    finite = data[np.isfinite(data)]
    model, model_edges = np.histogram(finite, bins=min(80, max(10, int(np.sqrt(len(finite))))), density=True)
    np.testing.assert_array_equal(edges, model_edges)
    np.testing.assert_allclose(density, model, rtol=1e-12)
    assert mean == pytest.approx(finite.mean(), rel=1e-12) and std == pytest.approx(finite.std(ddof=1), rel=1e-12)


def test_equity_of_many_bars_draws_a_bounded_number_of_points():
    n = 1_000_000
    times = pd.date_range("2001-01-01", periods=n, freq="min", tz="UTC")
    curves = [figures.Curve(f"run <{k}> & $x$", times, np.zeros(n), _walk(n, seed=k)) for k in range(3)]
    markup = str(figures.equity_figure(curves[:2], curves[2], times[n // 2]))
    paths = re.findall(r'<path d="([^"]*)" fill="none"', markup)
    assert len(paths) == 6  # equity and drawdown of two runs and buy-and-hold
    assert all(p.count("L") < 4 * 1200 for p in paths)
    assert "run &lt;0&gt; &amp; $x$" in markup and "<0>" not in markup  # names shown as written, escaped


# ---------------------------------------------------------------------------
# the tables of the best run, against straightforward models


def _monthly_model(curve):
    index = pd.DatetimeIndex(curve.times.tz_convert(None))
    monthly = pd.Series(curve.pnl, index=index).groupby([index.year, index.month]).sum()
    return {(int(y), int(m)): f"{v * 100:.1f}%" for (y, m), v in monthly.items()}


def _drawdown_model(curve, count=5):
    dd = curve.cumu - np.maximum.accumulate(curve.cumu)
    episodes, k, n = [], 0, len(dd)
    while k < n:
        if dd[k] < 0:
            j = k
            while j < n and dd[j] < 0:
                j += 1
            trough = k + int(np.argmin(dd[k:j]))
            episodes.append((float(dd[trough]), max(k - 1, 0), trough, j if j < n else None))
            k = j
        else:
            k += 1
    episodes.sort(key=lambda e: e[0])
    t = curve.times
    return [
        [f"{d * 100:.1f}%", f"{t[s]:%Y-%m-%d %H:%M}", f"{t[tr]:%Y-%m-%d %H:%M}"]
        + (["not recovered", "\u2013"] if e is None else [f"{t[e]:%Y-%m-%d %H:%M}", f"{(t[e] - t[s]).days + (t[e] - t[s]).seconds / 86400:.1f}"])
        for d, s, tr, e in episodes[:count]
    ]  # fmt: skip


_CURVES = [
    # start, bar spacing, bars, drift, unit
    ("2021-03-01", "h", 5000, 0.0, "ns"),
    ("1969-11-03", "D", 900, 0.0, "ns"),  # months before 1970
    ("2020-01-01", "15min", 3000, 0.05, "ns"),  # rising: few drawdowns
    ("2019-06-30", "h", 4000, -0.002, "us"),  # falling, ends under water; microsecond time stamps
    ("2022-01-01", "h", 3, 0.0, "s"),
]


@pytest.mark.parametrize(("start", "freq", "n", "drift", "unit"), _CURVES)
def test_monthly_and_drawdown_tables_match_plain_models(start, freq, n, drift, unit):
    times = pd.date_range(start, periods=n, freq=freq, tz="UTC").as_unit(unit)
    rng = np.random.default_rng(n)
    pnl = rng.normal(drift * 0.01, 0.01, n) * (rng.random(n) < 0.7)
    curve = figures.Curve("x", times, pnl, np.cumsum(pnl))
    headers, rows = tables.monthly_rows(curve)
    shown = {
        (int(r.cells[0].text), m): cell.text for r in rows for m, cell in enumerate(r.cells[1:13], start=1) if cell.text
    }
    assert headers[0] == "Year" and shown == _monthly_model(curve)
    assert [[c.text for c in r.cells] for r in tables.drawdown_rows(curve)] == _drawdown_model(curve)


def test_monthly_table_of_bars_out_of_order_matches_the_model():
    times = pd.date_range("2021-11-20", periods=3000, freq="h", tz="UTC")
    order = np.random.default_rng(5).permutation(3000)
    pnl = np.random.default_rng(6).normal(0.0, 0.01, 3000)
    curve = figures.Curve("x", times[order], pnl, np.cumsum(pnl))
    _, rows = tables.monthly_rows(curve)
    shown = {(int(r.cells[0].text), m): c.text for r in rows for m, c in enumerate(r.cells[1:13], start=1) if c.text}
    assert shown == _monthly_model(curve)


def test_correlation_matches_pandas_with_gaps_and_flat_runs():
    rng = np.random.default_rng(3)
    pnl = [rng.normal(0.001, 0.01, 4000) for _ in range(4)]
    pnl[1] = pnl[0] * 0.5 + pnl[1]
    pnl[2][::7] = np.nan
    pnl[3] = np.zeros(4000)  # never traded: no correlation
    for series in (pnl, [pnl[0], pnl[1], pnl[3]]):  # with gaps: pair by pair; without: each series read once
        ours = grids.correlation_matrix(series)
        model = pd.DataFrame(dict(enumerate(series))).corr().to_numpy()
        np.testing.assert_allclose(ours, model, rtol=0, atol=1e-12)
    grid, legend = grids.correlation_grid(["a", "b", "c", "d"], pnl)
    assert grid.columns == ["a", "b", "c", "d"] and [r[0] for r in grid.rows] == ["a", "b", "c", "d"]
    assert grid.rows[3][1][3].text == "\u2013" and grid.rows[0][1][0].text == "1.00"
    assert (legend.low, legend.high) == ("-1.00", "1.00")


@pytest.mark.parametrize("count", [1, 7, 30, 10**6])
@pytest.mark.parametrize("as_float", [False, True])
def test_last_trades_are_the_tail_of_every_trade(count, as_float):
    bars = research.load_bars(research.sample_bars(days=60)[["datetime", "close"]])
    pos = research.run_positions(bars, research.Run("threshold", "mr", 24, 0.5))
    if as_float:
        pos = pos.astype(np.float64)
    costs = {"leverage": 2.0, "fee": 0.001, "slippage": 0.0002, "financing": 0.05, "periods_per_year": 8760.0}
    every = research.trades(bars, pos, **costs)
    assert len(every) > 30
    last, total = report_module._last_trades(bars, pos, count, **costs)
    assert total == len(every)
    pd.testing.assert_frame_equal(last, every.tail(count).reset_index(drop=True), check_exact=True)


# ---------------------------------------------------------------------------
# ticks and colours


@pytest.mark.parametrize(
    ("lo", "hi", "labels"),
    [
        (0.0, 1.0, ["0.0", "0.2", "0.4", "0.6", "0.8", "1.0"]),
        (-3.2, 7.9, ["\u22122", "0", "2", "4", "6"]),
        (-0.013, 0.021, ["\u22120.01", "0.00", "0.01", "0.02"]),
        (0.0, 2500.0, ["0", "500", "1,000", "1,500", "2,000", "2,500"]),
        (-6.2, 5.1, ["\u22126", "\u22124", "\u22122", "0", "2", "4"]),
        (-1.3, 1.2, ["\u22121.0", "\u22120.5", "0.0", "0.5", "1.0"]),
        (0.0, 14.0, ["0.0", "2.5", "5.0", "7.5", "10.0", "12.5"]),
    ],
)
def test_number_ticks_are_round_and_inside(lo, hi, labels):
    ticks = svg.number_ticks(lo, hi)
    assert [t for _, t in ticks] == labels
    assert all(lo <= v <= hi for v, _ in ticks)


def _ns(text):
    return pd.Timestamp(text, tz="UTC").value


@pytest.mark.parametrize(
    ("lo", "hi", "first", "last"),
    [
        ("2022-01-01 00:30", "2022-01-01 06:00", "2022-01-01 01:00", "2022-01-01 06:00"),
        ("2022-01-01", "2022-01-20", "2022-01-03", "2022-01-17"),  # weekly, on Mondays
        ("2022-01-05", "2022-04-29", "2022-02", "2022-04"),
        ("2022-01-01", "2031-12-31", "2022", "2030"),  # every second year
        ("2021-12-31 23:00", "2029-12-31", "2022", "2028"),
        ("1700-01-01", "2200-01-01", "1700", "2200"),
    ],
)
def test_date_ticks_are_round_times_labelled_as_finely_as_needed(lo, hi, first, last):
    ticks = svg.date_ticks(_ns(lo), _ns(hi), 8)
    stamps = [t for t, _ in ticks]
    assert 2 <= len(ticks) <= 9 and stamps == sorted(stamps)
    assert all(_ns(lo) <= t <= _ns(hi) for t in stamps)
    assert (ticks[0][1], ticks[-1][1]) == (first, last)


def _contrast(style, text=(29, 36, 48)):
    def lum(rgb):
        ch = [c / 255 for c in rgb]
        ch = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in ch]
        return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2]

    rgb = tuple(int(v) for v in re.findall(r"\d+", style)[:3])
    hi, lo = sorted((lum(rgb), lum(text)), reverse=True)
    return rgb, (hi + 0.05) / (lo + 0.05)


@pytest.mark.parametrize("which", [scale.GAINS, scale.CORRELATION])
def test_colour_scales_are_centred_at_0_and_keep_text_readable(which):
    assert which.colour(0.0, 2.0) == "background:rgb(255,255,255)"
    assert which.colour(math.nan, 2.0) == ""
    assert _contrast(which.colour(-5.0, 2.0))[0] == which.below  # beyond the reach: the end colour
    assert _contrast(which.colour(2.0, 2.0))[0] == which.above
    for value in np.linspace(-2.0, 2.0, 41):
        rgb, ratio = _contrast(which.colour(float(value), 2.0))
        assert ratio >= 4.5, (value, rgb)
    red, green = _contrast(scale.GAINS.colour(-1.0, 2.0))[0], _contrast(scale.GAINS.colour(1.0, 2.0))[0]
    assert red[0] > max(red[1:]) and green[1] > max(green[0], green[2])  # losses red, gains green


def test_heatmaps_share_one_scale_and_skip_threshold_free_rules():
    table = pd.DataFrame(
        {
            "family": ["threshold"] * 5 + ["band"],
            "mode": ["a", "a", "b", "b", "cross-ema", "mr_sma"],
            "window": [24, 48, 24, 48, 24, 24],
            "threshold": [1.0, 1.0, 1.0, 2.0, math.nan, math.nan],
            "sharpe": [2.0, -0.5, 0.25, -4.0, 9.0, 9.0],
        }
    )
    found, legend = grids.heatmap_grids(table, 8)
    assert [g.title for g in found] == ["a", "b"]
    assert (legend.low, legend.high) == ("-4.00", "4.00")
    a, b = found
    assert a.columns == ["1"] and [r[0] for r in a.rows] == ["24", "48"]
    assert [[c.text for c in cells] for _, cells in b.rows] == [["0.25", "\u2013"], ["\u2013", "-4.00"]]
    assert b.rows[1][1][1].style == f"background:rgb{scale.GAINS.below}".replace(" ", "")


@pytest.mark.parametrize(
    ("instruments", "widths"),
    [(1, [1]), (20, [20]), (21, [11, 10]), (25, [13, 12]), (60, [20, 20, 20])],
)
def test_instrument_grids_split_evenly_on_one_scale(instruments, widths):
    symbols = [f"S{k:02d}" for k in range(instruments)]
    symbols[0] = "LONG-INSTRUMENT-NAME"
    values = np.linspace(-3.0, 1.5, 2 * instruments).reshape(2, instruments)
    values[1, -1] = math.nan
    found, legend = grids.instrument_grids(["run a", "run b"], symbols, values)
    assert [len(g.columns) for g in found] == widths
    assert [t for g in found for t in g.column_titles] == symbols  # names in full, in order
    assert found[0].columns[0] == "LONG-INST\u2026" and all(len(c) <= 10 for g in found for c in g.columns)
    assert all((g.row_axis, g.column_axis) == ("run", "instrument") for g in found)
    assert all([label for label, _ in g.rows] == ["run a", "run b"] for g in found)
    texts = [[c.text for g in found for c in g.rows[r][1]] for r in (0, 1)]
    assert texts == [[f"{v:.2f}" for v in values[0]], [*(f"{v:.2f}" for v in values[1, :-1]), "\u2013"]]
    assert (legend.low, legend.high) == ("-3.00", "3.00")  # one scale over every grid
    assert found[0].rows[0][1][0].style == f"background:rgb{scale.GAINS.below}".replace(" ", "")
    titled = [g.title for g in found]
    if len(found) == 1:
        assert titled == ["Out-of-sample Sharpe ratio by run and instrument"]
    else:
        assert titled[-1].endswith(f"(instruments {instruments - widths[-1] + 1}\u2013{instruments} of {instruments})")
