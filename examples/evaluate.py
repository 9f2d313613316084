"""Short evaluation: positions for a few modes on generated hourly bars."""

import numpy as np
import pandas as pd

from Duravuze import signalbook


def main() -> None:
    rng = np.random.default_rng(7)
    n = 24 * 365 * 2
    index = pd.date_range("2024-01-01", periods=n, freq="h")
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.004, n)))
    df = pd.DataFrame({"close": close}, index=index)
    returns = pd.Series(close).pct_change().fillna(0.0)
    df["processed_data"] = ((returns - returns.rolling(48).mean()) / returns.rolling(48).std()).fillna(0.0).values
    for mode in ["mr", "mr_0", "momentum_sideline", "mr(sma)_sma", "cross-ema"]:
        pos = signalbook.entry_exit_threshold(df, 20, 1.5, mode)
        counts = pd.Series(pos[20:]).value_counts().to_dict()
        print(f"{mode:>20}: long {counts.get(1, 0):6d}  short {counts.get(-1, 0):6d}  flat {counts.get(0, 0):6d}")


if __name__ == "__main__":
    main()
