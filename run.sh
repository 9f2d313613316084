#!/usr/bin/env bash
# One entry point for a fresh machine:
#   bash run.sh evaluate   set up, then scan the built-in sample bars with `duravuze scan` (report in out/scan)
#   bash run.sh tour       set up, then run the tour of every function (examples/evaluate.py)
#   bash run.sh test       set up, then the lint gate and the whole test suite (what CI runs)
#   bash run.sh test --fast   the same with the fast tier only: the tests not marked slow or build
#                             (pytest -m "not slow and not build"; about two minutes on two cores)
#   bash run.sh test PATH  set up, then only the tests under PATH, no lint gate (with CI=true,
#                          Chromium is installed when missing); --fast composes: run.sh test --fast PATH
# Set-up finds CPython 3.12, creates .venv and installs the package with its
# test dependencies from this checkout.  Extra arguments go to the command
# (for test: to pytest; a -m of your own replaces the one of --fast).
# pytest's exit status is run.sh's, so a run that runs no test (status 5,
# e.g. --fast on a file of slow tests only) fails.
set -euo pipefail
cd "$(dirname "$0")"
root="$(pwd)"

find_python() {
    local c
    for c in "${PYTHON:-}" python3.12 "$(command -v pyenv >/dev/null 2>&1 && PYENV_VERSION=3.12 pyenv which python3.12 2>/dev/null || true)" \
             "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 \
             /usr/local/bin/python3.12 /usr/bin/python3.12; do
        [ -n "$c" ] || continue
        if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
            command -v "$c" 2>/dev/null || echo "$c"
            return 0
        fi
    done
    echo "run.sh: CPython 3.12 not found (set PYTHON=/path/to/python3.12)" >&2
    return 1
}

setup() {
    if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
        local py
        py="$(find_python)"
        echo "run.sh: creating .venv with $py" >&2
        rm -rf .venv
        "$py" -m venv .venv
    fi
    local pip=(.venv/bin/python -m pip -q --disable-pip-version-check)
    "${pip[@]}" install -U pip >/dev/null
    # Build requirements live in the venv so rebuilds are incremental.
    "${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=2.13" "cmake>=3.26" ninja
    "${pip[@]}" install --no-build-isolation ".[test]"
}

cmd="${1:-}"
shift || true
case "$cmd" in
    evaluate)
        setup
        export MPLBACKEND=Agg
        .venv/bin/duravuze sample --out out/bars.csv
        exec .venv/bin/duravuze scan out/bars.csv --out out/scan "$@"
        ;;
    tour)
        setup
        exec .venv/bin/python examples/evaluate.py "$@"
        ;;
    test)
        if [ "${CI:-}" = "true" ]; then
            bash scripts/ensure_chromium.sh
        fi
        # --fast (anywhere among the arguments) selects the fast tier; the
        # markers are registered in pyproject.toml.
        tier=()
        args=()
        for arg in "$@"; do
            if [ "$arg" = "--fast" ]; then
                tier=(-m "not slow and not build")
            else
                args+=("$arg")
            fi
        done
        setup
        export MPLBACKEND=Agg
        # The whole suite unless a test path (file, folder or node id) is given.
        targets=("$root/tests")
        for arg in "${args[@]}"; do
            if [ -e "${arg%%::*}" ]; then targets=(); break; fi
        done
        # The whole suite (or the whole fast tier) starts with the lint gate (scripts/lint.sh).
        if [ "${#targets[@]}" -gt 0 ]; then
            bash scripts/lint.sh
        fi
        # Run from the checkout's root: src/ is not on the path, so the
        # installed package is imported.
        status=0
        .venv/bin/python -m pytest -q -p no:cacheprovider "${tier[@]}" "${args[@]}" "${targets[@]}" || status=$?
        if [ "$status" -eq 5 ]; then
            echo "run.sh: pytest ran no test (status 5: none collected, or all deselected); check the paths, -k and -m" >&2
        fi
        exit "$status"
        ;;
    *)
        echo "usage: bash run.sh evaluate|tour|test [args...]" >&2
        exit 2
        ;;
esac
