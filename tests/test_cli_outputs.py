"""The command's outputs: only its own files, moved into place at once, never through a link or over
an input; interrupted or failed runs leave the previous outputs as they were."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from Duravuze.research import cli, commands
from support.command import ENV, duravuze

SMALL = ["--modes", "mr_0", "mr", "--windows", "24", "48", "--thresholds", "1", "2", "--no-progress"]


@pytest.fixture(scope="module")
def bars_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("outputs") / "bars.csv"
    assert duravuze("sample", "--out", path, "--days", 60).returncode == 0
    return path


def _tree(folder):
    """Every file below ``folder`` with the digest of its bytes (links as their target text)."""
    out = {}
    for p in sorted(Path(folder).rglob("*")):
        if p.is_symlink():
            out[str(p.relative_to(folder))] = "-> " + os.readlink(p)
        elif p.is_file():
            out[str(p.relative_to(folder))] = hashlib.sha256(p.read_bytes()).hexdigest()
    return out


def _scan(bars, out, *extra):
    proc = duravuze("scan", bars, "--out", out, *SMALL, *extra)
    return proc


def test_a_second_run_replaces_its_own_files_and_removes_its_stale_ones(tmp_path, bars_csv):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine")
    first = _scan(bars_csv, out, "--top", "3")
    assert first.returncode == 0, first.stderr
    assert "3 result files;" in first.stdout
    manifest = json.loads((out / ".duravuze-manifest.json").read_text())
    kept = [f"{folder}/{p.name}" for folder in ("results", "trades") for p in (out / folder).iterdir()]
    assert sorted(manifest["files"]) == sorted(["scan.csv", "scan.json", "report.html", *kept])
    second = _scan(bars_csv, out, "--top", "1")
    assert second.returncode == 0, second.stderr
    assert "(1 result file;" in second.stdout
    assert len(list((out / "results").iterdir())) == len(list((out / "trades").iterdir())) == 1  # the rest is gone
    assert (out / "notes.txt").read_text() == "mine"  # not its file: untouched
    assert not [p for p in out.iterdir() if p.name.startswith(".duravuze-run")]


@pytest.mark.parametrize("planted", ["scan.csv", "report.html", "report.html.part", "results", "results/NAME"])
def test_links_in_the_output_folder_are_never_written_through(tmp_path, bars_csv, planted):
    out = tmp_path / "out"
    assert _scan(bars_csv, out, "--top", "1").returncode == 0
    name = next((out / "results").iterdir()).name
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.csv").write_text("precious")
    target = out / planted.replace("NAME", name)
    if target.is_dir():
        for p in target.iterdir():
            p.unlink()
        target.rmdir()
    elif target.exists():
        target.unlink()
    target.symlink_to(outside if planted == "results" else outside / "victim.csv")
    before = _tree(out), _tree(outside)
    proc = _scan(bars_csv, out, "--top", "1")
    if target.name.endswith(".part"):  # not a name the command writes: the run goes on beside it
        assert proc.returncode == 0, proc.stderr
        assert target.is_symlink() and (outside / "victim.csv").read_text() == "precious"
        return
    assert proc.returncode == 1
    assert len(proc.stderr.strip().splitlines()) == 1 and str(target) in proc.stderr
    assert (_tree(out), _tree(outside)) == before


def test_an_input_inside_the_output_folder_is_never_overwritten(tmp_path, bars_csv):
    out = tmp_path / "out"
    assert _scan(bars_csv, out, "--top", "1").returncode == 0
    stored = next((out / "results").iterdir())
    stored.write_bytes(bars_csv.read_bytes())  # the user keeps bars where a result file was
    before = _tree(out)
    proc = _scan(stored, out, "--top", "1")
    assert proc.returncode == 1 and "is an input file" in proc.stderr or "not written by duravuze" in proc.stderr
    assert _tree(out) == before


@pytest.mark.parametrize(
    "errno, text",
    [(28, "No space left on device"), (30, "Read-only file system"), (36, "File name too long")],
)
def test_a_failed_write_leaves_the_previous_outputs_and_no_partial_file(
    tmp_path, bars_csv, monkeypatch, capsys, errno, text
):
    out = tmp_path / "out"
    assert cli.main(["scan", str(bars_csv), "--out", str(out), *SMALL, "--top", "2"]) == 0
    before = _tree(out)
    capsys.readouterr()

    def failing(path, bars, positions):
        Path(path).write_bytes(b"start_time,pos")
        raise OSError(errno, text, str(path))

    monkeypatch.setattr(commands, "write_result_file", failing)
    assert cli.main(["scan", str(bars_csv), "--out", str(out), *SMALL, "--top", "2"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and text in err[0] and f"{out}/results/" in err[0]
    assert _tree(out) == before


def test_an_interrupt_during_the_report_leaves_the_previous_run_whole(tmp_path, bars_csv, monkeypatch, capsys):
    out = tmp_path / "out"
    assert cli.main(["scan", str(bars_csv), "--out", str(out), *SMALL, "--top", "2"]) == 0
    before = _tree(out)
    capsys.readouterr()

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(commands, "report", interrupted)
    assert cli.main(["scan", str(bars_csv), "--out", str(out), *SMALL, "--top", "1", "--thresholds", "3"]) == 130
    assert capsys.readouterr().err.strip().splitlines() == [
        "duravuze scan: interrupted (SIGINT); earlier outputs left as they were"
    ]
    assert _tree(out) == before  # no new scan.csv beside the old report.html


@pytest.fixture(scope="module")
def long_bars_csv(tmp_path_factory):
    """Bars on which the whole grid takes seconds: long enough to be interrupted in the middle."""
    path = tmp_path_factory.mktemp("long") / "bars.csv"
    assert duravuze("sample", "--out", path, "--days", 3650).returncode == 0
    return path


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129)])
@pytest.mark.parametrize("jobs", ["2", "auto"])
def test_sigterm_and_sighup_end_the_run_like_ctrl_c(tmp_path, long_bars_csv, sig, status, jobs):
    out = tmp_path / "out"
    assert _scan(long_bars_csv, out, "--top", "1").returncode == 0
    before = _tree(out)
    shm = tmp_path / "joblib"
    shm.mkdir()
    env = dict(ENV, JOBLIB_TEMP_FOLDER=str(shm))
    grid = [
        "--modes",
        "all",
        "--windows",
        "24",
        "48",
        "96",
        "168",
        "240",
        "336",
        "--thresholds",
        *"0.5 1 1.5 2 2.5".split(),
    ]
    args = ["scan", long_bars_csv, "--out", out, *grid, "--jobs", jobs]
    proc = subprocess.Popen(
        [sys.executable, "-m", "Duravuze", *map(str, args), "--no-progress"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )  # fmt: skip
    while _cpu_seconds(proc.pid) < 2.5:  # past the imports and the reading of the bars: in the scan
        assert proc.poll() is None, "the run ended before it was signalled"
        time.sleep(0.05)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status
    assert err.strip().splitlines() == [f"duravuze scan: interrupted ({sig.name}); earlier outputs left as they were"]
    assert _children(proc.pid) == []  # nothing of the run goes on computing
    assert list(shm.iterdir()) == []
    assert _tree(out) == before


def _cpu_seconds(pid):
    """User and system CPU time of a process so far (0 once it is gone)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _children(pid):
    found = []
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines() if ":\t" in line)
        except OSError:
            continue
        if fields.get("PPid", "").strip() == str(pid):
            found.append(int(status.parent.name))
    return found


def test_a_closed_stdout_ends_quietly(tmp_path, bars_csv):
    out = tmp_path / "out"
    cmd = f"{sys.executable} -m Duravuze scan {bars_csv} --out {out} {' '.join(SMALL)} | head -1"
    proc = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], capture_output=True, text=True, env=ENV, timeout=600)
    assert proc.stdout == "columns: time 'datetime' (found by name), close 'close' (found by name)\n"
    assert proc.stderr == "" and proc.returncode == 0


def test_report_refuses_a_truncated_result_file(tmp_path, bars_csv):
    out = tmp_path / "out"
    assert _scan(bars_csv, out, "--top", "1").returncode == 0
    result = next((out / "results").iterdir())
    cut = tmp_path / "cut.csv"
    cut.write_bytes(result.read_bytes()[:-7])
    proc = duravuze("report", cut, "--out", tmp_path / "r.html")
    assert proc.returncode == 1 and not (tmp_path / "r.html").exists()
    assert (
        proc.stderr.strip()
        == f"duravuze report: error: {cut}: the last line does not end with a line break (a truncated file?)"
    )


@pytest.mark.parametrize(
    "args, message",
    [
        (["scan", "BARS", "--out", "OUT", "--windows", "24", "24"], "--windows lists 24 more than once"),
        (["scan", "BARS", "--out", "OUT", "--thresholds", "1", "2", "1"], "--thresholds lists 1 more than once"),
        (["scan", "BARS", "--out", ""], "--out is empty"),
        (["scan", "BARS", "--out", "OUT", "--jobs", "0"], "use auto, -1 (every core) or 1 or more workers"),
        (["scan", "BARS", "--out", "OUT", "--leverage", "nan"], "'nan' must be finite and positive"),
        (["scan", "BARS", "--out", "OUT", "--leverage", "0"], "'0' must be finite and positive"),
        (["scan", "BARS", "--out", "OUT", "--leverage", "inf"], "'inf' must be finite and positive"),
        (["sample", "--out", "OUT/s.csv", "--seed", "-1"], "--seed must be 0 or more"),
        (["sample", "--out", "OUT/s.csv", "--days", "1000000000"], "--days must be from 2 to 36,500"),
    ],
)
def test_usage_errors_create_nothing(tmp_path, bars_csv, args, message):
    out = tmp_path / "out"
    proc = duravuze(
        *[str(out) if a == "OUT" else str(bars_csv) if a == "BARS" else a.replace("OUT", str(out)) for a in args]
    )
    assert proc.returncode == 2 and message in proc.stderr
    assert not out.exists()


def test_an_unreachable_dask_scheduler_creates_nothing(tmp_path, bars_csv):
    pytest.importorskip("distributed")
    out = tmp_path / "out"
    proc = _scan(bars_csv, out, "--dask", "tcp://127.0.0.1:9")
    assert proc.returncode == 1 and "--dask tcp://127.0.0.1:9: cannot connect" in proc.stderr
    assert not out.exists()
