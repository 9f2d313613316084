"""Duravuze.research: bars, rule columns, native backtest, figures, scan and report.

One file for the research layer's workings from positions to report; loading bars is test_bars.py.
"""

import ast
import contextlib
import datetime as dt
import io
import math
import re

import numpy as np
import pandas as pd
import pytest

from Duravuze import _engine, diagram, research, signalbook
from support.tables import SCAN_COLUMNS

UTC = dt.timezone.utc


@pytest.fixture(scope="module")
def bars():
    return research.sample_bars(days=60)


@pytest.fixture(scope="module")
def loaded(tmp_path_factory, bars):
    path = tmp_path_factory.mktemp("bars") / "bars.csv"
    frame = bars[["datetime", "close"]].copy()
    frame.to_csv(path, index=False)
    return research.load_bars(path)


# ---------------------------------------------------------------------------
# mode tables and positions


def test_mode_tables_are_those_of_signalbook(capsys):
    assert len(research.THRESHOLD_MODES) == 84 and len(set(research.THRESHOLD_MODES)) == 84
    assert len(research.BAND_MODES) == 15 and len(set(research.BAND_MODES)) == 15
    frame = pd.DataFrame({"processed_data": np.linspace(-3, 3, 50)})
    band = pd.DataFrame({c: np.linspace(-1, 1, 50) for c in ("data", "upper_band", "lower_band", "sma", "ema", "wma")})
    for mode in research.THRESHOLD_MODES:
        signalbook.entry_exit_threshold(frame.copy(), 5, 1.0, mode)
    for mode in research.BAND_MODES:
        signalbook.entry_exit_band(band, 5, mode)
    assert capsys.readouterr().out == ""  # every listed mode is accepted
    signalbook.entry_exit_threshold(frame.copy(), 5, 1.0, "mr_00")
    signalbook.entry_exit_band(band, 5, "cross-sma")
    lines = capsys.readouterr().out.strip().splitlines()
    assert len(lines) == 2  # an unlisted one prints the warning


def _reference(lst):
    return np.nan_to_num(np.asarray(lst, dtype=np.float64), nan=0.0)


@pytest.mark.parametrize("mode", research.THRESHOLD_MODES)
def test_threshold_positions_equal_signalbook(bars, mode):
    got = research.run_positions(bars, research.Run("threshold", mode, 24, 1.0))
    expected = signalbook.entry_exit_threshold(research.threshold_frame(bars, 24), 24, 1.0, mode)
    assert got.dtype == np.int8
    np.testing.assert_array_equal(got, _reference(expected))


@pytest.mark.parametrize("mode", research.BAND_MODES)
def test_band_positions_equal_signalbook(bars, mode):
    frame = research.band_frame(bars, 48)
    got = research.run_positions(bars, research.Run("band", mode, 48))
    expected = signalbook.entry_exit_band(frame, 48, mode)
    assert any(isinstance(v, float) and math.isnan(v) for v in expected)  # the warm-up is NaN
    np.testing.assert_array_equal(got, _reference(expected))


@pytest.mark.parametrize("fast, slow", [(12, 26), (24, 52), (26, 12)])
def test_macd_positions_equal_signalbook(bars, fast, slow):
    frame = research.macd_frame(bars, fast, slow)
    got = research.run_positions(bars, research.Run("macd", "macd", fast, slow=slow))
    np.testing.assert_array_equal(got, _reference(signalbook.entry_exit_macd(frame, fast, slow)))


@pytest.mark.parametrize(
    "name, expected",
    [("mr_O", "mr_0"), ("band:mr_smaa", "band:mr_sma"), ("momentun_0", "momentum_0"), ("macdd", "macd")],
)
def test_unknown_mode_names_the_closest(name, expected):
    with pytest.raises(ValueError, match=re.escape(expected)) as info:
        research.parse_modes([name])
    assert repr(name) in str(info.value)


def test_parse_modes_families():
    assert research.parse_modes(["mr_0", "band:mr", "macd", "mr_0"]) == [
        ("threshold", "mr_0"),
        ("band", "mr"),
        ("macd", "macd"),
    ]
    assert len(research.parse_modes(["all"])) == 84 + 15 + 1


# ---------------------------------------------------------------------------
# backtest and result files


@pytest.mark.parametrize("leverage", [1.0, 2.0, 0.5])
@pytest.mark.parametrize("source", ["threshold", "band", "array"])
def test_result_file_round_trip_is_bit_identical(tmp_path, bars, leverage, source):
    if source == "threshold":
        pos = signalbook.entry_exit_threshold(research.threshold_frame(bars, 24), 24, 1.0, "mr_0")
    elif source == "band":
        pos = signalbook.entry_exit_band(research.band_frame(bars, 48), 48, "mr_sma")  # NaN warm-up
    else:
        pos = np.random.default_rng(3).integers(-1, 2, len(bars)).astype(np.float64) * 1.5
    path = tmp_path / "run.csv"
    start = dt.datetime(2022, 1, 5, 7, tzinfo=UTC)
    end = dt.datetime(2022, 2, 20, tzinfo=UTC)
    ours = research.backtest(bars, pos, leverage, start, end, path=path)
    theirs = diagram.process_file(str(path), leverage, start, end)
    assert list(pd.read_csv(path).columns) == ["start_time", "pos", "price_chg", "datetime", "close"]
    assert len(ours) == len(theirs) > 0
    np.testing.assert_array_equal(ours["pnl"].to_numpy(), theirs["new_pnl"].to_numpy())
    np.testing.assert_array_equal(ours["cumu"].to_numpy(), theirs["new_cumu"].to_numpy())
    assert not np.isnan(ours["pnl"]).any()


def test_backtest_charges_the_first_entry_after_a_nan_warm_up(bars):
    pos = [math.nan] * 3 + [1] * (len(bars) - 3)
    out = research.backtest(bars, pos)
    assert out["pnl"].iloc[3] == -0.06 / 100  # flat -> long costs the fee, not NaN
    assert out["pnl"].iloc[:3].eq(0.0).all()


def test_engine_rejects_mismatched_lengths():
    with pytest.raises(ValueError, match="differ in length: 3 and 2"):
        _engine.backtest(np.zeros(3), np.zeros(2), 1.0)
    with pytest.raises(ValueError, match="is not -1, 0 or 1"):
        _engine.positions_from_list([0.0, 0.5])


# ---------------------------------------------------------------------------
# figures


def _printed_summary(text):
    line = [ln for ln in text.splitlines() if ln.startswith("{'SR'")][-1]
    line = re.sub(r"np\.float64\(([^()]*)\)", r"\1", line)
    line = re.sub(r"\binf\b", "1e999", line)
    return ast.literal_eval(line)


@pytest.mark.parametrize(
    "mode, threshold, leverage, window",
    [
        ("mr_0", 1.0, 1.0, (dt.datetime(2022, 1, 2, tzinfo=UTC), dt.datetime(2022, 3, 1, tzinfo=UTC))),
        ("momentum_0", 1.5, 2.0, (dt.datetime(2022, 1, 10, 5, tzinfo=UTC), dt.datetime(2022, 2, 1, tzinfo=UTC))),
        ("mr_sma", 0.5, 0.5, (dt.datetime(2021, 1, 1, tzinfo=UTC), dt.datetime(2030, 1, 1, tzinfo=UTC))),
    ],
)
def test_stats_equal_the_combined_equity_summary(tmp_path, bars, mode, threshold, leverage, window):
    pos = signalbook.entry_exit_threshold(research.threshold_frame(bars, 24), 24, threshold, mode)
    path = tmp_path / "run.csv"
    research.write_result_file(path, bars, pos)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        diagram.plot_combined_equity({"run": (str(path), leverage)}, *window)
    printed = _printed_summary(buf.getvalue())
    ours = research.stats(bars, pos, leverage, *window, periods_per_year=8760)
    assert ours["sharpe"] == printed["SR"]
    assert ours["annual_return"] == printed["AR"]
    assert ours["max_drawdown"] == printed["MDD"]
    assert ours["calmar"] == printed["CR"]
    recovery = printed["Recovery Period (days)"]
    assert ours["recovery_days"] == recovery or (recovery is None and math.isnan(ours["recovery_days"]))


def test_stats_of_a_flat_run_leave_undefined_figures_nan(bars):
    out = research.stats(bars, np.zeros(len(bars)), periods_per_year=8760)
    assert out["max_drawdown"] == 0 and out["trades"] == out["changes"] == 0 and out["time_in_market"] == 0.0
    undefined = ["sharpe", "psr", "calmar", "sortino", "recovery_days", "win_rate", "expectancy", "profit_factor"]
    assert [k for k in undefined if not math.isnan(out[k])] == []
    assert not any(isinstance(v, float) and math.isinf(v) for v in out.values)


def test_stats_extra_figures_match_pandas(bars):
    pos = research.run_positions(bars, research.Run("threshold", "mr", 48, 1.0))
    out = research.stats(bars, pos, periods_per_year=8760)
    pnl = research.backtest(bars, pos)["pnl"]
    lev = pos.astype(float)
    assert out["changes"] == int(np.count_nonzero(np.diff(lev)))
    assert out["turnover"] == pytest.approx(np.abs(np.diff(lev)).sum() / len(pnl) * 8760)
    assert out["time_in_market"] == pytest.approx(np.count_nonzero(lev) / len(lev))
    assert out["hit_rate_bars"] == pytest.approx((pnl > 0).sum() / (pnl != 0).sum())
    assert out["profit_factor_bars"] == pytest.approx(pnl[pnl > 0].sum() / -pnl[pnl < 0].sum())
    assert out["worst_bar"] == pnl.min()
    assert out["volatility"] == pytest.approx(pnl.std() * math.sqrt(8760))
    downside = math.sqrt((np.minimum(pnl, 0) ** 2).sum() / len(pnl))
    assert out["sortino"] == pytest.approx(pnl.mean() / downside * math.sqrt(8760))


# ---------------------------------------------------------------------------
# scan

MODES = ["mr_0", "momentum_0", "mr_sma", "band:mr_sma", "macd"]
WINDOWS = [24, 48]
THRESHOLDS = [1.0, 2.0]


@pytest.fixture(scope="module")
def serial(loaded):
    return research.scan(loaded, MODES, WINDOWS, THRESHOLDS, split=0.7, n_jobs=1)


def test_scan_table(serial, loaded):
    settings, serial = serial.settings, serial.table
    assert len(serial) == 3 * 2 * 2 + 2 + 2
    for col in SCAN_COLUMNS + (
        "name",
        "rank",
    ):
        assert col in serial.columns
    assert serial["sharpe"].is_monotonic_decreasing
    assert list(serial["rank"]) == list(range(1, len(serial) + 1))
    assert set(serial["family"]) == {"threshold", "band", "macd"}
    assert settings.periods_per_year == 8760 and not settings.periods_given
    assert serial.notna()["oos_sharpe"].all()


def test_scan_rows_equal_stats_of_their_run(serial, loaded):
    split_at = serial.settings.split_at
    times = pd.DatetimeIndex(loaded["datetime"])
    for row in serial.table.head(4).itertuples(index=False):
        pos = research.run_positions(loaded, research.run_of(row))
        ins = research.stats(loaded, pos, end=times[split_at], periods_per_year=8760)
        oos = research.stats(loaded, pos, start=times[split_at], periods_per_year=8760)
        for key in research.FIGURES:
            assert getattr(row, key) == ins[key] or (pd.isna(getattr(row, key)) and pd.isna(ins[key])), key
            assert getattr(row, f"oos_{key}") == oos[key] or (
                pd.isna(oos[key]) and pd.isna(getattr(row, f"oos_{key}"))
            ), key


def test_scan_process_pool_equals_serial(serial, loaded):
    parallel = research.scan(loaded, MODES, WINDOWS, THRESHOLDS, split=0.7, n_jobs=2)
    pd.testing.assert_frame_equal(parallel.table, serial.table, check_exact=True)


# with dask's HTTP port busy, distributed warns and leaves the socket it tried unclosed
@pytest.mark.filterwarnings("ignore:Port 8787 is already in use:UserWarning")
@pytest.mark.filterwarnings("ignore:Exception ignored in. <socket.socket:pytest.PytestUnraisableExceptionWarning")
def test_scan_dask_cluster_equals_serial(serial, loaded):
    pytest.importorskip("distributed")
    import joblib
    from dask.distributed import Client, LocalCluster

    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster),
    ):
        with joblib.parallel_config(backend="dask"):
            result = research.scan(loaded, MODES, WINDOWS, THRESHOLDS, split=0.7)
    pd.testing.assert_frame_equal(result.table, serial.table, check_exact=True)


def test_scan_without_out_of_sample(loaded):
    result = research.scan(loaded, ["mr_0"], [24], [1.0], split=1.0, n_jobs=1)
    assert result.table["oos_sharpe"].isna().all() and result.settings.split_at == len(loaded)
    assert result.settings.oos_start is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"modes": ["mr_0", "nope"]}, "unknown mode 'nope'"),
        ({"windows": [24, 5000]}, "window 5000 is not shorter than"),
        ({"windows": [1]}, "at least 2 bars"),
        ({"thresholds": [float("nan")]}, "is not finite"),
        ({"split": 0.0}, "split must be in (0, 1]"),
        ({"column": "nope"}, "no column 'nope'"),
    ],
)
def test_scan_checks_arguments_first(loaded, kwargs, message):
    args = {"modes": ["mr_0"], "windows": [24], "thresholds": [1.0], "n_jobs": 1} | kwargs
    with pytest.raises(ValueError, match=re.escape(message)):
        research.scan(loaded, **args)


def test_scan_progress_bar_only_when_asked(loaded, capsys):
    research.scan(loaded, ["mr_0"], [24], [1.0], n_jobs=1)
    assert capsys.readouterr().err == ""  # not a terminal: silent
    research.scan(loaded, ["mr_0"], [24], [1.0], n_jobs=1, progress=True)
    assert "run" in capsys.readouterr().err


# ---------------------------------------------------------------------------
# report


def test_report_is_self_contained(tmp_path, serial, loaded):
    path = research.report(serial, loaded, tmp_path / "report.html", top=3)
    text = path.read_text(encoding="utf-8")
    assert text.count("<script") == 1 and "<script>" in text  # the table's sorting, inline
    assert re.findall(r'\b(?:src|href|srcset|action)="([^"]*)"', text) == []  # charts are inline SVG
    assert text.count('<svg class="chart" role="img" aria-label="') >= 4 and text.count('<table class="heat') >= 2
    assert not re.search(r"https?:|//[a-z]|@import|url\(|@font-face|<link|<iframe|<object|<image", text, re.I)
    for name in serial.table["name"].head(10):
        assert f'data-run="{name}"' in text
    for section in ("data", "settings", "ranking", "heatmaps", "equity", "monthly", "correlation", "bell", "glossary"):
        assert f'id="{section}"' in text


def test_report_from_files(tmp_path, bars):
    paths = []
    for mode in ("mr_0", "momentum_0"):
        pos = signalbook.entry_exit_threshold(research.threshold_frame(bars, 24), 24, 1.0, mode)
        paths.append(research.write_result_file(tmp_path / f"{mode}.csv", bars, pos))
    out = research.report_from_files(paths, tmp_path / "r.html")
    text = out.read_text()
    assert 'data-run="mr_0"' in text and 'data-run="momentum_0"' in text and 'src="http' not in text


# ---------------------------------------------------------------------------
# typed boundaries: stats as a Series, a scan's result and its round trip


def test_stats_is_a_series_of_the_figures(bars):
    out = research.stats(bars, research.run_positions(bars, research.Run("threshold", "mr_0", 24, 1.0)))
    assert isinstance(out, pd.Series)
    benchmark = [f"benchmark_{k}" for k in ("sharpe", "annual_return", "max_drawdown", "cagr", "total_return")]
    assert list(out.index) == ["bars", "periods_per_year", "start", "end", *research.FIGURES, *benchmark]


def test_saved_scan_reads_back_and_gives_the_same_report(tmp_path, loaded):
    result = research.scan(
        loaded, MODES, WINDOWS, THRESHOLDS, split=0.6, leverage=2.0, band_width=1.25, periods_per_year=6200, n_jobs=1
    )
    paths = result.save(tmp_path)
    assert [p.name for p in paths] == ["scan.csv", "scan.json"]
    back = research.ScanResult.load(tmp_path)
    pd.testing.assert_frame_equal(back.table, result.table, check_exact=True)
    assert back.settings == result.settings
    assert (back.settings.leverage, back.settings.split, back.settings.band_width) == (2.0, 0.6, 1.25)
    assert back.positions == {}  # recomputed by whoever needs them
    first = research.report(result, loaded, tmp_path / "first.html", top=3)
    second = research.report(back, loaded, tmp_path / "second.html", top=3)
    text = first.read_text(encoding="utf-8")
    assert second.read_text(encoding="utf-8") == text
    assert "leverage 2; fee 0.06%" in text and "6,200 (given)" in text


def test_kept_positions_are_those_of_the_top_runs(serial, loaded):
    kept = serial.positions
    assert list(kept) == list(serial.table["name"].head(5))
    for run in serial.top(5):
        np.testing.assert_array_equal(kept[run.name], research.run_positions(loaded, run))


def test_loading_a_scan_without_its_settings_names_the_file(tmp_path, serial):
    serial.table.to_csv(tmp_path / "scan.csv", index=False)
    with pytest.raises(research.BarsError, match=r"scan\.json: no such file"):
        research.ScanResult.load(tmp_path)
    (tmp_path / "scan.json").write_text('{"settings": {"source": "x"}}')
    with pytest.raises(research.BarsError, match=r"scan\.json: not a scan's settings \(scan settings lack bars"):
        research.ScanResult.load(tmp_path)


def test_report_wants_the_scan_result(tmp_path, serial, loaded):
    with pytest.raises(TypeError, match="expected the ScanResult of research.scan, got DataFrame"):
        research.report(serial.table, loaded, tmp_path / "r.html")
    with pytest.raises(ValueError, match="the scan ran on"):
        research.report(serial, loaded.iloc[:-1], tmp_path / "r.html")


def _research_imports():
    """(module, imported module, names) for every import of the research package's own modules."""
    import pathlib

    root = pathlib.Path(research.__file__).parent
    for path in sorted(root.rglob("*.py")):
        module = "Duravuze." + ".".join(path.relative_to(root.parent).with_suffix("").parts)
        module = module.removesuffix(".__init__")
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("Duravuze"):
                yield module, node.module, [a.name for a in node.names]


def test_research_modules_import_one_way_and_no_private_names():
    edges: dict[str, set[str]] = {}
    for module, imported, names in _research_imports():
        if not imported.startswith("Duravuze.research"):
            continue  # the native modules and the package's version
        assert not [n for n in names if n.startswith("_")], (module, imported, names)
        if module != "Duravuze.research":
            assert imported != "Duravuze.research", f"{module} imports the package it belongs to"
            edges.setdefault(module, set()).add(imported)

    def reaches(start, goal, seen=()):
        return any(n == goal or (n not in seen and reaches(n, goal, (*seen, n))) for n in edges.get(start, ()))

    circles = [m for m in edges if reaches(m, m)]
    assert circles == []


@pytest.mark.parametrize("window", [2, 24, 168])
def test_indicator_and_band_columns_are_the_pandas_expressions_bit_for_bit(bars, window):
    log_close = pd.Series(np.log(bars["close"].to_numpy()))
    roll = log_close.rolling(window, min_periods=window)
    z = ((log_close - roll.mean()) / roll.std()).to_numpy()
    assert research.indicator(bars, window).tobytes() == z.tobytes()
    cols = research.frames.band_columns(bars, window, 1.5)
    spread = pd.Series(z).rolling(window, min_periods=window).std().to_numpy()
    sma = pd.Series(z).rolling(window, min_periods=window).mean().to_numpy()
    assert cols.upper.tobytes() == (sma + 1.5 * spread).tobytes()
    assert cols.lower.tobytes() == (sma - 1.5 * spread).tobytes()
    assert set(cols.averages) == {"sma"}  # ema and wma on first use, as the frame reads them
    frame = research.band_frame(bars, window, 1.5)
    assert frame["wma"].to_numpy().tobytes() == research.frames.average("wma", z, window).tobytes()


# ---------------------------------------------------------------------------
# trades: holding periods


def _tiny_bars(closes):
    times = pd.date_range("2024-01-01", periods=len(closes), freq="h", tz="UTC")
    return research.load_bars(pd.DataFrame({"time": times, "close": closes}))


def test_trades_are_the_holding_periods_with_their_costs():
    bars = _tiny_bars([100.0, 101.0, 103.0, 102.0, 99.0, 98.0, 100.0, 101.0])
    pos = [0, 1, 1, -1, -1, 0, 1, 1]
    out = research.trades(bars, pos, leverage=2.0)
    assert list(out.columns) == ["entry_time", "exit_time", "side", "bars", "return", "mae", "mfe"]
    t = bars["datetime"]
    assert list(out["entry_time"]) == [t[1], t[3], t[6]]
    assert list(out["exit_time"]) == [t[3], t[5], t[7]]  # the last one is still open at the end
    assert list(out["side"]) == ["long", "short", "long"] and list(out["bars"]) == [2, 2, 2]
    chg, fee = bars["price_chg"].to_numpy(), 2.0 * 0.06 / 100
    long1 = [-fee, 2 * chg[2], 2 * chg[3] - fee]  # enter, hold, leave on the flip
    short = [-fee, -2 * chg[4], -2 * chg[5] - fee]
    long2 = [-fee, 2 * chg[7]]
    for got, legs in zip(out.itertuples(index=False), (long1, short, long2)):
        path = np.cumsum(legs)
        assert got[4] == pytest.approx(path[-1], abs=1e-15)
        assert got.mae == pytest.approx(min(0.0, path.min()), abs=1e-15)
        assert got.mfe == pytest.approx(max(0.0, path.max()), abs=1e-15)
    total = research.backtest(bars, pos, 2.0)["pnl"].sum()
    assert out["return"].sum() == pytest.approx(total, abs=1e-15)


def _trades_model(bars, pos, leverage, fee, slippage, per_bar):
    """The holding periods in plain array arithmetic, one slice per trade (the native pass must give
    the same bits)."""
    held = np.nan_to_num(np.asarray(pos, dtype=np.float64), nan=0.0)
    chg, n = bars["price_chg"].to_numpy(), len(held)
    lev = held * leverage
    earned, moved = np.zeros(n), np.zeros(n)
    earned[1:] = chg[1:] * lev[:-1] - np.abs(lev[:-1]) * per_bar
    moved[1:] = np.abs(lev[1:] - lev[:-1])
    cost = moved * (fee * 100) / 100 + moved * (slippage * 100) / 100
    before = np.concatenate(([0.0], np.abs(lev[:-1])))
    both = before + np.abs(lev)
    leave = np.where(both > 0, cost * (before / np.where(both > 0, both, 1.0)), 0.0)
    enter = cost - leave
    rows = []
    for a in np.flatnonzero((held != 0) & np.concatenate(([True], held[1:] != held[:-1]))):
        b = a
        while b + 1 < n and held[b + 1] == held[a]:
            b += 1
        exit_bar = min(b + 1, n - 1)
        part = earned[a + 1 : exit_bar + 1].copy()
        if b + 1 < n:
            part[-1] -= leave[b + 1]
        path = np.cumsum(np.concatenate(([-enter[a] if a > 0 else 0.0], part)))
        rows.append((a, exit_bar, held[a] > 0, b - a + 1, path[-1], min(0.0, path.min()), max(0.0, path.max())))
    return rows


@pytest.mark.parametrize(
    "kind, leverage, fee, slippage, financing",
    [
        ("int8 every bar", 1.0, 0.0006, 0.0, 0.0),
        ("int8 runs", 2.5, 0.001, 0.0002, 0.05),
        ("float with NaN and halves", 0.3, 0.0, 0.0002, 0.0),
        ("list with NaN", 1.0, 0.0006, 0.0, 0.05),
        ("flat", 1.0, 0.0006, 0.0, 0.0),
    ],
)
def test_trades_equal_the_array_model_bit_for_bit(bars, kind, leverage, fee, slippage, financing):
    n, rng = len(bars), np.random.default_rng(3)
    pos = {
        "int8 every bar": lambda: rng.integers(-1, 2, n).astype(np.int8),
        "int8 runs": lambda: np.repeat(rng.integers(-1, 2, n // 7 + 1), 7)[:n].astype(np.int8),
        "float with NaN and halves": lambda: rng.choice([-1.0, 0.0, 0.5, 1.0, np.nan], n),
        "list with NaN": lambda: list(np.repeat(rng.choice([-1.0, 0.0, 1.0, np.nan], n // 5 + 1), 5)[:n]),
        "flat": lambda: np.zeros(n, dtype=np.int8),
    }[kind]()
    out = research.trades(bars, pos, leverage, fee=fee, slippage=slippage, financing=financing, periods_per_year=8760.0)
    rows = _trades_model(bars, pos, leverage, fee, slippage, financing / 8760.0)
    assert len(out) == len(rows)
    if not rows:
        return
    times = pd.DatetimeIndex(bars["datetime"]).tz_localize("UTC")
    entry, exit_bar, long, held, ret, mae, mfe = (np.array(c) for c in zip(*rows))
    assert list(out["entry_time"]) == list(times[entry]) and list(out["exit_time"]) == list(times[exit_bar])
    assert list(out["side"]) == ["long" if x else "short" for x in long] and list(out["bars"]) == list(held)
    for column, expected in (("return", ret), ("mae", mae), ("mfe", mfe)):
        assert out[column].to_numpy().tobytes() == expected.astype(np.float64).tobytes(), column


def test_trades_of_a_scan_run_add_up_to_its_pnl(bars):
    pos = research.run_positions(bars, research.Run("threshold", "mr_0", 24, 1.0))
    out = research.trades(bars, pos)
    changes = np.count_nonzero(np.diff(pos))
    assert 0 < len(out) <= changes
    assert out["return"].sum() == pytest.approx(research.backtest(bars, pos)["pnl"].sum(), rel=1e-12)
    assert (out["mae"] <= 0).all() and (out["mfe"] >= 0).all()
    assert research.trades(bars, np.zeros(len(bars))).empty


def test_run_names_are_unique_and_safe_as_file_names():
    runs = research.runs.grid(research.parse_modes(["all"]), [24, 48], [1.0, 1.0000001, 1.0000002, 1.5, -2.0])
    names = [run.name for run in runs]
    assert len(set(names)) == len(names)
    assert all(re.fullmatch(r"[A-Za-z0-9_.+-]+", name) for name in names)
    assert research.Run("threshold", "momentum(ema)-l", 48, 1.0).name == "momentum.ema-l_w48_t1"
    assert research.Run("threshold", "mr_0", 24, 1.0000001).name == "mr_0_w24_t1.0000001"


def test_rules_that_ignore_the_threshold_run_once_per_window(bars):
    result = research.scan(bars, ["cross-ema", "mr"], [24, 48], [0.5, 1.0, 1.5], n_jobs=1, top=0)
    cross = result.table[result.table["mode"] == "cross-ema"]
    assert sorted(cross["name"]) == ["cross-ema_w24", "cross-ema_w48"] and cross["threshold"].isna().all()
    assert len(result.table) == 2 + 2 * 3
    run = research.run_of(cross.iloc[0])
    frame = research.threshold_frame(bars, run.window)
    for t in (0.5, 7.0):  # the list is the same at any threshold
        want = signalbook.entry_exit_threshold(frame.copy(), run.window, t, "cross-ema")
        np.testing.assert_array_equal(research.run_positions(bars, run), _reference(want))


def test_result_files_are_written_as_pandas_writes_them(tmp_path):
    rng = np.random.default_rng(4)
    n = 3000
    close = np.concatenate(([1e-5, 123456789.0, 1e16, 2.5e20], 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n - 4)))))
    times = pd.date_range("1969-12-31 22:00", periods=n, freq="37min", tz="UTC")
    bars = research.load_bars(pd.DataFrame({"time": times, "close": close}), max_move=math.inf)
    pos = rng.choice([-1.0, 0.0, 1.0, 0.5, -2.25, math.nan, 1e-7], size=n)
    path = research.write_result_file(tmp_path / "native.csv", bars, pos)
    research.result_frame(bars, pos).to_csv(tmp_path / "pandas.csv", index=False)
    assert path.read_bytes() == (tmp_path / "pandas.csv").read_bytes()


def test_a_result_file_that_cannot_be_written_names_the_file(tmp_path, bars):
    with pytest.raises(OSError) as info:
        research.write_result_file(tmp_path / "missing" / "run.csv", bars, np.zeros(len(bars)))
    assert info.value.filename == str(tmp_path / "missing" / "run.csv")
