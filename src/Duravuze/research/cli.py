"""The ``duravuze`` command: scan rules on your bars, report on result files, write sample bars.

::

    duravuze sample --out bars.csv
    duravuze scan bars.csv --out out/scan [--modes mr_0 band:mr_sma macd | all] [--windows 24 48 96 168]
                  [--thresholds 0.5 1 1.5 2] [--split 0.7] [--periods-per-year N] [--top K]
                  [--jobs N] [--dask ADDRESS] [--no-progress] [--time-col C] [--close-col C]
    duravuze report out/scan/results/*.csv --out report.html

Exit status: 0 on success, 2 on a usage error, 1 on bad data or an output
that cannot be written (one line on stderr, no traceback).
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import time
from collections.abc import Iterator, Sequence
from pathlib import Path

from Duravuze.research.backtest import read_result_file, write_result_file
from Duravuze.research.bars import BarsError, load_bars, sample_bars
from Duravuze.research.report import report, report_from_files
from Duravuze.research.runs import DEFAULT_MODES, DEFAULT_THRESHOLDS, DEFAULT_WINDOWS, parse_modes
from Duravuze.research.scan import plan_scan, scan

__all__ = ["main"]


class CliError(Exception):
    """A one-line failure: bad data, an unknown mode, an output that cannot be written."""


def _positive(text: str) -> float:
    """An argparse type: a finite number above 0 (else a usage error)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"{text!r} must be finite and positive")
    return value


def _move(text: str) -> float:
    """An argparse type: a factor above 1 (``inf`` allows any move)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not value > 1.0:
        raise argparse.ArgumentTypeError(f"{text!r} must be above 1 (inf: no limit)")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="duravuze", description="Trading-strategy research on your own bars.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{scan,report,sample}")

    scan_cmd = sub.add_parser(
        "scan", help="scan rules x windows x thresholds on bars, write scan.csv, result files and report.html"
    )
    scan_cmd.add_argument("bars", help="bars: a CSV or Parquet file with a time and a close column")
    scan_cmd.add_argument("--out", required=True, help="output folder (created if missing)")
    scan_cmd.add_argument("--time-col", help="name of the time column (default: found by name)")
    scan_cmd.add_argument("--close-col", help="name of the close column (default: found by name)")
    scan_cmd.add_argument(
        "--time-format",
        help="how the time column is written: a pattern such as %%d/%%m/%%Y, excel (serial days), "
        "or an epoch unit s, ms, us, ns (default: read from the values where they leave no doubt)",
    )
    scan_cmd.add_argument(
        "--max-move", type=_move, default=10.0,
        help="largest factor the close may move by in one bar before the data is refused (default 10; inf: any)",
    )  # fmt: skip
    scan_cmd.add_argument("--indicator-col", help="a column of the bars to use as the indicator instead of the z-score")
    scan_cmd.add_argument(
        "--modes", nargs="+", default=None,
        help="threshold modes by name, band modes as band:NAME, macd, or all / threshold:all / band:all "
        "(default: mr mr_0 momentum_0 mr_sma cross-ema band:mr_sma band:momentum macd)",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--windows", nargs="+", type=int, default=None, help="windows in bars (default: 24 48 96 168)"
    )
    scan_cmd.add_argument("--thresholds", nargs="+", type=float, default=None, help="thresholds (default: 0.5 1 1.5 2)")
    scan_cmd.add_argument(
        "--split", type=float, default=0.7, help="in-sample share of the bars (default 0.7; 1.0: no out-of-sample part)"
    )
    scan_cmd.add_argument(
        "--periods-per-year",
        type=_positive,
        default=None,
        help="bars per year (default: inferred from the time stamps)",
    )
    scan_cmd.add_argument("--leverage", type=_positive, default=1.0, help="leverage of every run (default 1)")
    scan_cmd.add_argument(
        "--top", type=int, default=5, help="runs written as result files and drawn in the report (default 5)"
    )
    scan_cmd.add_argument(
        "--jobs", type=int, default=-1, help="worker processes (default -1: every core; 1: no workers)"
    )
    scan_cmd.add_argument(
        "--dask", metavar="ADDRESS", help="run on the Dask scheduler at ADDRESS (joblib's Dask backend)"
    )
    scan_cmd.add_argument("--no-progress", action="store_true", help="no progress bar")

    rep = sub.add_parser("report", help="build the HTML report from existing strategy result files")
    rep.add_argument(
        "files", nargs="+", help="strategy result files (CSV: start_time, pos, price_chg, datetime, close)"
    )
    rep.add_argument("--out", required=True, help="the HTML file to write")
    rep.add_argument("--leverage", type=_positive, default=1.0, help="leverage (default 1)")
    rep.add_argument("--periods-per-year", type=_positive, default=None, help="bars per year (default: inferred)")
    rep.add_argument("--split", type=float, default=1.0, help="in-sample share of each file (default 1.0: all)")

    sample_cmd = sub.add_parser("sample", help="write the built-in sample bars (seeded hourly bars) as CSV")
    sample_cmd.add_argument("--out", required=True, help="the CSV file to write")
    sample_cmd.add_argument("--days", type=int, default=2 * 365 + 30, help="length in days (default 760)")
    sample_cmd.add_argument("--seed", type=int, default=2024, help="random seed (default 2024)")
    return parser


def _writable_dir(folder: Path) -> None:
    """Create ``folder`` (and parents) and prove a file can be written in it."""
    try:
        if folder.exists() and not folder.is_dir():
            raise CliError(f"{folder}: exists and is not a folder")
        folder.mkdir(parents=True, exist_ok=True)
        probe = folder / f".duravuze-write-test-{os.getpid()}"
        probe.write_bytes(b"")
        probe.unlink()
    except CliError:
        raise
    except OSError as exc:
        raise CliError(f"{folder}: cannot write there ({exc.strerror or exc})") from None


def _writable_file(path: Path) -> None:
    if path.exists() and path.is_dir():
        raise CliError(f"{path}: is a folder, not a file")
    _writable_dir(path.parent if str(path.parent) else Path("."))
    if path.exists() and not os.access(path, os.W_OK):
        raise CliError(f"{path}: cannot write there (read-only file)")


def _same(a: Path, b: Path) -> bool:
    try:
        return a.resolve() == b.resolve()
    except OSError:
        return False


@contextlib.contextmanager
def _backend(address: str | None) -> Iterator[None]:
    if not address:
        yield
        return
    try:
        from dask.distributed import Client
    except ImportError:
        raise CliError("--dask needs dask[distributed] (pip install 'Duravuze[dask]')") from None
    import joblib

    try:
        client = Client(address, timeout=10)
    except (OSError, TimeoutError) as exc:
        raise CliError(f"--dask {address}: cannot connect ({exc})") from None
    try:
        with joblib.parallel_config(backend="dask"):
            yield
    finally:
        client.close()


def _scan(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    bars_path = Path(args.bars)
    out = Path(args.out)
    # Everything is checked before anything is written.
    modes = args.modes or list(DEFAULT_MODES)
    try:
        parse_modes(modes)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    if args.top < 0:
        raise CliError("--top must be 0 or more")
    bars = load_bars(
        bars_path, time=args.time_col, close=args.close_col, time_format=args.time_format, max_move=args.max_move
    )
    windows = args.windows or list(DEFAULT_WINDOWS)
    thresholds = args.thresholds if args.thresholds is not None else list(DEFAULT_THRESHOLDS)
    try:
        plan = plan_scan(
            bars, modes, windows, thresholds, args.split, args.indicator_col, args.leverage, args.periods_per_year
        )
    except ValueError as exc:
        raise CliError(str(exc)) from None
    outputs = [out / "scan.csv", out / "scan.json", out / "report.html"]
    for target in outputs:
        if _same(target, bars_path):
            raise CliError(f"{target}: is the input file; choose another --out")
    if out.exists() and _same(out, bars_path):
        raise CliError(f"{out}: is the input file")
    _writable_dir(out)
    _writable_dir(out / "results")
    try:
        with _backend(args.dask):
            result = scan(
                bars,
                modes=plan.modes,
                windows=plan.windows,
                thresholds=plan.thresholds,
                split=args.split,
                periods_per_year=args.periods_per_year,
                leverage=args.leverage,
                column=args.indicator_col,
                n_jobs=args.jobs,
                progress=False if args.no_progress else None,
                top=max(args.top, 1),
            )
    except ValueError as exc:
        if isinstance(exc, BarsError):
            raise
        raise CliError(str(exc)) from None
    scanned = time.perf_counter()
    table = result.table
    result.save(out)
    written = []
    for run in result.top(args.top):
        path = out / "results" / f"{run.name}.csv"
        write_result_file(path, bars, result.positions[run.name])
        written.append(path)
    report(result, bars, out / "report.html", top=max(args.top, 1))
    done = time.perf_counter()
    best = table.iloc[0]
    print(
        f"scanned {len(table)} runs on {len(bars)} bars of {bars_path} in {scanned - started:.1f} s "
        f"({result.settings.periods_per_year:g} bars a year)"
    )
    oos = "" if best["oos_sharpe"] != best["oos_sharpe"] else f", out of sample {best['oos_sharpe']:.2f}"
    print(f"best in sample: {best['name']} (Sharpe {best['sharpe']:.2f}{oos})")
    print(f"table:   {out / 'scan.csv'}")
    print(f"results: {out / 'results'} ({len(written)} result files)")
    print(f"report:  {(out / 'report.html').resolve()}  (built in {done - scanned:.1f} s)")
    return 0


def _report(args: argparse.Namespace) -> int:
    out = Path(args.out)
    files = [Path(f) for f in args.files]
    for f in files:
        if _same(f, out):
            raise CliError(f"{out}: is one of the input files; choose another --out")
    if not (0.0 < args.split <= 1.0):
        raise CliError(f"--split must be in (0, 1], got {args.split}")
    for f in files:
        read_result_file(f)  # checks every file before writing anything
    _writable_file(out)
    path = report_from_files(
        files, out, leverage=args.leverage, periods_per_year=args.periods_per_year, split=args.split
    )
    print(f"report:  {path.resolve()}")
    return 0


def _sample(args: argparse.Namespace) -> int:
    out = Path(args.out)
    if args.days < 2:
        raise CliError("--days must be at least 2")
    _writable_file(out)
    bars = sample_bars(days=args.days, seed=args.seed)
    frame = bars[["datetime", "close"]].copy()
    frame["datetime"] = frame["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
    frame.to_csv(out, index=False)
    print(
        f"sample bars: {out.resolve()} ({len(frame)} hourly bars, {bars['datetime'].iloc[0]:%Y-%m-%d} to {bars['datetime'].iloc[-1]:%Y-%m-%d})"
    )
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)  # exits with 2 on a usage error
    os.environ.setdefault("MPLBACKEND", "Agg")

    try:
        if args.command == "scan":
            return _scan(args)
        if args.command == "report":
            return _report(args)
        return _sample(args)
    except (CliError, BarsError) as exc:
        print(f"duravuze {args.command}: error: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        where = f"{exc.filename}: " if getattr(exc, "filename", None) else ""
        print(f"duravuze {args.command}: error: {where}{exc.strerror or exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"duravuze {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
