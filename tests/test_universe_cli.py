"""duravuze on many instruments: sample --symbols, scan of a folder, its outputs and what it refuses."""

import json

import numpy as np
import pandas as pd
import pytest

from Duravuze.research.universe import sample_universe
from Duravuze.research.universe_result import UNIVERSE_COLUMNS
from support.command import duravuze

GRID = ["--modes", "mr_0", "macd", "--windows", "12", "24", "--thresholds", "1", "2", "--no-progress"]


def test_sample_universe_is_seeded_and_varied(tmp_path):
    for name in ("a", "b"):
        done = duravuze("sample", "--symbols", "6", "--days", "40", "--out", tmp_path / name)
        assert done.returncode == 0, done.stderr
    files = sorted(p.name for p in (tmp_path / "a").iterdir() if not p.name.startswith("."))
    assert files == [f"SYM0{k}.csv" for k in range(1, 7)]
    assert all((tmp_path / "a" / f).read_bytes() == (tmp_path / "b" / f).read_bytes() for f in files)
    other = duravuze("sample", "--symbols", "6", "--days", "40", "--seed", "1", "--out", tmp_path / "c")
    assert (
        other.returncode == 0 and (tmp_path / "c" / files[0]).read_bytes() != (tmp_path / "a" / files[0]).read_bytes()
    )
    assert "6 instruments of 960 hourly bars" in done.stdout
    # every third mean-reverting, every third trending: the variance of 48-bar moves against 48 one-bar moves
    bars = sample_universe(9, days=400, seed=3)
    ratio = []
    for symbol in sorted(bars):
        log_close = np.log(bars[symbol]["close"].to_numpy())
        ratio.append((log_close[48:] - log_close[:-48]).var() / (48 * np.diff(log_close).var()))
    assert all(ratio[k] < 0.85 for k in (0, 3, 6)) and all(ratio[k] > 1.15 for k in (1, 4, 7))
    vols = [b["price_chg"].std() for b in bars.values()]
    assert max(vols) > 1.5 * min(vols)


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    folder = tmp_path_factory.mktemp("universe")
    assert duravuze("sample", "--symbols", "3", "--days", "40", "--out", folder / "bars").returncode == 0
    done = duravuze("scan", folder / "bars", "--out", folder / "out", "--jobs", "1", *GRID)
    assert done.returncode == 0, done.stderr
    return folder, done


def test_scan_of_a_folder_writes_the_universe_outputs(scanned):
    folder, done = scanned
    out = folder / "out"
    scan = pd.read_csv(out / "scan.csv")
    assert list(scan.columns[:2]) == ["symbol", "rank"] and sorted(set(scan["symbol"])) == ["SYM01", "SYM02", "SYM03"]
    assert len(scan) == 3 * 6
    universe = pd.read_csv(out / "universe.csv")
    assert list(universe.columns) == list(UNIVERSE_COLUMNS) and len(universe) == 6
    best = universe["name"].iloc[0]
    assert sorted(p.relative_to(out).as_posix() for p in (out / "results").rglob("*.csv")) == [
        f"results/SYM0{k}/{best}.csv" for k in (1, 2, 3)
    ]
    side = json.loads((out / "universe.json").read_text())
    assert side["portfolio"]["run"] == best and side["trials"] == 18 and side["skipped"] == {}
    portfolio = pd.read_csv(out / "portfolio.csv")
    assert list(portfolio.columns) == ["start_time", "datetime", "pnl", "equity", "hold_pnl", "hold_equity"]
    manifest = json.loads((out / ".duravuze-manifest.json").read_text())["files"]
    assert sorted(manifest) == sorted(
        ["scan.csv", "universe.csv", "universe.json", "portfolio.csv", "report.html"]
        + [f"results/SYM0{k}/{best}.csv" for k in (1, 2, 3)]
    )
    assert "scanned 6 runs on 3 instruments (18 trials)" in done.stdout
    assert f"best across instruments: {best}" in done.stdout
    html = (out / "report.html").read_text()
    assert '<section id="universe">' in html and "Universe: 3 instruments" in html


@pytest.mark.parametrize(
    ("given", "said"),
    [
        (
            ["bars/SYM01.csv", "bars/SYM02.csv", "--walk-forward", "2"],
            "--walk-forward scans one instrument; give one bar file",
        ),
        (["bars/*.txt"], "bars/*.txt: no file matches the pattern"),
        (["empty"], "empty: no bar files in the folder (looked for .csv, .parquet, .pq)"),
        (
            ["bars/SYM01.csv", "bars/SYM02.csv", "--symbol-col", "symbol"],
            "--symbol-col reads one long file; got 2 files",
        ),
        (
            ["bars/SYM01.csv", "--symbol-col", "symbol"],
            "bars/SYM01.csv: no symbol column 'symbol' (columns: datetime, close)",
        ),
    ],
)
def test_what_a_universe_scan_refuses(given, said, scanned, tmp_path):
    folder, _ = scanned
    (folder / "empty").mkdir(exist_ok=True)
    done = duravuze("scan", *given, "--out", tmp_path / "out", *GRID, cwd=folder)
    assert (done.returncode, done.stderr) == (1, f"duravuze scan: error: {said}\n")
    assert not (tmp_path / "out").exists()


def test_no_output_may_land_on_an_input(scanned, tmp_path):
    folder, _ = scanned
    bars = tmp_path / "bars"
    bars.mkdir()
    for k in (1, 2):
        (bars / f"SYM0{k}.csv").write_bytes((folder / "bars" / f"SYM0{k}.csv").read_bytes())
    (bars / "scan.csv").write_bytes((folder / "bars" / "SYM03.csv").read_bytes())  # an instrument named scan
    before = {p.name: p.read_bytes() for p in bars.iterdir()}
    done = duravuze("scan", bars, "--out", bars, *GRID)
    assert (
        done.returncode == 1
        and done.stderr == f"duravuze scan: error: {bars / 'scan.csv'}: is an input file; choose another --out\n"
    )
    assert {p.name: p.read_bytes() for p in bars.iterdir()} == before


def test_usage_errors_exit_2_before_anything_is_made(tmp_path):
    done = duravuze("sample", "--symbols", "0", "--out", tmp_path / "u")
    assert done.returncode == 2 and "--symbols must be from 1 to 10,000, got 0" in done.stderr
    assert not (tmp_path / "u").exists()
