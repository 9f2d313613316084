"""Selection bias: expected maximum Sharpe ratio, PSR, DSR and the probability of backtest overfitting."""

import itertools
import math

import numpy as np
import pytest
from scipy.stats import norm, rankdata

from Duravuze import research

GAMMA = 0.5772156649015329


def test_deflated_sharpe_ratio_of_the_papers_example():
    # Annual Sharpe 2.5 over 1,250 daily returns, 100 trials whose annual Sharpe ratios vary by 0.5,
    # skew -3 and kurtosis 10: expected maximum 0.1132 per day and DSR 0.9004.
    sharpe, variance = 2.5 / math.sqrt(250), 0.5 / 250
    assert research.expected_max_sharpe(100, variance) == pytest.approx(0.1132, abs=5e-5)
    dsr = research.deflated_sharpe_ratio(sharpe, 1250, 100, variance, skew=-3, kurtosis=10)
    assert dsr == pytest.approx(0.9004, abs=5e-5)


@pytest.mark.parametrize(
    "sharpe, n_obs, benchmark, skew, kurtosis",
    [(0.05, 1000, 0.0, 0.0, 3.0), (0.12, 250, 0.03, -1.5, 8.0), (-0.02, 5000, 0.01, 0.4, 4.5), (0.3, 60, 0.2, 2, 3)],
)
def test_psr_and_dsr_are_the_published_formulas(sharpe, n_obs, benchmark, skew, kurtosis):
    z = (sharpe - benchmark) * math.sqrt(n_obs - 1) / math.sqrt(1 - skew * sharpe + (kurtosis - 1) / 4 * sharpe**2)
    assert research.probabilistic_sharpe_ratio(sharpe, n_obs, benchmark, skew, kurtosis) == pytest.approx(
        norm.cdf(z), rel=1e-12
    )
    n, v = 400, 0.002
    expected = math.sqrt(v) * ((1 - GAMMA) * norm.ppf(1 - 1 / n) + GAMMA * norm.ppf(1 - 1 / (n * math.e)))
    assert research.expected_max_sharpe(n, v) == pytest.approx(expected, rel=1e-12)
    assert research.deflated_sharpe_ratio(sharpe, n_obs, n, v, skew, kurtosis) == pytest.approx(
        research.probabilistic_sharpe_ratio(sharpe, n_obs, expected, skew, kurtosis), rel=1e-12
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: research.expected_max_sharpe(0, 0.1), "n_trials must be a finite number of at least 1"),
        (lambda: research.expected_max_sharpe(10, -0.1), "trials_sharpe_variance must be finite and not negative"),
        (lambda: research.pbo(np.zeros(100)), "returns must be a 2-D array"),
        (lambda: research.pbo(np.zeros((100, 3)), blocks=5), "blocks must be an even whole number"),
        (lambda: research.pbo(np.zeros((20, 3)), blocks=16), "20 bars are too few for 16 blocks"),
    ],
)
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_undefined_psr_is_nan():
    assert math.isnan(research.probabilistic_sharpe_ratio(math.nan, 100))
    assert math.isnan(research.probabilistic_sharpe_ratio(0.1, 1))
    assert math.isnan(research.probabilistic_sharpe_ratio(1.0, 100, skew=5.0))  # 1 - 5 + 0.5 < 0
    assert research.expected_max_sharpe(1, 0.5) == 0.0


def _plain_cscv(returns, blocks):
    """CSCV written out directly from the bar PnL: one combination at a time."""
    groups = np.array_split(np.arange(len(returns)), blocks)
    runs = returns.shape[1]
    logits = []
    for chosen in itertools.combinations(range(blocks), blocks // 2):
        inside = np.concatenate([groups[g] for g in chosen])
        outside = np.concatenate([groups[g] for g in range(blocks) if g not in chosen])
        ins, outs = returns[inside], returns[outside]
        in_sr = ins.mean(axis=0) / ins.std(axis=0, ddof=1)
        out_sr = outs.mean(axis=0) / outs.std(axis=0, ddof=1)
        best = int(np.argmax(in_sr))
        w = rankdata(out_sr)[best] / (runs + 1)
        logits.append(math.log(w / (1 - w)))
    return np.array(logits)


def test_pbo_equals_a_plain_cscv():
    returns = np.random.default_rng(5).normal(0.0, 1.0, (240, 9))
    returns[:, 3] += np.linspace(-0.2, 0.4, 240)  # a run whose edge comes late
    got = research.pbo(returns, blocks=8)
    want = _plain_cscv(returns, 8)
    assert got.combinations == 70
    np.testing.assert_allclose(got.logits, want, rtol=1e-12, atol=1e-12)
    assert got.pbo == np.mean(want <= 0)
    assert got.is_sharpe.shape == got.oos_sharpe.shape == (70,)


def test_pbo_near_one_half_on_noise_and_near_zero_with_real_edge():
    rng = np.random.default_rng(11)
    noise = rng.normal(0.0, 1.0, (3200, 40))
    assert 0.3 <= research.pbo(noise).pbo <= 0.7
    noise[:, 17] += 0.25
    skilled = research.pbo(noise)
    assert skilled.pbo <= 0.02 and np.mean(skilled.selected == 17) > 0.95
