#!/usr/bin/env bash
# Builds the extension modules with ThreadSanitizer into _dev_tsan, with
# assertions (assert() and the invariant checks of debug builds, such as
# PendingList's), and runs tests against that build:
#   scripts/tsan.sh [pytest arguments, default: the block evaluation, thread and scan-kernel tests]
# The interpreter itself is not instrumented, so the TSan runtime is
# preloaded.  TSan then sees every memory access of our modules (the thread
# pool, the block evaluation, the reference counts our code changes) and
# every lock, condition variable and thread start in the process, the
# interpreter lock included, since those go through the intercepted pthread
# functions; it does not see the interpreter's own memory accesses, so a
# race between the interpreter and itself is out of its sight.  Any report
# stops the process with status 66, which fails the test (a subprocess or a
# fork() child too: the settings below are inherited), and the script prints
# every report and fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
py="${PYTHON:-$root/.venv/bin/python}"
out="$root/_dev_tsan"
pkg="$("$root/scripts/devbuild.sh" "$out" -DDURAVUZE_SANITIZE_THREAD=ON -DDURAVUZE_ASSERTIONS=ON)"

cxx="$(grep -E '^CMAKE_CXX_COMPILER:' "$out/build/CMakeCache.txt" | cut -d= -f2)"
cxx="${cxx:-c++}"
tsan="$("$cxx" -print-file-name=libtsan.so)"
if [ ! -e "$tsan" ]; then echo "tsan.sh: runtime library not found: $tsan" >&2; exit 2; fi

export LD_PRELOAD="$tsan${LD_PRELOAD:+ $LD_PRELOAD}"
# halt_on_error: the first report ends the process (exit status 66).
# log_path: reports go to files, one per process: pytest captures file
#   descriptor 2 while a test runs, so a report written there would be lost
#   with the process; they are printed below.
# report_signal_unsafe=0: the interpreter's C signal handler only sets flags;
#   TSan would flag the uninstrumented handler's calls it cannot follow.
# die_after_fork=0: a fork() child of a process with threads may start
#   threads (the child makes a pool of its own); the tests check it works.
# second_deadlock_stack=1: both stacks of a lock-order report.
reports="$out/reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:log_path=$reports/tsan:report_signal_unsafe=0:die_after_fork=0:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# Python objects through malloc, so that memory the interpreter frees and
# reuses is seen as freed and reused (pymalloc would recycle it unseen).
export PYTHONMALLOC=malloc
# pyarrow (under pandas) allocates through its bundled mimalloc, which recycles
# the memory of its per-thread heaps, pthread mutexes included, without
# going through malloc and free; TSan reports that as a race in
# _mi_theap_init.  The system allocator keeps mimalloc out of the process.
export ARROW_DEFAULT_MEMORY_POOL=system
export PYTHONPATH="$pkg${PYTHONPATH:+:$PYTHONPATH}"
export MPLBACKEND=Agg
cd "$root"
if ! "$py" -c 'from Duravuze import _engine; raise SystemExit(not _engine._block_layout()["assertions"])'; then
  echo "tsan.sh: the build in $out has no assertions (NDEBUG defined)" >&2
  exit 2
fi
if [ "$#" -eq 0 ]; then set -- tests/test_block_evaluation.py tests/test_threads.py tests/test_scan_figures.py; fi
status=0
"$py" -m pytest -q -p no:cacheprovider "$@" || status=$?
if compgen -G "$reports/tsan.*" >/dev/null; then
  cat "$reports"/tsan.* >&2
  echo "tsan.sh: ThreadSanitizer reports above (also in $reports)" >&2
  [ "$status" -ne 0 ] || status=66
fi
exit "$status"
