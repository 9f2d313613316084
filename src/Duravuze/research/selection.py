"""Selection bias: how much of the best run's Sharpe ratio is the luck of picking the best of many.

* :func:`expected_max_sharpe`, :func:`probabilistic_sharpe_ratio` and
  :func:`deflated_sharpe_ratio`: Bailey and López de Prado, "The Deflated
  Sharpe Ratio: Correcting for Selection Bias, Backtest Overfitting, and
  Non-Normality", Journal of Portfolio Management 40(5), 2014.
* :func:`pbo`: the probability of backtest overfitting by combinatorially
  symmetric cross-validation; Bailey, Borwein, López de Prado and Zhu, "The
  Probability of Backtest Overfitting", Journal of Computational Finance
  20(4), 2017.

Sharpe ratios here are per bar (mean / standard deviation of the bar PnL),
not annualised; kurtosis is not excess (3 for a normal distribution).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from statistics import NormalDist

import numpy as np
import numpy.typing as npt
import pandas as pd

from Duravuze import _engine

__all__ = [
    "EULER_GAMMA",
    "BlockStats",
    "PBOResult",
    "block_stats",
    "deflated_sharpe_ratio",
    "expected_max_sharpe",
    "pbo",
    "pbo_of_blocks",
    "probabilistic_sharpe_ratio",
]

type Floats = npt.NDArray[np.float64]

EULER_GAMMA = 0.5772156649015329
"""The Euler-Mascheroni constant."""

_NORMAL = NormalDist()


def expected_max_sharpe(n_trials: float, trials_sharpe_variance: float) -> float:
    """The expected maximum Sharpe ratio of ``n_trials`` trials without skill.

    ``sqrt(V) * ((1 - g) * Z(1 - 1/N) + g * Z(1 - 1/(N e)))`` with ``V`` the
    variance of the trials' Sharpe ratios, ``g`` the Euler-Mascheroni constant
    and ``Z`` the standard normal quantile.  One trial has no selection: 0.
    """
    n = float(n_trials)
    v = float(trials_sharpe_variance)
    if not (n >= 1 and math.isfinite(n)):
        raise ValueError(f"n_trials must be a finite number of at least 1, got {n_trials!r}")
    if not (v >= 0 and math.isfinite(v)):
        raise ValueError(f"trials_sharpe_variance must be finite and not negative, got {trials_sharpe_variance!r}")
    if n == 1:
        return 0.0
    z1 = _NORMAL.inv_cdf(1.0 - 1.0 / n)
    z2 = _NORMAL.inv_cdf(1.0 - 1.0 / (n * math.e))
    return math.sqrt(v) * ((1.0 - EULER_GAMMA) * z1 + EULER_GAMMA * z2)


def probabilistic_sharpe_ratio(
    sharpe: float, n_obs: float, benchmark: float = 0.0, skew: float = 0.0, kurtosis: float = 3.0
) -> float:
    """The probability that the true Sharpe ratio exceeds ``benchmark``, given ``sharpe`` measured
    on ``n_obs`` bars with that skewness and (non-excess) kurtosis:

    ``Phi((SR - SR*) * sqrt(n_obs - 1) / sqrt(1 - skew * SR + (kurtosis - 1) / 4 * SR^2))``.

    NaN where it is undefined: a NaN input, fewer than two bars, or a
    non-positive variance term (a distribution that skew and kurtosis cannot
    describe).
    """
    sr, sr_star, n = float(sharpe), float(benchmark), float(n_obs)
    if n < 2 or any(math.isnan(x) for x in (sr, sr_star, n, skew, kurtosis)):
        return math.nan
    denominator = 1.0 - float(skew) * sr + (float(kurtosis) - 1.0) / 4.0 * sr * sr
    if not denominator > 0:
        return math.nan
    return _NORMAL.cdf((sr - sr_star) * math.sqrt(n - 1.0) / math.sqrt(denominator))


def deflated_sharpe_ratio(
    sharpe: float,
    n_obs: float,
    n_trials: float,
    trials_sharpe_variance: float,
    skew: float = 0.0,
    kurtosis: float = 3.0,
) -> float:
    """The probabilistic Sharpe ratio against the expected maximum of ``n_trials`` skill-less trials
    (:func:`expected_max_sharpe`): the probability that the best of the trials has real skill."""
    benchmark = expected_max_sharpe(n_trials, trials_sharpe_variance)
    return probabilistic_sharpe_ratio(sharpe, n_obs, benchmark, skew, kurtosis)


@dataclass(frozen=True)
class BlockStats:
    """Per-block sums of each run's bar PnL: ``sums``, ``squares`` (sums of squares), both
    blocks x runs, and ``counts`` (bars per block)."""

    sums: Floats
    squares: Floats
    counts: npt.NDArray[np.int64]


def block_stats(returns: npt.ArrayLike | pd.DataFrame, blocks: int = 16) -> BlockStats:
    """The :class:`BlockStats` of ``returns`` (bars x runs) cut into ``blocks`` contiguous groups
    as ``np.array_split`` cuts them."""
    values = np.asarray(returns, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"returns must be a 2-D array (bars x runs), got {values.ndim} dimensions")
    if not (isinstance(blocks, (int, np.integer)) and blocks >= 2 and blocks % 2 == 0):
        raise ValueError(f"blocks must be an even whole number of at least 2, got {blocks!r}")
    if values.shape[0] < 2 * blocks:
        raise ValueError(f"{values.shape[0]} bars are too few for {blocks} blocks of at least two bars")
    parts = np.array_split(values, blocks, axis=0)
    return BlockStats(
        np.stack([p.sum(axis=0) for p in parts]),
        np.stack([(p * p).sum(axis=0) for p in parts]),
        np.array([len(p) for p in parts], dtype=np.int64),
    )


@dataclass(frozen=True)
class PBOResult:
    """The probability of backtest overfitting: ``pbo``, the share of ``logits`` at or below 0; one
    logit per combination of in-sample blocks; and the selected run's per-bar Sharpe ratio in
    (``is_sharpe``) and out of sample (``oos_sharpe``) for each combination, with its index
    (``selected``)."""

    pbo: float
    logits: Floats
    is_sharpe: Floats
    oos_sharpe: Floats
    selected: npt.NDArray[np.int64]

    @property
    def combinations(self) -> int:
        """How many ways of choosing the in-sample half were evaluated."""
        return len(self.logits)


def pbo_of_blocks(stats: BlockStats) -> PBOResult:
    """:func:`pbo` from per-block sums (see :func:`block_stats`), evaluated natively: no bars x runs
    matrix is needed, and the combinations are shared out over the process's threads."""
    logits, is_sr, oos_sr, selected = _engine.pbo(stats.sums, stats.squares, stats.counts.astype(np.float64))
    return PBOResult(float(np.mean(logits <= 0.0)), logits, is_sr, oos_sr, selected)


def pbo(returns: npt.ArrayLike | pd.DataFrame, blocks: int = 16) -> PBOResult:
    """The probability of backtest overfitting of the runs in ``returns`` (bars x runs of bar PnL).

    The bars are cut into ``blocks`` contiguous groups as ``np.array_split``
    cuts them.  For every way of choosing half the groups as in sample (the
    rest out of sample), the run with the best in-sample per-bar Sharpe ratio
    (mean / std, one degree of freedom; the first run on a tie; a run with no
    variance is never chosen) is ranked among all runs by its out-of-sample
    Sharpe ratio (1 = worst, ties averaged, no variance counts as worst),
    ``w = rank / (runs + 1)`` and its logit ``ln(w / (1 - w))``.  PBO is the
    share of logits at or below 0: how often the in-sample winner is no better
    than the median run out of sample.  With 16 blocks there are 12,870
    combinations.
    """
    return pbo_of_blocks(block_stats(returns, blocks))
