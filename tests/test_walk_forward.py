"""Walk-forward selection: no choice sees its test window; the stitched run is one honest equity curve."""

import numpy as np
import pandas as pd
import pytest

from Duravuze import research

GRID = {"modes": ["mr_0", "momentum_0", "band:mr_sma"], "windows": [24, 48], "thresholds": [1.0, 2.0]}


@pytest.fixture(scope="module")
def bars():
    return research.load_bars(research.sample_bars(days=90)[["datetime", "close"]])  # time stamps in UTC


@pytest.fixture(scope="module")
def walked(bars):
    return research.walk_forward(bars, folds=4, **GRID)


def test_folds_cover_the_bars_after_the_first_training_part(bars, walked):
    folds = walked.folds
    assert list(folds["fold"]) == [1, 2, 3, 4]
    times = pd.DatetimeIndex(bars["datetime"])
    edges = [round(len(bars) * k / 5) for k in range(6)]
    assert list(folds["test_start"]) == [times[e] for e in edges[1:5]]
    assert list(folds["test_end"]) == [times[e - 1] for e in edges[2:6]]
    assert (folds["train_start"] == times[0]).all()  # anchored
    assert (folds["train_end"] < folds["test_start"]).all()
    assert (walked.positions[: edges[1]] == 0).all()
    assert walked.pnl.index[0] == times[edges[1]] and len(walked.pnl) == len(bars) - edges[1]
    again = research.stats(bars, walked.positions, start=times[edges[1]])
    assert walked.figures["sharpe"] == again["sharpe"]


def test_each_choice_is_the_best_of_its_training_scan(bars, walked):
    for row in walked.folds.itertuples(index=False):
        train = bars[pd.DatetimeIndex(bars["datetime"]) < row.test_start].reset_index(drop=True)
        best = research.scan(train, split=1.0, n_jobs=1, top=0, **GRID).table.iloc[0]
        assert (row.name, row.train_sharpe) == (best["name"], best["sharpe"])


@pytest.mark.parametrize("fold", [2, 3])
def test_no_choice_depends_on_a_bar_of_its_test_window(bars, walked, fold):
    start = round(len(bars) * fold / 5)
    close = bars["close"].to_numpy().copy()
    close[start:] = np.random.default_rng(fold).permutation(close[start:])
    scrambled = research.load_bars(pd.DataFrame({"datetime": bars["datetime"], "close": close}))
    other = research.walk_forward(scrambled, folds=4, **GRID)
    keep = ["fold", "train_start", "train_end", "test_start", "name", "train_sharpe"]
    pd.testing.assert_frame_equal(other.folds[keep].head(fold), walked.folds[keep].head(fold))


def test_rolling_training_uses_one_part(bars):
    rolled = research.walk_forward(bars, folds=3, anchored=False, **GRID)
    times = pd.DatetimeIndex(bars["datetime"])
    edges = [round(len(bars) * k / 4) for k in range(5)]
    assert list(rolled.folds["train_start"]) == [times[e] for e in edges[:3]]
    with pytest.raises(ValueError, match="folds must be a whole number of at least 1"):
        research.walk_forward(bars, folds=0, **GRID)
