"""Duravuze.research: bars, rule columns, native backtest, figures, scan and report."""

import ast
import contextlib
import datetime as dt
import hashlib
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
    frame = research.threshold_frame(bars, 24)
    got = research._positions("threshold", mode, frame, 24, 1.0)
    expected = signalbook.entry_exit_threshold(research.threshold_frame(bars, 24), 24, 1.0, mode)
    assert got.dtype == np.int8
    np.testing.assert_array_equal(got, _reference(expected))


@pytest.mark.parametrize("mode", research.BAND_MODES)
def test_band_positions_equal_signalbook(bars, mode):
    frame = research.band_frame(bars, 48)
    got = research._positions("band", mode, frame, 48, math.nan)
    expected = signalbook.entry_exit_band(frame, 48, mode)
    assert any(isinstance(v, float) and math.isnan(v) for v in expected)  # the warm-up is NaN
    np.testing.assert_array_equal(got, _reference(expected))


@pytest.mark.parametrize("fast, slow", [(12, 26), (24, 52), (26, 12)])
def test_macd_positions_equal_signalbook(bars, fast, slow):
    frame = research.macd_frame(bars, fast, slow)
    got = research._positions("macd", "macd", frame, fast, math.nan, slow)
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
    assert ours["recovery_days"] == printed["Recovery Period (days)"]


def test_stats_flat_run_has_zero_sharpe_and_infinite_calmar(bars):
    out = research.stats(bars, np.zeros(len(bars)), periods_per_year=8760)
    assert out["sharpe"] == 0 and out["max_drawdown"] == 0 and out["calmar"] == math.inf
    assert out["recovery_days"] is None and out["trades"] == 0 and out["time_in_market"] == 0.0


def test_stats_extra_figures_match_pandas(bars):
    pos = research._positions("threshold", "mr", research.threshold_frame(bars, 48), 48, 1.0)
    out = research.stats(bars, pos, periods_per_year=8760)
    pnl = research.backtest(bars, pos)["pnl"]
    lev = pos.astype(float)
    assert out["trades"] == int(np.count_nonzero(np.diff(lev)))
    assert out["turnover"] == pytest.approx(np.abs(np.diff(lev)).sum() / len(pnl) * 8760)
    assert out["time_in_market"] == pytest.approx(np.count_nonzero(lev) / len(lev))
    assert out["hit_rate"] == pytest.approx((pnl > 0).sum() / (pnl != 0).sum())
    assert out["profit_factor"] == pytest.approx(pnl[pnl > 0].sum() / -pnl[pnl < 0].sum())
    assert out["worst_bar"] == pnl.min()
    assert out["volatility"] == pytest.approx(pnl.std() * math.sqrt(8760))
    downside = math.sqrt((np.minimum(pnl, 0) ** 2).sum() / len(pnl))
    assert out["sortino"] == pytest.approx(pnl.mean() / downside * math.sqrt(8760))


@pytest.mark.parametrize(
    "times, low, high",
    [
        (pd.date_range("2022-01-01", periods=24 * 400, freq="h", tz="UTC"), 8760, 8760),
        (pd.date_range("2022-01-01", periods=500, freq="D", tz="UTC"), 365, 365),
        (
            pd.date_range("2022-01-03", periods=24 * 500, freq="h", tz="UTC")
            .to_series()
            .loc[lambda s: s.dt.day_of_week < 5]
            .index,
            6000,
            6400,
        ),
    ],
)
def test_bars_per_year(times, low, high):
    assert low <= research.bars_per_year(times) <= high


# ---------------------------------------------------------------------------
# loading bars


def test_load_bars_finds_columns_and_parses_utc(tmp_path):
    path = tmp_path / "fx.csv"
    pd.DataFrame(
        {
            "Time": ["2024-01-01T00:00:00+01:00", "2024-01-01T01:00:00+01:00", "2024-01-01T02:00:00+01:00"],
            "Close": [1.1, 1.2, 1.1],
            "Volume": [5, 6, 7],
        }
    ).to_csv(path, index=False)
    before = path.read_bytes()
    out = research.load_bars(path)
    assert path.read_bytes() == before
    assert list(out.columns[:4]) == ["start_time", "datetime", "close", "price_chg"]
    assert str(out["datetime"].dt.tz) == "UTC" and out["datetime"].iloc[0] == pd.Timestamp("2023-12-31 23:00", tz="UTC")
    assert out["start_time"].iloc[1] - out["start_time"].iloc[0] == 3_600_000
    assert out["price_chg"].iloc[0] == 0.0 and out["price_chg"].iloc[1] == pytest.approx(1.2 / 1.1 - 1)
    assert "Volume" in out.columns


def test_load_bars_parquet_and_epoch_ms(tmp_path, bars):
    path = tmp_path / "bars.parquet"
    bars[["start_time", "close"]].rename(columns={"start_time": "ts"}).to_parquet(path)
    out = research.load_bars(path, time="TS")
    np.testing.assert_array_equal(out["start_time"], bars["start_time"])
    np.testing.assert_array_equal(out["close"], bars["close"])


BAD = [
    (
        "unsorted",
        "time,close\n2024-01-01 00:00,1\n2024-01-01 02:00,2\n2024-01-01 01:00,3\n",
        "column 'time': row 2 (line 4): time goes backwards",
    ),
    (
        "duplicate",
        "time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,2\n2024-01-01 01:00,3\n",
        "column 'time': row 2 (line 4): duplicate bar",
    ),
    (
        "missing close",
        "time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,\n",
        "column 'close': row 1 (line 3): close is missing",
    ),
    (
        "text close",
        "time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,abc\n",
        "column 'close': row 1 (line 3): 'abc' is not a number",
    ),
    (
        "nan close",
        "time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,nan\n",
        "column 'close': row 1 (line 3): close is missing",
    ),
    (
        "zero close",
        "time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,0\n",
        "column 'close': row 1 (line 3): close 0.0 is not a finite positive price",
    ),
    ("negative close", "time,close\n2024-01-01 00:00,-1\n", "column 'close': row 0 (line 2): close -1.0"),
    ("inf close", "time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,inf\n", "close inf is not a finite positive price"),
    (
        "bad time",
        "time,close\n2024-01-01 00:00,1\nyesterday,2\n",
        "column 'time': row 1 (line 3): 'yesterday' is not a time stamp",
    ),
    ("no close column", "time,open\n2024-01-01 00:00,1\n", "no close column found"),
    ("header only", "time,close\n", "no bars"),
    ("empty", "", "the file is empty"),
    ("one bar", "time,close\n2024-01-01 00:00,1\n", "only one bar"),
]


@pytest.mark.parametrize("case, text, message", BAD, ids=[b[0] for b in BAD])
def test_load_bars_rejects_bad_data(tmp_path, case, text, message):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    with pytest.raises(research.BarsError, match=re.escape(message)) as info:
        research.load_bars(path)
    assert str(path) in str(info.value) and "\n" not in str(info.value)
    assert path.read_text() == text


def test_load_bars_rejects_non_utf8_and_directories(tmp_path):
    path = tmp_path / "latin.csv"
    path.write_bytes("time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,2\n# caf\xe9\n".encode("latin-1"))
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    with pytest.raises(research.BarsError, match=r"latin\.csv: not UTF-8 text \(byte 0xe9"):
        research.load_bars(path)
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest
    with pytest.raises(research.BarsError, match="is a directory"):
        research.load_bars(tmp_path)
    with pytest.raises(research.BarsError, match="no such file"):
        research.load_bars(tmp_path / "missing.csv")


# ---------------------------------------------------------------------------
# scan

MODES = ["mr_0", "momentum_0", "mr_sma", "band:mr_sma", "macd"]
WINDOWS = [24, 48]
THRESHOLDS = [1.0, 2.0]


@pytest.fixture(scope="module")
def serial(loaded):
    return research.scan(loaded, MODES, WINDOWS, THRESHOLDS, split=0.7, n_jobs=1)


def test_scan_table(serial, loaded):
    assert len(serial) == 3 * 2 * 2 + 2 + 2
    for col in SCAN_COLUMNS + (
        "name",
        "rank",
    ):
        assert col in serial.columns
    assert serial["sharpe"].is_monotonic_decreasing
    assert list(serial["rank"]) == list(range(1, len(serial) + 1))
    assert set(serial["family"]) == {"threshold", "band", "macd"}
    assert serial.attrs["periods_per_year"] == 8760
    assert serial.notna()["oos_sharpe"].all()


def test_scan_rows_equal_stats_of_their_run(serial, loaded):
    split_at = serial.attrs["split_at"]
    times = research._bar_times(loaded)
    for row in serial.head(4).itertuples(index=False):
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
    pd.testing.assert_frame_equal(parallel, serial, check_exact=True)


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
    pd.testing.assert_frame_equal(result, serial, check_exact=True)


def test_scan_without_out_of_sample(loaded):
    table = research.scan(loaded, ["mr_0"], [24], [1.0], split=1.0, n_jobs=1)
    assert table["oos_sharpe"].isna().all() and table.attrs["split_at"] == len(loaded)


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
    assert "<script" not in text.lower()
    sources = re.findall(r'\b(?:src|href|srcset|action)="([^"]*)"', text)
    assert len(sources) >= 5 and all(s.startswith("data:image/png;base64,") for s in sources)
    markup = re.sub(r"data:image/png;base64,[A-Za-z0-9+/=]+", "", text)
    assert not re.search(r"https?:|//[a-z]|@import|url\(|@font-face|<link|<iframe|<object", markup, re.I)
    for name in serial["name"].head(10):
        assert f'data-run="{name}"' in text
    for section in ("data", "ranking", "heatmaps", "equity", "monthly", "correlation", "bell"):
        assert f'id="{section}"' in text


def test_report_from_files(tmp_path, bars):
    paths = []
    for mode in ("mr_0", "momentum_0"):
        pos = signalbook.entry_exit_threshold(research.threshold_frame(bars, 24), 24, 1.0, mode)
        paths.append(research.write_result_file(tmp_path / f"{mode}.csv", bars, pos))
    out = research.report_from_files(paths, tmp_path / "r.html")
    text = out.read_text()
    assert 'data-run="mr_0"' in text and 'data-run="momentum_0"' in text and "<script" not in text
