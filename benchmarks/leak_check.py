"""Leak check for the signal functions and process_file.

Runs every case below many times (10^5 by default) and prints, per case, the
growth of resident memory and the reference counts of the objects that the
calls touch but must not keep: the 0.0 of the threshold warm-up block,
np.nan (the band and MACD warm-up object), the input frame, its column
arrays and the threshold object.  Cases cover the float64 fast path, the
generic path over object columns, and failing calls (missing column, bad
window, window 0, unsupported mode with its warning line).

    python benchmarks/leak_check.py [--calls N] [--file-calls M] [--case SUBSTRING]

Exit status 1 when a reference count changed or resident memory grew by more
than --limit-mib (default 1) in some case.
"""

from __future__ import annotations

import argparse
import gc
import io
import os
import resource
import sys
import tempfile
from pathlib import Path

import numpy as np

# The cases are shared with tests/test_leaks.py.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.leaks import cases, make_inputs, make_result_files, refcounts, run_case, watched

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    try:
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[1]) * PAGE
    except OSError:  # no procfs: peak RSS is the best we have
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def check(n_signal: int, n_file: int, only: str | None = None, warm: int = 200, verbose: bool = True):
    """Runs every case; returns a list of (case, calls, rss growth in bytes, {label: (before, after)})."""
    threshold = float("1.25")  # a fresh float object, not a cached constant
    inputs = make_inputs()
    sink = io.StringIO()
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        files = make_result_files(tmp)
        objs = watched(inputs, threshold)
        for name, kind, fn, expected in cases(inputs, files, threshold):
            if only and only not in name:
                continue
            n = n_signal if kind == "signal" else n_file
            run_case(fn, expected, min(warm, n), sink)
            gc.collect()
            before_rc = refcounts(objs)
            before_rss = rss_bytes()
            run_case(fn, expected, n, sink)
            gc.collect()
            growth = rss_bytes() - before_rss
            after_rc = refcounts(objs)
            changed = {k: (before_rc[k], after_rc[k]) for k in objs if before_rc[k] != after_rc[k]}
            results.append((name, n, growth, changed))
            if verbose:
                print(
                    f"{name:32s} {n:>7d} calls  RSS {growth / 1024:+9.1f} KiB  "
                    f"refcounts {'stable' if not changed else changed}",
                    flush=True,
                )
        if verbose:
            print(
                f"warm-up 0.0 refcount {sys.getrefcount(objs['warm-up 0.0'])}, "
                f"np.nan refcount {sys.getrefcount(np.nan)}, threshold refcount {sys.getrefcount(threshold)}"
            )
    return results


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=100_000, help="calls per signal case")
    ap.add_argument("--file-calls", type=int, default=None, help="calls per process_file case (default: --calls)")
    ap.add_argument("--case", default=None, help="run only cases whose name contains this")
    ap.add_argument("--limit-mib", type=float, default=1.0)
    opts = ap.parse_args(argv)
    n_file = opts.calls if opts.file_calls is None else opts.file_calls
    results = check(opts.calls, n_file, opts.case)
    limit = opts.limit_mib * 1024 * 1024
    bad = [r for r in results if r[3] or r[2] > limit]
    total = sum(r[2] for r in results)
    print(
        f"total RSS growth {total / 1024:+.1f} KiB over {sum(r[1] for r in results)} calls; "
        f"{len(bad)} case(s) over the limit or with changed reference counts"
    )
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
