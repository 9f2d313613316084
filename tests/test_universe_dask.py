"""Universe scans on a Dask cluster of two worker processes: the same result as one process, also
when a worker is killed in the middle of the scan."""

import os
import signal
import threading
import time

import pytest

from Duravuze import research
from Duravuze.research.universe_scan import job_of, scan_universe
from support.command import duravuze
from support.universe import GRID, universe_frames, write_universe
from test_universe import same

distributed = pytest.importorskip("distributed")

pytestmark = [
    pytest.mark.slow,
    # the cluster's own shutdown may leave these behind; they say nothing about the scan
    pytest.mark.filterwarnings("ignore::ResourceWarning"),
    pytest.mark.filterwarnings("ignore:.*Port 8787 is already in use.*:UserWarning"),
]


@pytest.fixture(scope="module")
def cluster():
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local,
        distributed.Client(local) as client,
    ):
        yield local, client


def test_cluster_equals_serial_for_files_and_frames(cluster, tmp_path):
    _, client = cluster
    frames = universe_frames(symbols=5)
    write_universe(tmp_path / "bars", frames)
    job = job_of(**GRID)
    serial = scan_universe([str(tmp_path / "bars")], job, n_jobs=1, progress=False)
    same(scan_universe([str(tmp_path / "bars")], job, client=client, progress=False), serial)
    same(research.scan(frames, client=client, progress=False, **GRID), serial)
    one = research.load_bars(frames["SYM01"])  # one frame: its runs on the cluster through joblib
    on = research.scan(one, client=client, progress=False, **GRID)
    assert type(on) is research.ScanResult
    assert on.table.equals(serial.results["SYM01"].table)


def test_a_worker_killed_mid_scan_changes_nothing(cluster, tmp_path):
    _, client = cluster
    frames = universe_frames(symbols=8, days=150)
    write_universe(tmp_path / "bars", frames)
    job = job_of(windows=[24, 48, 96], thresholds=[0.5, 1.0, 1.5, 2.0], modes=["all"])
    serial = scan_universe([str(tmp_path / "bars")], job, n_jobs=1, progress=False)
    found = {}

    def run():
        found["result"] = scan_universe([str(tmp_path / "bars")], job, client=client, progress=False)

    thread = threading.Thread(target=run)
    before = client.run(os.getpid)
    thread.start()
    deadline = time.monotonic() + 60
    while not any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)  # the first tasks are running
    busy = {address: keys for address, keys in client.processing().items() if keys}
    assert busy, "the scan ended before a worker could be killed"
    address = sorted(busy)[0]
    victim = before[address]
    os.kill(victim, signal.SIGKILL)  # a task of the scan dies with it
    thread.join(timeout=300)
    assert not thread.is_alive()
    client.wait_for_workers(2, timeout=60)
    assert victim not in client.run(os.getpid).values()  # the nanny started a new worker
    same(found["result"], serial)


def test_command_on_the_cluster_writes_what_one_process_writes(cluster, tmp_path):
    local, _ = cluster
    write_universe(tmp_path / "bars", universe_frames(symbols=3))
    args = ["--modes", "mr_0", "macd", "--windows", "12", "24", "--thresholds", "1", "2", "--no-progress"]
    alone = duravuze("scan", tmp_path / "bars", "--out", tmp_path / "one", "--jobs", "1", *args)
    assert alone.returncode == 0, alone.stderr
    on = duravuze("scan", tmp_path / "bars", "--out", tmp_path / "dask", "--dask", local.scheduler_address, *args)
    assert on.returncode == 0, on.stderr
    for name in ("scan.csv", "universe.csv", "portfolio.csv", "results/SYM01"):
        left, right = tmp_path / "one" / name, tmp_path / "dask" / name
        if left.is_dir():
            assert sorted(p.read_bytes() for p in left.iterdir()) == sorted(p.read_bytes() for p in right.iterdir())
        else:
            assert left.read_bytes() == right.read_bytes(), name
