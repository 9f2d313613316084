#!/usr/bin/env bash
# The lint gate that .ci/run runs beside the tests; fails on any violation.
#   bash scripts/lint.sh   ruff, ruff format, mypy --strict, clang-format over the C++ sources
# The tools come from the package's test extra (`bash run.sh test` installs
# them into .venv); set PYTHON to use another interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
py="${PYTHON:-.venv/bin/python}"
if ! "$py" -c 'import ruff, mypy' 2>/dev/null; then
    echo "lint.sh: ruff and mypy missing for $py (bash run.sh test installs the test extra)" >&2
    exit 2
fi

echo "lint: ruff check" >&2
"$py" -m ruff check .
echo "lint: ruff format --check" >&2
"$py" -m ruff format --check .
echo "lint: mypy --strict (src/Duravuze, examples)" >&2
"$py" -m mypy --strict
echo "lint: clang-format --dry-run --Werror" >&2
clang_format="$(dirname "$py")/clang-format"
[ -x "$clang_format" ] || clang_format=clang-format
"$clang_format" --dry-run --Werror src/cpp/*/*.cpp src/cpp/*/*.hpp
echo "lint: clean" >&2
