"""The figures of stats, recomputed independently with a few lines of pandas on real-shaped bars
(hourly FX: closed at weekends), with costs: compounded figures, the trade table and buy-and-hold."""

import math

import numpy as np
import pandas as pd
import pytest

from Duravuze import research

FEE, SLIPPAGE, FINANCING, LEVERAGE = 0.00005, 0.00005, 0.03, 2.0


@pytest.fixture(scope="module")
def fx():
    times = pd.date_range("2023-01-02", periods=24 * 400, freq="h", tz="UTC")
    times = times[times.day_of_week < 5]  # FX: no weekend bars
    rng = np.random.default_rng(7)
    close = 1.08 * np.exp(np.cumsum(rng.normal(0, 0.0012, len(times))))
    return research.load_bars(pd.DataFrame({"time": times, "close": close}))


@pytest.fixture(scope="module")
def run(fx):
    return research.run_positions(fx, research.Run("threshold", "mr_0", 48, 1.5))


def _pnl(fx, positions, periods, enter=False):
    """The bar PnL as the docs define it, in pandas: earn the price change on the position held over the
    bar, pay fee and slippage on each unit of change, and financing on the position held."""
    lev = pd.Series(np.asarray(positions, dtype=float)) * LEVERAGE
    chg = fx["price_chg"].reset_index(drop=True)
    moved = lev.diff().abs().fillna(abs(lev.iloc[0]) if enter else 0.0)
    return (
        chg * lev.shift(1).fillna(0.0) - moved * (FEE + SLIPPAGE) - lev.shift(1).abs().fillna(0.0) * FINANCING / periods
    )


def test_compounded_figures_and_costs_equal_pandas(fx, run):
    periods = research.bars_per_year(fx["datetime"])
    assert 6150 <= periods <= 6300
    out = research.stats(fx, run, LEVERAGE, fee=FEE, slippage=SLIPPAGE, financing=FINANCING)
    pnl = _pnl(fx, run, periods)
    equity = (1 + pnl).cumprod()
    assert out["total_return"] == pytest.approx(pnl.sum(), rel=1e-9)
    assert out["cagr"] == pytest.approx(equity.iloc[-1] ** (periods / len(pnl)) - 1, rel=1e-9)
    assert out["max_drawdown_compounded"] == pytest.approx((equity / equity.cummax().clip(lower=1) - 1).min(), rel=1e-9)
    assert out["max_drawdown"] == pytest.approx((pnl.cumsum() - pnl.cumsum().cummax().clip(lower=0)).min(), rel=1e-9)
    assert out["sharpe"] == pytest.approx(pnl.mean() / pnl.std() * math.sqrt(periods), rel=1e-9)
    moved = (pd.Series(run, dtype=float) * LEVERAGE).diff().abs().sum()
    assert out["fee_cost"] == pytest.approx(moved * FEE, rel=1e-12)
    assert out["slippage_cost"] == pytest.approx(moved * SLIPPAGE, rel=1e-12)
    held = (pd.Series(run, dtype=float).shift(1).fillna(0) != 0).sum()
    assert out["financing_cost"] == pytest.approx(held * LEVERAGE * FINANCING / periods, rel=1e-12)
    centred = pnl - pnl.mean()
    assert out["skew"] == pytest.approx((centred**3).mean() / (centred**2).mean() ** 1.5, rel=1e-9)
    assert out["kurtosis"] == pytest.approx((centred**4).mean() / (centred**2).mean() ** 2, rel=1e-9)


def test_the_trade_table_and_the_trade_figures_agree_with_pandas(fx, run):
    periods = research.bars_per_year(fx["datetime"])
    table = research.trades(fx, run, LEVERAGE, fee=FEE, slippage=SLIPPAGE, financing=FINANCING)
    out = research.stats(fx, run, LEVERAGE, fee=FEE, slippage=SLIPPAGE, financing=FINANCING)
    # holding periods in pandas: a new one wherever the (non-zero) position changes
    pos = pd.Series(run, dtype=float)
    period = (pos != pos.shift()).cumsum()[pos != 0]
    assert len(table) == out["trades"] == period.nunique()
    assert list(table["bars"]) == period.value_counts(sort=False).tolist()
    assert table["return"].sum() == pytest.approx(_pnl(fx, run, periods).sum(), rel=1e-9)
    wins, losses = table["return"][table["return"] > 0], table["return"][table["return"] < 0]
    assert out["win_rate"] == pytest.approx(len(wins) / len(table))
    assert out["avg_win"] == pytest.approx(wins.mean(), rel=1e-9)
    assert out["avg_loss"] == pytest.approx(losses.mean(), rel=1e-9)
    assert out["expectancy"] == pytest.approx(table["return"].mean(), rel=1e-9)
    assert out["profit_factor"] == pytest.approx(wins.sum() / -losses.sum(), rel=1e-9)
    assert out["changes"] > out["trades"]  # a flip is one change and two trades' boundary


def test_buy_and_hold_is_one_entry_at_the_same_costs(fx):
    periods = research.bars_per_year(fx["datetime"])
    out = research.stats(fx, np.zeros(len(fx)), LEVERAGE, fee=FEE, slippage=SLIPPAGE, financing=FINANCING)
    pnl = _pnl(fx, np.ones(len(fx)), periods, enter=True)
    assert out["benchmark_total_return"] == pytest.approx(pnl.sum(), rel=1e-9)
    assert out["benchmark_sharpe"] == pytest.approx(pnl.mean() / pnl.std() * math.sqrt(periods), rel=1e-9)
    assert out["benchmark_annual_return"] == pytest.approx(pnl.mean() * periods, rel=1e-9)
    cumu = pnl.cumsum()
    assert out["benchmark_max_drawdown"] == pytest.approx((cumu - cumu.cummax().clip(lower=0)).min(), rel=1e-9)


def test_default_costs_leave_the_figures_bit_for_bit(fx, run):
    plain = research.stats(fx, run)
    spelled = research.stats(fx, run, fee=0.0006, slippage=0.0, financing=0.0)
    for key in research.FIGURES:
        a, b = plain[key], spelled[key]
        assert a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)), key
    lev = pd.Series(run, dtype=float)
    pnl = (
        fx["price_chg"].to_numpy() * lev.shift(1).fillna(0).to_numpy()
        - lev.diff().abs().fillna(0).to_numpy() * 0.06 / 100
    )
    assert plain["total_return"] == pnl.cumsum()[-1]  # the result-file processing's bookkeeping, to the bit


@pytest.mark.parametrize("name, value", [("fee", -0.1), ("slippage", math.nan), ("financing", math.inf)])
def test_costs_must_be_finite_and_not_negative(fx, run, name, value):
    with pytest.raises(ValueError, match=f"{name} must be a finite number, 0 or more"):
        research.stats(fx, run, **{name: value})
