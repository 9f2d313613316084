"""The window x threshold sweep of examples/sweep.py gives the serial result
exactly, through joblib worker processes and on a local Dask cluster."""

import importlib
import os
from pathlib import Path

import joblib
import numpy as np
import pandas as pd
import pytest
from joblib.externals.loky import get_reusable_executor

from Duravuze import diagram, signalbook

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

WINDOWS = [12, 24, 48]
THRESHOLDS = [1.0, 1.5, 2.0]


@pytest.fixture(scope="module")
def sweep():
    """The example module, imported the way its docstring says: from its own
    folder on the path (for this module's tests only).  Worker processes take
    the path when they start, so the reusable pool is restarted to see it."""
    with pytest.MonkeyPatch.context() as mp:
        mp.syspath_prepend(str(EXAMPLES))
        get_reusable_executor().shutdown(wait=True, kill_workers=True)
        yield importlib.import_module("sweep")


@pytest.fixture(scope="module")
def close(sweep):
    return sweep.sample_bars(days=120).close.to_numpy()


@pytest.fixture(scope="module")
def serial(sweep, close):
    return sweep.sweep_serial(close, WINDOWS, THRESHOLDS)


def test_serial_report_layout(sweep, serial):
    assert list(serial.columns) == ["param1", "param2", "SR", "AR", "trades"]
    assert list(zip(serial["param1"], serial["param2"])) == sweep.sweep_tasks(WINDOWS, THRESHOLDS)
    assert np.isfinite(serial["SR"]).all()
    # a heatmap-ready report: one row per (param1, param2)
    pivot = serial.pivot(index="param1", columns="param2", values="SR")
    assert pivot.shape == (len(WINDOWS), len(THRESHOLDS))


def test_sample_bars_are_deterministic(sweep):
    a = sweep.sample_bars(days=10)
    b = sweep.sample_bars(days=10)
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    assert len(a) == 240
    assert (np.diff(a["start_time"]) == sweep.HOUR_MS).all()


def test_pnl_matches_result_file_processing(sweep, tmp_path):
    """The sweep's bookkeeping is that of Duravuze.diagram.process_file."""
    import datetime as dt

    bars = sweep.sample_bars(days=20)
    frame = pd.DataFrame({"processed_data": sweep.log_price_zscore(bars.close.to_numpy(), 24)})
    pos = sweep.positions_to_array(signalbook.entry_exit_threshold(frame, 24, 1.0, "mr_0"))
    path = tmp_path / "run.csv"
    sweep.backtest(bars, pos).to_csv(path, index=False)
    utc = dt.timezone.utc
    start = dt.datetime(2020, 1, 1, tzinfo=utc)
    end = dt.datetime(2030, 1, 1, tzinfo=utc)
    processed = diagram.process_file(str(path), 2.0, start, end)
    expected = sweep.strategy_pnl(pos, bars.price_chg.to_numpy(), leverage=2.0)
    np.testing.assert_allclose(processed["new_pnl"].to_numpy(), expected, rtol=0, atol=1e-15)


def test_joblib_process_pool_matches_serial(sweep, close, serial):
    result = sweep.run_sweep(close, WINDOWS, THRESHOLDS, n_jobs=2, backend="loky")
    pd.testing.assert_frame_equal(result, serial, check_exact=True)


def test_joblib_default_backend_matches_serial(sweep, close, serial):
    result = sweep.run_sweep(close, WINDOWS, THRESHOLDS)  # n_jobs=-1, loky by default
    pd.testing.assert_frame_equal(result, serial, check_exact=True)


def test_dask_cluster_matches_serial(sweep, close, serial):
    pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")

    # ":0": the scheduler's HTTP server on a free port (with None it still takes 8787, and warns when that is busy)
    with (
        distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0") as cluster,
        distributed.Client(cluster) as client,
    ):
        client.upload_file(str(EXAMPLES / "sweep.py"))
        with joblib.parallel_config(backend="dask"):
            result = sweep.run_sweep(close, WINDOWS, THRESHOLDS)
            pids = joblib.Parallel()(joblib.delayed(os.getpid)() for _ in range(8))
        assert len(client.scheduler_info()["workers"]) == 2
    assert os.getpid() not in set(pids)
    pd.testing.assert_frame_equal(result, serial, check_exact=True)
