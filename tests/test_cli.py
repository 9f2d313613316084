"""The duravuze command line: sample, scan and report, exit statuses and one-line errors."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from support.command import ENV, duravuze
from support.tables import SCAN_COLUMNS


@pytest.fixture(scope="module")
def sample_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "bars.csv"
    proc = duravuze("sample", "--out", path, "--days", 90)
    assert proc.returncode == 0, proc.stderr
    assert str(path.resolve()) in proc.stdout
    return path


@pytest.fixture(scope="module")
def scanned(sample_csv):
    out = sample_csv.parent / "scan"
    proc = duravuze(
        "scan",
        sample_csv,
        "--out",
        out,
        "--modes",
        "mr_0",
        "band:mr_sma",
        "macd",
        "--windows",
        24,
        48,
        "--thresholds",
        1,
        2,
        "--top",
        3,
        "--jobs",
        2,
    )
    return proc, out


def test_scan_writes_table_results_and_report(scanned):
    proc, out = scanned
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # not a terminal: no progress bar
    table = pd.read_csv(out / "scan.csv")
    assert len(table) == 2 * 2 + 2 + 2
    for col in SCAN_COLUMNS:
        assert col in table.columns
    results = sorted(p.stem for p in (out / "results").glob("*.csv"))
    assert results == sorted(table["name"].head(3))
    assert sorted(p.stem for p in (out / "trades").glob("*.csv")) == results
    trades = pd.read_csv(out / "trades" / f"{table['name'].iloc[0]}.csv")
    assert list(trades.columns) == ["entry_time", "exit_time", "side", "bars", "return", "mae", "mfe"]
    assert len(trades) >= table["trades"].iloc[0]  # the whole series; the table counts the in-sample part
    assert "buy and hold:   Sharpe" in proc.stdout and "selection:      DSR of the best run" in proc.stdout
    sidecar = json.loads((out / "scan.json").read_text(encoding="utf-8"))
    settings = sidecar["settings"]
    assert set(sidecar) == {"settings", "benchmark", "selection"}
    assert settings["modes"] == ["mr_0", "band:mr_sma", "macd"] and settings["windows"] == [24, 48]
    assert settings["split"] == 0.7 and settings["leverage"] == 1.0 and settings["periods_given"] is False
    assert f"report:  {(out / 'report.html').resolve()}" in proc.stdout


def test_report_command(scanned, tmp_path):
    _, out = scanned
    files = sorted((out / "results").glob("*.csv"))
    proc = duravuze("report", *files, "--out", tmp_path / "files.html")
    assert proc.returncode == 0, proc.stderr
    text = (tmp_path / "files.html").read_text()
    assert all(f'data-run="{f.stem}"' in text for f in files)


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["scan"],
        ["scan", "x.csv"],
        ["scan", "x.csv", "--out", "o", "--split", "half"],
        ["frobnicate"],
        *(["scan", "x.csv", "--out", "o", "--leverage", v] for v in ("nan", "inf", "0", "-1")),
        *(["scan", "x.csv", "--out", "o", "--periods-per-year", v] for v in ("0", "nan", "-5")),
        ["scan", "x.csv", "--out", "o", "--max-move", "1"],
        ["report", "x.csv", "--out", "o.html", "--leverage", "nan"],
    ],
)
def test_usage_errors_exit_2(args):
    proc = duravuze(*args)
    assert proc.returncode == 2
    assert "usage: duravuze" in proc.stderr


def _bad(tmp_path, name, content):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return path


@pytest.mark.parametrize(
    "name, content, extra, message",
    [
        ("unsorted.csv", "time,close\n2024-01-01 01:00,1\n2024-01-01 00:00,2\n", [], "time goes backwards"),
        ("dupes.csv", "time,close\n2024-01-01 01:00,1\n2024-01-01 01:00,2\n", [], "duplicate bar"),
        ("nonpos.csv", "time,close\n2024-01-01 01:00,1\n2024-01-01 02:00,-2\n", [], "not a finite positive price"),
        ("empty.csv", "", [], "the file is empty"),
        ("latin.csv", b"time,close\n2024-01-01 00:00,1\n\xe9\n", [], "not UTF-8 text"),
        (None, None, [], "no bar files in the folder"),  # a folder is a universe: of its bar files
        ("ok.csv", None, ["--modes", "mr_O"], "unknown mode 'mr_O'; did you mean mr_0"),
        ("ok.csv", None, ["--windows", "100000"], "window 100000 is not shorter than"),
        ("ok.csv", None, ["--indicator-col", "close"], "indicator column 'close' is the bars' time or price"),
        ("ok.csv", None, ["--indicator-col", "datetime"], "indicator column 'datetime' is the bars' time or price"),
        ("yyyymmdd.csv", "time,close\n45292,1\n45293,2\n", [], "look like Excel serial dates"),
    ],
)
def test_bad_input_exits_1_with_one_line(tmp_path, sample_csv, name, content, extra, message):
    if name is None:
        bars = tmp_path
    elif content is None:
        bars = sample_csv
    else:
        bars = _bad(tmp_path, name, content)
    out = tmp_path / "out"
    proc = duravuze("scan", bars, "--out", out, "--no-progress", *extra)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in proc.stderr
    assert message in lines[0]
    if name is not None and content is not None:
        assert name in lines[0]
    assert not out.exists()  # nothing written before the check


def test_unwritable_output_and_input_protection(tmp_path, sample_csv):
    blocker = tmp_path / "file"
    blocker.write_text("keep")
    proc = duravuze("scan", sample_csv, "--out", blocker / "sub", "--no-progress")
    assert proc.returncode == 1 and "cannot write there" in proc.stderr and blocker.read_text() == "keep"
    # the bars file itself would be overwritten by scan.csv
    own = tmp_path / "scan.csv"
    own.write_bytes(sample_csv.read_bytes())
    before = own.read_bytes()
    proc = duravuze("scan", own, "--out", tmp_path, "--no-progress")
    assert proc.returncode == 1 and "is an input file" in proc.stderr
    assert own.read_bytes() == before


def test_console_script_is_installed():
    exe = Path(sys.executable).with_name("duravuze")
    assert exe.exists()
    proc = subprocess.run([str(exe), "--help"], capture_output=True, text=True, env=ENV)
    assert proc.returncode == 0 and "scan" in proc.stdout
    scan_help = subprocess.run([str(exe), "scan", "--help"], capture_output=True, text=True, env=ENV).stdout
    assert "`duravuze modes` lists every mode" in " ".join(scan_help.split())


def test_the_printout_names_the_columns_and_refuses_a_volume_close(tmp_path, sample_csv):
    frame = pd.read_csv(sample_csv)
    frame["Adj Close"] = frame["close"] * 0.5
    frame["Volume"] = np.random.default_rng(0).integers(1, 10_000, len(frame))
    path = tmp_path / "stock.csv"
    frame.rename(columns={"close": "Close", "datetime": "Date"}).to_csv(path, index=False)
    args = ["--modes", "mr_0", "--windows", "24", "--thresholds", "1", "--top", "1", "--no-progress"]
    proc = duravuze("scan", path, "--out", tmp_path / "a", *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == (
        "columns: time 'Date' (found by name), close 'Close' (found by name; also there: 'Adj Close')"
    )
    assert "scanned 1 run on 2,160 bars" in proc.stdout and "(1 result file;" in proc.stdout
    proc = duravuze("scan", path, "--out", tmp_path / "b", "--close-col", "Volume", *args)
    assert proc.returncode == 1 and "column 'Volume' is named like a volume or count" in proc.stderr
    frame[["datetime"]].assign(price=frame["Volume"]).to_csv(path, index=False)
    proc = duravuze("scan", path, "--out", tmp_path / "c", "--max-move", "inf", *args)
    assert proc.returncode == 1 and "holds whole numbers that move by more than 20 %" in proc.stderr
    proc = duravuze("scan", path, "--out", tmp_path / "d", "--max-move", "inf", "--force-close", *args)
    assert proc.returncode == 0, proc.stderr


def test_scan_reads_only_the_columns_it_needs(tmp_path, sample_csv, monkeypatch):
    from Duravuze.research import bars as bars_module

    frame = pd.read_csv(sample_csv).assign(junk="x", signal=1.0)
    path = tmp_path / "wide.csv"
    frame.to_csv(path, index=False)
    read = []
    real = bars_module.read_table
    monkeypatch.setattr(
        bars_module, "read_table", lambda *a, **k: read.append(a[1:] + tuple(k.items())) or real(*a, **k)
    )
    loaded = bars_module.load_bars(path, extra=["signal"])
    assert list(loaded.columns) == ["start_time", "datetime", "close", "price_chg", "signal"]
    assert read == [(("header_only", True),)]  # the header; the chosen columns came from the fast reader
    with pytest.raises(bars_module.BarsError, match="no column 'nope'"):
        bars_module.load_bars(path, extra=["nope"])


def test_modes_lists_every_rule_from_its_rows():
    proc = duravuze("modes")
    assert proc.returncode == 0, proc.stderr
    lines = [ln.split(None, 2) for ln in proc.stdout.splitlines()[2:]]
    assert len(lines) == 84 + 15 + 1
    rules = {name: (family, text) for family, name, text in lines}
    assert rules["mr"] == ("threshold", "long if D < -t; short if D > t; else hold")
    assert rules["mr-l"][1] == "long if D < -t; flat if D > t; else hold"
    assert rules["mr_0"][1].endswith("flat if D >= 0 while long or D <= 0 while short; else hold")
    assert "t" not in rules["cross-ema"][1].replace("short", "").replace("than", "") and "A" in rules["cross-ema"][1]
    assert rules["band:mr"] == ("band", "long if D < lower; short if D > upper; else hold")
    assert rules["macd"][0] == "macd"
