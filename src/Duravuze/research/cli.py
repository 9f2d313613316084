"""The ``duravuze`` command: scan rules on your bars, report on result files, write sample bars.

::

    duravuze sample --out bars.csv
    duravuze sample --symbols 20 --out universe/
    duravuze scan bars.csv --out out/scan [--modes mr_0 band:mr_sma macd | all] [--windows 24 48 96 168]
                  [--thresholds 0.5 1 1.5 2] [--split 0.7] [--periods-per-year N] [--top K]
                  [--jobs auto|N] [--dask ADDRESS] [--no-progress] [--time-col C] [--close-col C]
    duravuze scan universe/ --out out/universe [--skip-bad] [--dask ADDRESS]   # or a.csv b.csv, 'data/*.csv',
                                                                              # long.parquet --symbol-col symbol
    duravuze report out/scan/results/*.csv --out report.html

Exit status: 0 on success, 2 on a usage error, 1 on bad data or an output
that cannot be written (one line on stderr naming the file, no traceback),
130, 143 and 129 when ended by Ctrl-C, SIGTERM or SIGHUP (the previous
outputs stay as they were).
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import sys
from collections.abc import Callable, Sequence
from types import FrameType

from Duravuze.research.bars import TIME_FORMATS, BarsError
from Duravuze.research.commands import CliError, run_modes, run_report, run_sample, run_scan
from Duravuze.research.outputs import OutputError

__all__ = ["main"]

MAX_SAMPLE_DAYS = 36_500
MAX_SYMBOLS = 10_000


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP, ending the run as Ctrl-C does."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _terminate(signum: int, frame: FrameType | None) -> None:
    raise Terminated(signum)


def _number(accept: Callable[[float], bool], rule: str) -> Callable[[str], float]:
    """An argparse type: a number that ``accept`` takes, else a usage error saying ``rule``."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not accept(value):
            raise argparse.ArgumentTypeError(f"{text!r} must be {rule}")
        return value

    return parse


_positive = _number(lambda v: math.isfinite(v) and v > 0.0, "finite and positive")
_cost = _number(lambda v: math.isfinite(v) and v >= 0.0, "finite, 0 or more")
_move = _number(lambda v: v > 1.0, "above 1 (inf: no limit)")


def _jobs(text: str) -> str | int:
    """An argparse type: ``auto``, -1 (every core) or a worker count of at least 1."""
    if text == "auto":
        return text
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not auto or a whole number") from None
    if value == 0 or value < -1:
        raise argparse.ArgumentTypeError(f"{text!r}: use auto, -1 (every core) or 1 or more workers")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="duravuze", description="Trading-strategy research on your own bars.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{scan,report,sample,modes}")

    scan_cmd = sub.add_parser(
        "scan", help="scan rules x windows x thresholds on bars, write scan.csv, result files and report.html"
    )
    scan_cmd.add_argument(
        "bars", nargs="+",
        help="bars: a CSV or Parquet file with a time and a close column; several files, a folder or a glob "
        "pattern for many instruments (each file one, named by its file name), or one long file with --symbol-col",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--symbol-col", help="the column of one long file that names each row's instrument (many instruments)"
    )
    scan_cmd.add_argument(
        "--skip-bad", action="store_true",
        help="many instruments: leave out those whose bars are bad (listed) instead of stopping",
    )  # fmt: skip
    scan_cmd.add_argument("--out", required=True, help="output folder (created if missing)")
    scan_cmd.add_argument("--time-col", help="name of the time column (default: found by name)")
    scan_cmd.add_argument("--close-col", help="name of the close column (default: found by name)")
    scan_cmd.add_argument(
        "--force-close", action="store_true", help="use the close column even where it looks like a volume or count"
    )
    scan_cmd.add_argument(
        "--time-format",
        help=f"how the time column is written: a pattern such as %%d/%%m/%%Y, {', '.join(TIME_FORMATS[:-1])} or "
        f"{TIME_FORMATS[-1]} (default: read from the values where they leave no doubt)",
    )
    scan_cmd.add_argument(
        "--max-move", type=_move, default=10.0,
        help="largest factor the close may move by in one bar before the data is refused (default 10; inf: any)",
    )  # fmt: skip
    scan_cmd.add_argument("--indicator-col", help="a column of the bars to use as the indicator instead of the z-score")
    scan_cmd.add_argument(
        "--modes", nargs="+", default=None,
        help="threshold modes by name, band modes as band:NAME, macd, or all / threshold:all / band:all "
        "(default: mr mr_0 momentum_0 mr_sma cross-ema band:mr_sma band:momentum macd; "
        "`duravuze modes` lists every mode with its family and rule)",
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
        "--fee", type=_cost, default=0.0006,
        help="fee per unit of position change, a fraction of notional (default 0.0006: 0.06 %%)",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--slippage", type=_cost, default=0.0,
        help="slippage per unit of position change, a fraction of notional, booked apart (default 0)",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--financing", type=_cost, default=0.0,
        help="annual financing rate on the position held, paid per bar (default 0)",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--blocks", type=int, default=16,
        help="blocks of the in-sample part for the probability of backtest overfitting (even; default 16)",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--walk-forward", type=int, default=0, metavar="K",
        help="also re-select on each of K test windows from the bars before it and trade the choice (default 0: no)",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--top", type=int, default=5, help="runs written as result files and drawn in the report (default 5)"
    )
    scan_cmd.add_argument(
        "--jobs", type=_jobs, default="auto",
        help="worker processes: auto (default: one process below about 750 runs or when the other cores are "
        "busy, else every core), -1 (every core) or a count",
    )  # fmt: skip
    scan_cmd.add_argument(
        "--dask", metavar="ADDRESS",
        help="run on the Dask scheduler at ADDRESS (many instruments: a task per instrument; one: joblib's Dask backend)",
    )  # fmt: skip
    scan_cmd.add_argument("--no-progress", action="store_true", help="no progress bar")

    rep = sub.add_parser("report", help="build the HTML report from existing strategy result files")
    rep.add_argument(
        "files", nargs="+", help="strategy result files (CSV: start_time, pos, price_chg, datetime, close)"
    )
    rep.add_argument("--out", required=True, help="the HTML file to write")
    rep.add_argument("--leverage", type=_positive, default=1.0, help="leverage (default 1)")
    rep.add_argument("--periods-per-year", type=_positive, default=None, help="bars per year (default: inferred)")
    rep.add_argument("--split", type=float, default=1.0, help="in-sample share of each file (default 1.0: all)")

    sub.add_parser(
        "modes",
        help="list every mode with its family and its rule (D the indicator, A its average, t the threshold)",
    )

    sample_cmd = sub.add_parser("sample", help="write the built-in sample bars (seeded hourly bars) as CSV")
    sample_cmd.add_argument("--out", required=True, help="the CSV file to write (with --symbols: a folder)")
    sample_cmd.add_argument(
        "--symbols", type=int, default=None, metavar="N",
        help="write a universe of N instruments into the folder --out, one CSV file each (different drifts and "
        "volatilities; some mean-reverting, some trending)",
    )  # fmt: skip
    sample_cmd.add_argument(
        "--days", type=int, default=2 * 365 + 30, help=f"length in days, 2 to {MAX_SAMPLE_DAYS:,} (default 760)"
    )
    sample_cmd.add_argument("--seed", type=int, default=2024, help="random seed, 0 or more (default 2024)")
    return parser


def _usage(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Usage errors that argparse's types cannot see: exit 2 before anything is read or created."""
    if args.command == "modes":
        return
    if not str(args.out).strip():
        parser.error("--out is empty; name the output")
    if args.command == "scan":
        if args.top < 0:
            parser.error("--top must be 0 or more")
        if args.blocks < 2 or args.blocks % 2 or args.blocks > 24:
            parser.error(f"--blocks must be even, from 2 to 24, got {args.blocks}")
        if args.walk_forward < 0:
            parser.error("--walk-forward must be 0 or more")
        for flag, values in (("--windows", args.windows), ("--thresholds", args.thresholds)):
            repeated = sorted({v for v in values or () if list(values).count(v) > 1})
            if repeated:
                parser.error(f"{flag} lists {', '.join(f'{v:g}' for v in repeated)} more than once")
    if args.command == "sample":
        if not 2 <= args.days <= MAX_SAMPLE_DAYS:
            parser.error(f"--days must be from 2 to {MAX_SAMPLE_DAYS:,}, got {args.days}")
        if not 0 <= args.seed < 2**63:
            parser.error(f"--seed must be 0 or more, got {args.seed}")
        if args.symbols is not None and not 1 <= args.symbols <= MAX_SYMBOLS:
            parser.error(f"--symbols must be from 1 to {MAX_SYMBOLS:,}, got {args.symbols}")


def _stop_workers() -> None:
    """End the process pool's workers of an interrupted scan (they would run on otherwise)."""
    executor_module = sys.modules.get("joblib.externals.loky.reusable_executor")
    executor = getattr(executor_module, "_executor", None)
    if executor is not None:
        with contextlib.suppress(Exception):
            executor.shutdown(wait=True, kill_workers=True)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    _usage(parser, args)
    os.environ.setdefault("MPLBACKEND", "Agg")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _terminate)
    name = f"duravuze {args.command}"
    try:
        if args.command == "scan":
            return run_scan(args)
        if args.command == "report":
            return run_report(args)
        if args.command == "modes":
            return run_modes(args)
        return run_sample(args)
    except (CliError, BarsError, OutputError) as exc:
        print(f"{name}: error: {exc}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        raise  # the reader went away: console() ends quietly
    except OSError as exc:
        where = f"{exc.filename}: " if getattr(exc, "filename", None) else ""
        print(f"{name}: error: {where}{exc.strerror or exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as exc:
        _stop_workers()
        signum: int = exc.signum if isinstance(exc, Terminated) else int(signal.SIGINT)
        print(
            f"{name}: interrupted ({signal.Signals(signum).name}); earlier outputs left as they were", file=sys.stderr
        )
        return 128 + int(signum)
    finally:
        with contextlib.suppress(BrokenPipeError, ValueError):
            sys.stdout.flush()


def console() -> int:
    """The console script: :func:`main`, ending quietly when whoever reads its output stops reading."""
    try:
        return main()
    except BrokenPipeError:
        # Python flushes stdout again at exit; point it at nothing so that flush cannot fail.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(console())
