#!/usr/bin/env bash
# Fast in-tree development build, without pip:
#   scripts/devbuild.sh [OUTDIR] [extra cmake -D options]
# builds the extension modules (sources in src/cpp) into OUTDIR (default _dev)
# and lays out an importable package in OUTDIR/pkg: the Python files of
# src/Duravuze linked, the modules copied.  Use it with:
#   PYTHONPATH=OUTDIR/pkg pytest
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$root/_dev}" && cd "${1:-$root/_dev}" && pwd)"
shift || true
py="${PYTHON:-$root/.venv/bin/python}"
export PATH="$(dirname "$py"):$PATH"
pybind_dir="$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')"
cmake_bin="$("$py" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null || command -v cmake)"
"$cmake_bin" -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$pybind_dir" "$@" >/dev/null
if ! "$cmake_bin" --build "$out/build" >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  exit 1
fi
mkdir -p "$out/pkg/Duravuze"
for f in "$root"/src/Duravuze/*; do ln -sf "$f" "$out/pkg/Duravuze/"; done
cp -f "$out"/build/*.so "$out/pkg/Duravuze/"
echo "$out/pkg"
