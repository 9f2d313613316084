"""Scans of many instruments: every way of giving them, their checks, the universe table and its portfolio."""

import json
import math

import numpy as np
import pandas as pd
import pytest

from Duravuze import research
from Duravuze.research.universe_result import UNIVERSE_COLUMNS, UniverseResult
from support.command import duravuze
from support.universe import GRID, long_frame, universe_frames, write_universe


@pytest.fixture(scope="module")
def frames():
    return universe_frames()


@pytest.fixture(scope="module")
def serial(frames):
    return research.scan(frames, n_jobs=1, progress=False, **GRID)


def same(a: UniverseResult, b: UniverseResult):
    """Equal to the last bit: tables, every instrument's scan and the portfolio."""
    pd.testing.assert_frame_equal(a.table, b.table, check_exact=True)
    pd.testing.assert_frame_equal(a.scan_table(), b.scan_table(), check_exact=True)
    pd.testing.assert_frame_equal(a.portfolio.equity, b.portfolio.equity, check_exact=True)
    assert a.portfolio.figures == b.portfolio.figures or all(
        x == y or (math.isnan(x) and math.isnan(y))
        for x, y in zip(a.portfolio.figures.values(), b.portfolio.figures.values())
    )
    assert a.symbols == b.symbols and a.skipped == b.skipped
    for s in a.symbols:
        assert a.results[s].selection == b.results[s].selection or math.isnan(a.results[s].selection.pbo)
        assert a.results[s].benchmark == b.results[s].benchmark
        np.testing.assert_array_equal(a.portfolio.positions[s], b.portfolio.positions[s])


def _inputs(kind, frames, tmp_path):
    folder = tmp_path / "bars"
    paths = write_universe(folder, frames)
    if kind == "mapping":
        return {s: pd.read_csv(p) for s, p in zip(frames, paths)}, {}
    if kind == "reversed mapping":
        return {s: pd.read_csv(p) for s, p in reversed(list(zip(frames, paths)))}, {}
    if kind == "long frame":
        return long_frame({s: pd.read_csv(p) for s, p in zip(frames, paths)}), {"symbol_col": "symbol"}
    from Duravuze.research.universe_scan import job_of, scan_universe

    job = job_of(**GRID)
    if kind == "files":
        given = [str(p) for p in reversed(paths)]
    elif kind == "folder":
        given = [str(folder)]
    elif kind == "glob":
        given = [str(folder / "SYM*.csv")]
    else:
        frame = long_frame({s: pd.read_csv(p) for s, p in zip(frames, paths)})
        target = tmp_path / ("long.parquet" if kind == "long parquet" else "long.csv")
        if kind == "long parquet":
            frame.to_parquet(target, row_group_size=500)  # several row groups, each holding some symbols
        else:
            frame.to_csv(target, index=False)
        return (job, scan_universe([str(target)], job, symbol_col="symbol", n_jobs=1, progress=False)), None
    return (job, scan_universe(given, job, n_jobs=1, progress=False)), None


@pytest.mark.parametrize(
    "kind", ["mapping", "reversed mapping", "long frame", "files", "folder", "glob", "long csv", "long parquet"]
)
def test_every_way_of_giving_instruments_gives_the_same_scan(kind, frames, serial, tmp_path):
    given, options = _inputs(kind, frames, tmp_path)
    if options is None:
        found = given[1]
    else:
        found = research.scan(given, n_jobs=1, progress=False, **GRID, **options)
    assert isinstance(found, UniverseResult)
    same(found, serial)


def test_one_frame_is_scanned_as_before(frames):
    bars = research.load_bars(frames["SYM01"])
    alone = research.scan(bars, n_jobs=1, progress=False, **GRID)
    assert type(alone) is research.ScanResult
    many = research.scan({"SYM01": frames["SYM01"]}, n_jobs=1, progress=False, **GRID)
    pd.testing.assert_frame_equal(many.results["SYM01"].table, alone.table, check_exact=True)


def test_each_instrument_equals_its_own_scan(frames, serial):
    for symbol, frame in frames.items():
        alone = research.scan(research.load_bars(frame), n_jobs=1, progress=False, **GRID)
        pd.testing.assert_frame_equal(serial.results[symbol].table, alone.table, check_exact=True)
        assert serial.results[symbol].selection.pbo == alone.selection.pbo or math.isnan(alone.selection.pbo)


def test_process_pool_equals_serial(frames, serial):
    same(research.scan(frames, n_jobs=2, progress=False, **GRID), serial)


def test_universe_table_against_an_independent_computation(frames, serial):
    table = serial.table
    assert list(table.columns) == list(UNIVERSE_COLUMNS)
    symbols = serial.symbols
    per = {s: serial.results[s].table.set_index("name") for s in symbols}
    names = table["name"].tolist()
    trials = len(names) * len(symbols)
    per_bar = [
        per[s].at[n, "sharpe"] / math.sqrt(serial.results[s].settings.periods_per_year) for s in symbols for n in names
    ]
    variance = float(np.var([x for x in per_bar if math.isfinite(x)], ddof=1))
    for _, row in table.iterrows():
        n = row["name"]
        sharpe = [per[s].at[n, "sharpe"] for s in symbols]
        oos = [per[s].at[n, "oos_sharpe"] for s in symbols]
        assert row["median_sharpe"] == pytest.approx(float(np.median(sharpe)), rel=1e-15)
        assert row["mean_sharpe"] == pytest.approx(sum(sharpe) / len(sharpe), rel=1e-14)
        assert row["median_oos_sharpe"] == pytest.approx(float(np.median(oos)), rel=1e-15)
        assert row["mean_oos_sharpe"] == pytest.approx(sum(oos) / len(oos), rel=1e-14)
        assert row["positive_oos_share"] == sum(v > 0 for v in oos) / len(symbols)
        dsr = [
            research.deflated_sharpe_ratio(
                per[s].at[n, "sharpe"] / math.sqrt(serial.results[s].settings.periods_per_year),
                serial.results[s].settings.split_at,
                trials,
                variance,
                per[s].at[n, "skew"],
                per[s].at[n, "kurtosis"],
            )
            for s in symbols
        ]
        assert row["dsr"] == pytest.approx(float(np.median(dsr)), rel=1e-12, abs=1e-300)
        assert row["instruments"] == len(symbols)
    ranked = table["median_sharpe"].to_numpy()
    assert (np.diff(ranked) <= 0).all() and list(table["rank"]) == list(range(1, len(table) + 1))


def test_portfolio_against_an_independent_computation(frames, serial):
    run = serial.best()
    assert run.name == serial.table["name"].iloc[0] == serial.portfolio.run.name
    pnl, hold, oos_at = [], [], []
    for symbol in serial.symbols:
        bars = research.load_bars(frames[symbol])
        pos = research.run_positions(bars, run)
        np.testing.assert_array_equal(serial.portfolio.positions[symbol], pos)
        pnl.append(research.backtest(bars, pos)["pnl"].to_numpy())
        hold.append(research.backtest(bars, np.ones(len(bars)))["pnl"].to_numpy())
        oos_at.append(int(len(bars) * 0.7))
    # same time stamps here: the equal weight is the plain mean
    mean_pnl = np.mean(pnl, axis=0)
    equity = serial.portfolio.equity
    np.testing.assert_allclose(equity["pnl"], mean_pnl, rtol=1e-12, atol=1e-17)
    np.testing.assert_allclose(equity["equity"], np.cumsum(mean_pnl), rtol=1e-12, atol=1e-15)
    split = max(oos_at)
    figures = serial.portfolio.figures
    ins, out = mean_pnl[:split], mean_pnl[split:]
    periods = 8760.0
    assert figures["sharpe"] == pytest.approx(ins.mean() / ins.std(ddof=1) * math.sqrt(periods), rel=1e-9)
    assert figures["oos_sharpe"] == pytest.approx(out.mean() / out.std(ddof=1) * math.sqrt(periods), rel=1e-9)
    assert figures["oos_annual_return"] == pytest.approx(out.mean() * periods, rel=1e-9)
    curve = np.concatenate(([0.0], np.cumsum(out)))
    assert figures["oos_max_drawdown"] == pytest.approx((curve - np.maximum.accumulate(curve)).min(), rel=1e-9)
    assert figures["total_return"] == pytest.approx(ins.sum(), rel=1e-9)
    # buy and hold: one entry paid, long from the first bar of every instrument
    first_hold = np.mean(hold, axis=0)
    first_hold[0] -= 0.0006
    np.testing.assert_allclose(equity["hold_pnl"], first_hold, rtol=1e-12, atol=1e-17)
    assert serial.portfolio.oos_start == str(research.load_bars(frames["SYM01"])["datetime"].iloc[split])


def test_portfolio_over_unequal_time_axes_averages_the_instruments_present():
    from Duravuze.research.runs import Run
    from Duravuze.research.universe_result import Leg, portfolio_of

    ms = 3_600_000
    a = Leg(
        "A", np.array([0, 1, 2, 3]) * ms, np.array([0.0, 0.01, 0.02, 0.03]), np.zeros(4), np.ones(4, np.int8), 2 * ms
    )
    b = Leg("B", np.array([2, 3, 4]) * ms, np.array([0.1, 0.2, 0.3]), np.ones(3), np.ones(3, np.int8), 3 * ms)
    p = portfolio_of(Run("threshold", "mr_0", 24, 1.0), [a, b])
    np.testing.assert_allclose(p.equity["pnl"], [0.0, 0.01, 0.06, 0.115, 0.3])
    np.testing.assert_allclose(p.equity["hold_pnl"], [0.0, 0.0, 0.5, 0.5, 1.0])
    assert p.oos_start == str(pd.Timestamp(3 * ms, unit="ms", tz="UTC"))  # the later of the two


BAD_ROWS = [
    ("negative close", "close", 5, -1.0, "column 'close': row 5 (line 7): close -1.0 is not a finite positive price"),
    ("text close", "close", 9, "abc", "column 'close': row 9 (line 11): 'abc' is not a number"),
    (
        "duplicate bar",
        "datetime",
        4,
        "2022-01-01 03:00:00",
        "column 'datetime': row 4 (line 6): duplicate bar (same time stamp as the row before): 2022-01-01 03:00:00+00:00",
    ),
]


@pytest.mark.parametrize(("case", "col", "row", "value", "said"), BAD_ROWS, ids=[c[0] for c in BAD_ROWS])
def test_bad_data_names_the_instrument_and_the_row(case, col, row, value, said, frames, tmp_path):
    paths = write_universe(tmp_path / "bars", frames)
    bad = pd.read_csv(paths[2], dtype=str)
    bad.loc[row, col] = str(value)
    bad.to_csv(paths[2], index=False)
    from Duravuze.research.universe_scan import job_of, scan_universe

    with pytest.raises(research.BarsError) as found:
        scan_universe([str(tmp_path / "bars")], job_of(**GRID), n_jobs=1, progress=False)
    assert str(found.value) == f"SYM03: {paths[2]}: {said}"
    out = duravuze("scan", tmp_path / "bars", "--out", tmp_path / "out", "--no-progress", "--modes", "mr_0",
                   "--windows", "12", "--thresholds", "1")  # fmt: skip
    assert out.returncode == 1 and out.stderr == f"duravuze scan: error: SYM03: {paths[2]}: {said}\n"
    assert not (tmp_path / "out").exists()


def test_bad_rows_of_a_long_file_are_named_by_their_line(frames, tmp_path):
    frame = long_frame(frames)
    frame["datetime"] = frame["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
    target = frame.index[frame["symbol"] == "SYM02"][7]
    frame["close"] = frame["close"].astype(object)
    frame.loc[target, "close"] = "x"
    path = tmp_path / "long.csv"
    frame.to_csv(path, index=False)
    with pytest.raises(research.BarsError) as found:
        research.scan(pd.read_csv(path), symbol_col="symbol", n_jobs=1, progress=False, **GRID)
    assert str(found.value) == f"SYM02: column 'close': row {target}: 'x' is not a number"
    from Duravuze.research.universe_scan import job_of, scan_universe

    with pytest.raises(research.BarsError) as found:
        scan_universe([str(path)], job_of(**GRID), symbol_col="symbol", n_jobs=1, progress=False)
    assert str(found.value) == (
        f"SYM02 ({path}, rows where symbol is 'SYM02'): column 'close': row {target} (line {target + 2}): "
        "'x' is not a number"
    )


def test_skip_bad_goes_on_and_lists_what_it_skipped(frames, tmp_path):
    paths = write_universe(tmp_path / "bars", frames)
    bad = pd.read_csv(paths[1], dtype=str)
    bad.loc[3, "close"] = "0"
    bad.to_csv(paths[1], index=False)
    found = research.scan(
        {s: pd.read_csv(p) for s, p in zip(frames, paths)}, skip_bad=True, n_jobs=1, progress=False, **GRID
    )
    assert found.symbols == ["SYM01", "SYM03", "SYM04"]
    assert found.skipped == {"SYM02": "SYM02: column 'close': row 3: close 0.0 is not a finite positive price"}
    rest = research.scan({s: frames[s] for s in found.symbols}, n_jobs=1, progress=False, **GRID)
    pd.testing.assert_frame_equal(found.table, rest.table, check_exact=True)
    out = duravuze("scan", tmp_path / "bars", "--out", tmp_path / "out", "--skip-bad", "--no-progress",
                   "--modes", "mr_0", "--windows", "12", "--thresholds", "1")  # fmt: skip
    assert out.returncode == 0, out.stderr
    assert "skipped 1 of 4" in out.stdout
    assert (
        f"  skipped SYM02: SYM02: {paths[1]}: column 'close': row 3 (line 5): close 0.0 is not a finite positive price"
        in out.stdout
    )
    assert json.loads((tmp_path / "out" / "universe.json").read_text())["skipped"] == {
        "SYM02": f"SYM02: {paths[1]}: column 'close': row 3 (line 5): close 0.0 is not a finite positive price"
    }
