"""End-to-end evaluation of Duravuze on built-in sample data.

    python examples/evaluate.py [--out DIR] [--dpi N] [--max-lag N] [--show]

The road of a typical study, on two years of generated hourly bars (seeded,
nothing is downloaded):

 1. sample bars and an indicator in "processed_data" (z-score of the log price);
 2. positions under several modes of entry_exit_threshold, entry_exit_band and
    entry_exit_macd;
 3. a vectorised backtest that writes strategy result files (CSV);
 4. plot_combined_equity over three strategies;
 5. a window x threshold sweep through joblib worker processes, checked against
    the serial loop, drawn with plot_heatmap and plot_single_diagram;
 6. plot_correlation, plot_bell_curve, plot_data_spread and
    plot_custom_correlation against the forward 24-hour return.

The diagram functions draw and call plt.show(); they never save.  Unless
--show is given, this script uses matplotlib's non-interactive Agg backend,
and after every diagram call it saves each open figure as PNG under
DIR/figures and closes it.  Result files go to DIR/results, the feature file
to DIR/data and the correlation reports to DIR/correlation (DIR defaults to
./out).
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import matplotlib
import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sweep import (
    backtest,
    log_price_zscore,
    positions_to_array,
    run_sweep,
    sample_bars,
    sharpe_ratio,
    strategy_pnl,
    sweep_serial,
)

from Duravuze import formula, signalbook

UTC = dt.timezone.utc
INDICATOR_WINDOW = 72
SWEEP_WINDOWS = [12, 24, 48, 72, 96, 144, 168, 240, 336]
SWEEP_THRESHOLDS = [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5]


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="output folder (default: ./out)")
    parser.add_argument("--dpi", type=int, default=72, help="resolution of the saved PNG figures (default: 72)")
    parser.add_argument(
        "--max-lag",
        type=int,
        default=3,
        help="lags of the custom-target correlation (default: 3; the function's own default is 24)",
    )
    parser.add_argument(
        "--n-jobs", type=int, default=-1, help="worker processes of the sweep (default: -1, every core)"
    )
    parser.add_argument(
        "--show", action="store_true", help="show the figures on the display instead of forcing the Agg backend"
    )
    return parser.parse_args(argv)


def choose_backend(show: bool) -> None:
    """Agg unless the user asked for windows (or picked a backend through MPLBACKEND)."""
    headless = sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    if "MPLBACKEND" not in os.environ and (not show or headless):
        matplotlib.use("Agg")
    # plt.show() on Agg only warns that it cannot show anything.
    warnings.filterwarnings("ignore", message=".*non-interactive.*cannot be shown")


class FigureSaver:
    """Saves and closes every open pyplot figure after each diagram call."""

    def __init__(self, folder: Path, dpi: int) -> None:
        self.folder = folder
        self.dpi = dpi
        self.step = 0
        self.saved: list[Path] = []
        folder.mkdir(parents=True, exist_ok=True)

    def run(self, name: str, call: Callable[[], Any]) -> list[Path]:
        import matplotlib.pyplot as plt

        plt.close("all")
        self.step += 1
        started = time.perf_counter()
        call()
        numbers = plt.get_fignums()
        paths = []
        for k, number in enumerate(numbers, 1):
            suffix = f"_{k:02d}" if len(numbers) > 1 else ""
            path = self.folder / f"{self.step:02d}_{name}{suffix}.png"
            plt.figure(number).savefig(path, dpi=self.dpi)
            paths.append(path)
        plt.close("all")
        self.saved.extend(paths)
        elapsed = time.perf_counter() - started
        where = f"{paths[0].name}" if len(paths) == 1 else f"{len(paths)} figures {paths[0].name} .. {paths[-1].name}"
        print(f"   -> {name}: {where} in {self.folder} ({elapsed:.1f} s)")
        return paths


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def position_summary(label: str, positions: Sequence[float], price_chg: np.ndarray) -> str:
    pos = positions_to_array(positions)
    n = len(pos)
    long_share = np.count_nonzero(pos > 0) / n
    short_share = np.count_nonzero(pos < 0) / n
    changes = int(np.count_nonzero(np.diff(pos)))
    sr = sharpe_ratio(strategy_pnl(pos, price_chg))
    return (
        f"   {label:<28} long {long_share:6.1%}  short {short_share:6.1%}  "
        f"flat {1 - long_share - short_share:6.1%}  changes {changes:5d}  SR {sr:6.2f}"
    )


def forward_return_24h(frame: pd.DataFrame) -> pd.Series:
    """Target of the custom correlation: the return over the next 24 hours."""
    close = frame["close"]
    return close.shift(-24) / close - 1.0


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    choose_backend(args.show)

    from Duravuze import diagram  # imports pyplot: after the backend is chosen

    out = Path(args.out).resolve()
    results_dir = out / "results"
    data_dir = out / "data"
    for folder in (results_dir, data_dir):
        folder.mkdir(parents=True, exist_ok=True)
    saver = FigureSaver(out / "figures", args.dpi)
    started = time.perf_counter()

    # 1. Bars and indicator ---------------------------------------------------
    heading("1. Sample data and indicator")
    bars = sample_bars()
    close = bars["close"].to_numpy()
    price_chg = bars["price_chg"].to_numpy()
    first, last = bars["datetime"].iloc[0], bars["datetime"].iloc[-1]
    print(f"   {len(bars)} hourly bars from {first:%Y-%m-%d %H:%M} to {last:%Y-%m-%d %H:%M} (UTC)")
    print(f"   close {close[0]:,.0f} -> {close[-1]:,.0f}, range {close.min():,.0f} .. {close.max():,.0f}")
    hold_sr = sharpe_ratio(strategy_pnl(np.ones(len(bars)), price_chg))
    print(f"   buy and hold SR {hold_sr:.2f}")

    df = bars.copy()
    df["processed_data"] = log_price_zscore(close, INDICATOR_WINDOW)
    z = df["processed_data"]
    print(
        f"   processed_data = z-score of log(close) over {INDICATOR_WINDOW} h: "
        f"mean {z.mean():.2f}, std {z.std():.2f}, min {z.min():.2f}, max {z.max():.2f}"
    )

    # 2. Positions --------------------------------------------------------------
    heading("2. Positions: entry_exit_threshold")
    threshold_modes: list[tuple[str, float]] = [
        ("mr", 1.5),
        ("mr_0", 1.5),
        ("mr_0-l", 1.5),
        ("momentum_0", 1.5),
        ("0_sideline", 1.5),
        ("mr_sma", 1.5),
        ("mr_ema-s", 1.5),
        ("mr(wma)_wma", 0.5),
        ("momentum(sma)_sideline", 1.5),
        ("cross-ema", 1.5),
    ]
    threshold_positions: dict[str, list[float]] = {}
    for mode, threshold in threshold_modes:
        pos = signalbook.entry_exit_threshold(df, INDICATOR_WINDOW, threshold, mode)
        threshold_positions[mode] = pos
        print(position_summary(f"{mode} (t={threshold})", pos, price_chg))
    added = [c for c in ("processed_sma", "processed_ema", "processed_wma") if c in df.columns]
    print(f"   the average modes added the columns {', '.join(added)} to the frame")

    heading("2b. Positions: entry_exit_band")
    band_window = 48
    band = pd.DataFrame({"data": z})
    band["sma"] = formula.rolling_mean(band["data"], band_window)
    band["ema"] = formula.rolling_ema(band["data"], band_window)
    band["wma"] = formula.rolling_wma(band["data"], band_window)
    spread = band["data"].rolling(band_window, min_periods=band_window).std()
    band["upper_band"] = band["sma"] + 1.5 * spread
    band["lower_band"] = band["sma"] - 1.5 * spread
    print(f"   bands: {band_window} h SMA of processed_data +/- 1.5 rolling std; sma/ema/wma over {band_window} h")
    band_positions: dict[str, list[float]] = {}
    for mode in [
        "mr",
        "mr_sma",
        "mr_ema",
        "mr_wma",
        "mr_0",
        "0_sideline",
        "momentum_sideline",
        "momentum(ema)_sideline",
    ]:
        pos = signalbook.entry_exit_band(band, band_window, mode)
        band_positions[mode] = pos
        print(position_summary(mode, pos, price_chg))

    heading("2c. Positions: entry_exit_macd")
    macd_frame = pd.DataFrame({"close": close})
    macd_frame["MACD"] = formula.rolling_ema(macd_frame["close"], 12) - formula.rolling_ema(macd_frame["close"], 26)
    macd_frame["Signal"] = formula.rolling_ema(macd_frame["MACD"].fillna(0.0), 9)
    macd_positions: dict[str, list[float]] = {}
    for fast, slow in [(12, 26), (26, 12)]:
        pos = signalbook.entry_exit_macd(macd_frame, fast, slow)
        macd_positions[f"{fast}/{slow}"] = pos
        print(position_summary(f"MACD(12, 26, 9), windows {fast}/{slow}", pos, price_chg))
    same = macd_positions["12/26"][26:] == macd_positions["26/12"][26:]
    print(f"   the larger window is the warm-up either way: identical after bar 26: {same}")

    # 3. Backtest files ----------------------------------------------------------
    heading("3. Backtest: strategy result files")
    strategies = {
        "zscore_mr_0": threshold_positions["mr_0"],
        "band_mr_sma": band_positions["mr_sma"],
        "macd_12_26": macd_positions["12/26"],
    }
    files: dict[str, Path] = {}
    for name, pos in strategies.items():
        path = results_dir / f"{name}.csv"
        backtest(bars, pos).to_csv(path, index=False)
        files[name] = path
        print(f"   {name:<12} -> {path} ({len(bars)} rows: start_time, pos, price_chg, datetime, close)")

    start_time = dt.datetime(2022, 1, 1, tzinfo=UTC)
    end_time = dt.datetime(2024, 1, 1, tzinfo=UTC)
    print(f"   report window: {start_time:%Y-%m-%d} (included) to {end_time:%Y-%m-%d} (excluded)")

    # 4. Combined equity -----------------------------------------------------------
    heading("4. plot_combined_equity (leverage 1, 1, 0.5)")
    leverage = {"zscore_mr_0": 1.0, "band_mr_sma": 1.0, "macd_12_26": 0.5}
    file_paths = {name: (str(files[name]), leverage[name]) for name in files}
    print("   portfolio figures, as the report prints them:")
    saver.run("combined_equity", lambda: diagram.plot_combined_equity(file_paths, start_time, end_time))
    processed = diagram.process_file(str(files["zscore_mr_0"]), 1.0, start_time, end_time)
    mdd, recovery = diagram.calculate_drawdown_and_recovery(processed["new_cumu"])
    recovery_text = "not recovered" if recovery is None else f"{recovery:.1f} days"
    print(
        f"   zscore_mr_0 alone: {len(processed)} rows, final cumu {processed['new_cumu'].iloc[-1]:.3f}, "
        f"MDD {mdd:.3f}, recovery {recovery_text}"
    )

    # 5. Sweep ------------------------------------------------------------------------
    heading("5. Parameter sweep: window x threshold of z-score mr_0")
    tick = time.perf_counter()
    report = run_sweep(close, SWEEP_WINDOWS, SWEEP_THRESHOLDS, mode="mr_0", n_jobs=args.n_jobs, backend="loky")
    parallel_s = time.perf_counter() - tick
    tick = time.perf_counter()
    reference = sweep_serial(close, SWEEP_WINDOWS, SWEEP_THRESHOLDS, mode="mr_0")
    serial_s = time.perf_counter() - tick
    print(
        f"   {len(report)} cells through joblib/loky (n_jobs={args.n_jobs}, {os.cpu_count()} cores) in {parallel_s:.2f} s; "
        f"serial loop {serial_s:.2f} s; identical: {report.equals(reference)}"
    )
    table = report.pivot(index="param1", columns="param2", values="SR").round(2)
    table.index.name, table.columns.name = "window", "threshold"
    print("   Sharpe ratio by window (rows) and threshold (columns):")
    print("\n".join("   " + line for line in table.to_string().splitlines()))
    best = report.iloc[int(report["SR"].to_numpy().argmax())]
    best_window, best_threshold = int(best["param1"]), float(best["param2"])
    print(
        f"   best: window {best_window}, threshold {best_threshold}, SR {best['SR']:.2f}, "
        f"AR {best['AR']:.1%}, {int(best['trades'])} position changes"
    )
    report_df = report[["param1", "param2", "SR"]]

    saver.run("heatmap", lambda: diagram.plot_heatmap(report_df))

    best_pos = positions_to_array(
        signalbook.entry_exit_threshold(
            pd.DataFrame({"processed_data": log_price_zscore(close, best_window)}), best_window, best_threshold, "mr_0"
        )
    )
    cumu = np.cumsum(strategy_pnl(best_pos, price_chg))
    run_df = pd.DataFrame(
        {
            "datetime": bars["datetime"],
            "cumu": cumu,
            "close": close,
            "drawdown": cumu - np.maximum.accumulate(cumu),
        }
    )
    trough = int(run_df["drawdown"].to_numpy().argmin())
    print(
        f"   best run: final cumu {cumu[-1]:.3f}, deepest drawdown {run_df['drawdown'].min():.3f} "
        f"at {run_df['datetime'].iloc[trough]:%Y-%m-%d %H:%M}"
    )
    saver.run("single_diagram", lambda: diagram.plot_single_diagram(run_df, report_df))

    # 6. Correlations and distributions ---------------------------------------------------
    heading("6. Correlation, distribution and spread")
    # The returns matrix divides consecutive cumulative PnL values; the first
    # one is 0.0, so every strategy starts with an infinite return.  Silence
    # numpy's notes about it, and pandas' deprecation note on drop(inplace=True).
    with np.errstate(divide="ignore", invalid="ignore"), warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*inplace keyword.*")
        saver.run("correlation", lambda: diagram.plot_correlation(file_paths, start_time, end_time))
    print(
        "   returns matrix: per-bar ratio of cumulative PnL, which explodes wherever the curve crosses 0;"
        " the PnL matrix is the one to read"
    )

    indicator = pd.DataFrame({"datetime": bars["datetime"], "data": z, "close": close})
    print(f"   processed_data: {int(indicator['data'].isna().sum())} warm-up NaN rows left out of the fit")
    saver.run("bell_curve", lambda: diagram.plot_bell_curve(indicator))
    saver.run("data_spread", lambda: diagram.plot_data_spread(indicator))

    heading(f"7. plot_custom_correlation: features vs forward 24 h return, lags 0..{args.max_lag}")
    log_close = pd.Series(np.log(close))
    features = pd.DataFrame(
        {
            "start_time": bars["start_time"],
            "datetime": bars["datetime"].dt.strftime("%Y-%m-%d %H:%M"),
            "close": close,
            "zscore_24": log_price_zscore(close, 24),
            "zscore_72": z,
            "zscore_168": log_price_zscore(close, 168),
            "ret_1h": log_close.diff(),
            "ret_24h": log_close.diff(24),
            "vol_24h": log_close.diff().rolling(24).std(),
            "macd_hist": macd_frame["MACD"] - macd_frame["Signal"],
        }
    )
    feature_file = data_dir / "features.csv"
    features.to_csv(feature_file, index=False)
    print(f"   feature file {feature_file}: {', '.join(features.columns)}")
    prefix = str(out / "correlation" / "fwd_return_24h")
    saver.run(
        "custom_correlation",
        lambda: diagram.plot_custom_correlation(str(feature_file), prefix, forward_return_24h, max_lag=args.max_lag),
    )
    pearson = pd.read_csv(f"{prefix}_pearson_no_lag.csv", index_col=0).iloc[:, 0].drop("target_custom")
    top = pearson.abs().sort_values(ascending=False).index[:3]
    print(
        "   strongest Pearson correlations with the forward return: "
        + ", ".join(f"{name} {pearson[name]:+.3f}" for name in top)
    )

    heading("Done")
    csv_count = len(list(results_dir.glob("*.csv"))) + len(list((out / "correlation").glob("*.csv")))
    print(f"   {len(saver.saved)} figures in {saver.folder}")
    print(f"   {csv_count} CSV files in {results_dir} and {out / 'correlation'}")
    print(f"   total time {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
