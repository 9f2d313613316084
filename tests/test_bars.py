"""Bars in: load_bars reads and checks a researcher's bars (columns, time stamps, prices) and
bars_per_year infers the annualisation; the library's checks of leverage, bars per year and
indicator columns; result files hold milliseconds."""

import hashlib
import math
import re

import numpy as np
import pandas as pd
import pytest

from Duravuze import research


@pytest.fixture(scope="module")
def bars():
    return research.sample_bars(days=60)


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
    (
        "excel serials",
        "time,close\n45292,1\n45293,2\n",
        "column 'time': numbers such as 45292 look like Excel serial dates; name the format with --time-format",
    ),
    ("bar numbers", "time,close\n0,1\n1,2\n", "numbers such as 0 are too small for epoch time stamps"),
    ("mixed epoch units", "time,close\n1700000000,1\n1700000003600,2\n", "mix epoch units (s and ms"),
    (
        "day or month first",
        "time,close\n" + "".join(f"{d:02d}/01/2024,{d}\n" for d in range(1, 13)),
        "dates such as '01/01/2024' read both as day/month and as month/day; name the order with --time-format",
    ),
    (
        "past 2262",
        "time,close\n2300-01-01,1\n2300-01-02,2\n",
        "row 0 (line 2): 2300-01-01 is outside the dates bars can have (1677-09-22 to 2262-04-11)",
    ),
    ("year one", "time,close\n0001-01-01,1\n0001-01-02,2\n", "0001-01-01 is outside the dates"),
    (
        "absurd tick",
        "time,close\n2024-01-01 00:00,100\n2024-01-01 01:00,1e308\n2024-01-01 02:00,100\n",
        "column 'close': row 1 (line 3): close moves from 100.0 to 1e+308 in one bar (x1e+306), beyond the 10x",
    ),
    (
        "subnormal tick",
        "time,close\n2024-01-01 00:00,100\n2024-01-01 01:00,4e-320\n",
        "row 1 (line 3): close moves from 100.0 to 4e-320 in one bar",
    ),
]


@pytest.mark.parametrize("extra", [None, []], ids=["all columns", "chosen columns"])
@pytest.mark.parametrize("case, text, message", BAD, ids=[b[0] for b in BAD])
def test_load_bars_rejects_bad_data(tmp_path, case, text, message, extra):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    with pytest.raises(research.BarsError, match=re.escape(message)) as info:
        research.load_bars(path, extra=extra)
    assert str(path) in str(info.value) and "\n" not in str(info.value)
    assert path.read_text() == text


@pytest.mark.parametrize(
    "text, time_format, first, last",
    [
        ("time,close\n20240102,1\n20240103,2\n", None, "2024-01-02", "2024-01-03"),
        ("time,close\n1700000000,1\n1700003600,2\n", None, "2023-11-14 22:13:20", "2023-11-14 23:13:20"),
        ("time,close\n13/01/2024,1\n14/01/2024,2\n", None, "2024-01-13", "2024-01-14"),
        ("time,close\n01/13/2024,1\n01/14/2024,2\n", None, "2024-01-13", "2024-01-14"),
        ("time,close\n01/02/2024,1\n02/02/2024,2\n", "%d/%m/%Y", "2024-02-01", "2024-02-02"),
        ("time,close\n45292,1\n45292.5,2\n", "excel", "2024-01-01", "2024-01-01 12:00"),
        ("time,close\n1700000000000,1\n1700000003600,2\n", "ms", "2023-11-14 22:13:20", "2023-11-14 22:13:23.6"),
    ],
)
def test_load_bars_reads_time_stamps_only_where_they_leave_no_doubt(tmp_path, text, time_format, first, last):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    times = research.load_bars(path, time_format=time_format)["datetime"]
    assert (times.iloc[0], times.iloc[-1]) == (pd.Timestamp(first, tz="UTC"), pd.Timestamp(last, tz="UTC"))


GOOD = [
    "time,close\n2024-01-01 00:00:00,1.5\n2024-01-01 01:00:00,2.25\n2024-01-01 02:00:00,2\n",
    "time,close\n2024-01-01T00:00:00+01:00,1\n2024-01-01T01:00:00+01:00,2\n",
    "time,close\n2024-01-01T00:00:00Z,1\n2024-01-01T01:00:00Z,2\n",
    "time,close\n2024-01-01,1\n2024-01-02,2\n",
    "time,close\n1700000000,1\n1700003600,2\n",
    "time,close\n20240102,1\n20240103,2\n",
    "time,close\n13/01/2024,1\n14/01/2024,2\n",
    "time,close\n2024-01-01 00:00,1.5\n2024-01-01T02:00:00+01:00,2.5\n2024-01-01 03:00,2\n",
    "time,close\n2024-01-01 00:00,20123.456789012345\n2024-01-01 01:00,20123.456789012347\n",
]


@pytest.mark.parametrize("text", GOOD, ids=range(len(GOOD)))
def test_load_bars_of_chosen_columns_equals_the_whole_file(tmp_path, text):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    whole, chosen = research.load_bars(path), research.load_bars(path, extra=[])
    pd.testing.assert_frame_equal(chosen, whole, check_exact=True)
    assert chosen.attrs == whole.attrs


def test_load_bars_parses_only_the_columns_it_needs(tmp_path, monkeypatch):
    """A column that is not needed is never converted: neither its stray text, nor bytes that are not
    UTF-8, nor its width stop or slow the reading, and the file is read once (no second reader)."""
    times = pd.date_range("2024-01-01", periods=500, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    close = np.round(100 * np.exp(np.cumsum(np.random.default_rng(1).normal(0, 0.001, 500))), 4)
    clean = tmp_path / "clean.csv"
    pd.DataFrame({"timestamp": times, "close": close}).to_csv(clean, index=False)
    wide = tmp_path / "wide.csv"
    with open(wide, "wb") as f:
        f.write(b"timestamp,notes,close,volume\n")
        for k, (t, c) in enumerate(zip(times, close)):
            note = b"caf\xe9 " * 200 if k == 7 else b"n/a" if k == 9 else b"x" * 1000
            f.write(t.encode() + b"," + note + b"," + repr(float(c)).encode() + b"," + str(k).encode() + b"\n")
    calls = []
    real = research.bars.read_table

    def spy(source, columns=None, header_only=False):
        calls.append((columns, header_only))
        return real(source, columns, header_only)

    monkeypatch.setattr(research.bars, "read_table", spy)
    got = research.load_bars(wide, extra=["volume"])
    assert calls == [(None, True)]  # the header alone: the columns came from the fast reader
    expected = research.load_bars(clean)
    pd.testing.assert_frame_equal(got.drop(columns="volume"), expected, check_exact=True)
    assert got["volume"].tolist() == list(range(500))
    with pytest.raises(research.BarsError, match=r"wide\.csv: not UTF-8 text"):
        research.load_bars(wide)  # every column: the bad bytes are read


def test_load_bars_move_limit_can_be_raised(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text("time,close\n2024-01-01 00:00,1\n2024-01-01 01:00,20\n")
    with pytest.raises(research.BarsError, match="beyond the 10x"):
        research.load_bars(path)
    assert research.load_bars(path, max_move=25)["price_chg"].iloc[1] == 19.0
    assert research.load_bars(path, max_move=math.inf)["price_chg"].iloc[1] == 19.0


@pytest.mark.parametrize("leverage", [math.nan, math.inf, 0.0, -1.0])
def test_leverage_must_be_finite_and_positive(bars, leverage):
    pos = np.zeros(len(bars))
    message = f"leverage must be finite and positive, got {leverage!r}"
    for call in (
        lambda: research.stats(bars, pos, leverage),
        lambda: research.backtest(bars, pos, leverage),
        lambda: research.scan(bars, ["mr_0"], [24], [1.0], leverage=leverage, n_jobs=1),
    ):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


@pytest.mark.parametrize("periods", [0, -8760, math.nan, math.inf])
def test_bars_per_year_given_must_be_finite_and_positive(bars, periods):
    with pytest.raises(ValueError, match="bars per year must be finite and positive"):
        research.stats(bars, np.zeros(len(bars)), periods_per_year=periods)
    with pytest.raises(ValueError, match="bars per year must be finite and positive"):
        research.scan(bars, ["mr_0"], [24], [1.0], periods_per_year=periods, n_jobs=1)


@pytest.mark.parametrize("column", ["close", "price_chg", "start_time", "datetime"])
def test_indicator_column_cannot_be_the_time_or_a_price(bars, column):
    with pytest.raises(ValueError, match=f"indicator column '{column}' is the bars' time or price"):
        research.scan(bars, ["mr_0"], [24], [1.0], column=column, n_jobs=1)


@pytest.mark.parametrize("scale, unit", [(1 / 1000, "seconds"), (1000, "microseconds or nanoseconds")])
def test_result_files_hold_milliseconds(tmp_path, bars, scale, unit):
    path = research.write_result_file(tmp_path / "run.csv", bars.head(50), np.zeros(50))
    frame = pd.read_csv(path)
    frame["start_time"] = (frame["start_time"] * scale).astype(np.int64)
    frame.to_csv(path, index=False)
    with pytest.raises(
        research.BarsError, match=f"column 'start_time': values such as .* are {unit}, not milliseconds"
    ):
        research.read_result_file(path)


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
