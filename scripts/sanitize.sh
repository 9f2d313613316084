#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UBSan into _dev_asan,
# with assertions (assert() and the invariant checks of debug builds, such as
# PendingList's), and runs the test suite against that build:
#   scripts/sanitize.sh [pytest arguments, default: tests]
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded.  Leak detection is off: CPython and its extension libraries keep
# process-lifetime allocations that LSan would report.  Any ASan or UBSan
# finding aborts the process, which fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
py="${PYTHON:-$root/.venv/bin/python}"
out="$root/_dev_asan"
pkg="$("$root/scripts/devbuild.sh" "$out" -DDURAVUZE_SANITIZE=ON -DDURAVUZE_ASSERTIONS=ON)"

cxx="$(grep -E '^CMAKE_CXX_COMPILER:' "$out/build/CMakeCache.txt" | cut -d= -f2)"
cxx="${cxx:-c++}"
asan="$("$cxx" -print-file-name=libasan.so)"
ubsan="$("$cxx" -print-file-name=libubsan.so)"
for lib in "$asan" "$ubsan"; do
  if [ ! -e "$lib" ]; then echo "sanitize.sh: runtime library not found: $lib" >&2; exit 2; fi
done

export LD_PRELOAD="$asan $ubsan${LD_PRELOAD:+ $LD_PRELOAD}"
# detect_leaks=0: see above.  Python's own allocator is not instrumented, so
# only memory that the modules get from malloc/new is checked at byte level.
# quarantine_size_mb=64 (ASan's default is 256): joblib's process-pool workers
# take a resident size grown by more than 300 MB after their first task for a
# leak and exit, and a worker exiting that way while tasks wait can leave the
# pool (loky) waiting for it for ever; the default quarantine alone grows a
# worker by up to 256 MB of freed memory held back.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_odr_violation=0:allocator_may_return_null=1:quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Route Python objects through malloc so ASan sees them too.
export PYTHONMALLOC=malloc
export PYTHONPATH="$pkg${PYTHONPATH:+:$PYTHONPATH}"
export MPLBACKEND=Agg
# Subprocesses started by the tests inherit all of the above.
cd "$root"
if ! "$py" -c 'from Duravuze import _engine; raise SystemExit(not _engine._block_layout()["assertions"])'; then
  echo "sanitize.sh: the build in $out has no assertions (NDEBUG defined)" >&2
  exit 2
fi
if [ "$#" -eq 0 ]; then set -- tests; fi
exec "$py" -m pytest -q -p no:cacheprovider "$@"
