"""`run.sh test` hands pytest the paths it is given, or the whole suite; --fast
selects the fast tier; pytest's exit status is the run's."""

import os
import re
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

STUB = """#!/usr/bin/env bash
# Stands in for the virtual environment's interpreter: records the pytest call
# and ends it with the status in PYTEST_STATUS.
case "$*" in
  *"-m pytest"*) printf '%s\\n' "$@" > "$(dirname "$0")/../../pytest-args"; exit "${PYTEST_STATUS:-0}" ;;
esac
exit 0
"""
FAST = ["-m", "not slow and not build"]


@pytest.fixture
def checkout(tmp_path):
    shutil.copy(ROOT / "run.sh", tmp_path / "run.sh")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_one.py").write_text("")
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(STUB)
    python.chmod(0o755)
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "lint.sh").write_text('echo linted > "$(dirname "$0")/../lint-ran"\n')
    return tmp_path


def run_test(checkout, *args, status=0):
    env = {k: v for k, v in os.environ.items() if k != "CI"}  # not the browser install of a CI run
    env["PYTEST_STATUS"] = str(status)
    return subprocess.run(
        ["bash", "run.sh", "test", *args], cwd=checkout, capture_output=True, text=True, timeout=60, env=env
    )


def pytest_args(checkout, *args):
    proc = run_test(checkout, *args)
    assert proc.returncode == 0, proc.stderr
    return (checkout / "pytest-args").read_text().splitlines()[3:]  # after -m pytest -q


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), ["-p", "no:cacheprovider", "{root}/tests"]),
        (("-k", "band"), ["-p", "no:cacheprovider", "-k", "band", "{root}/tests"]),
        (("tests/test_one.py",), ["-p", "no:cacheprovider", "tests/test_one.py"]),
        (("tests/test_one.py::test_x", "-x"), ["-p", "no:cacheprovider", "tests/test_one.py::test_x", "-x"]),
        (("tests",), ["-p", "no:cacheprovider", "tests"]),
        (("--fast",), ["-p", "no:cacheprovider", *FAST, "{root}/tests"]),
        (("--fast", "-x"), ["-p", "no:cacheprovider", *FAST, "-x", "{root}/tests"]),
        (("--fast", "tests/test_one.py"), ["-p", "no:cacheprovider", *FAST, "tests/test_one.py"]),
        (("tests/test_one.py::test_x", "--fast"), ["-p", "no:cacheprovider", *FAST, "tests/test_one.py::test_x"]),
        # a -m of one's own comes later, and pytest keeps the last
        (("--fast", "-m", "slow"), ["-p", "no:cacheprovider", *FAST, "-m", "slow", "{root}/tests"]),
    ],
)
def test_paths_given_replace_the_whole_suite(checkout, args, expected):
    got = pytest_args(checkout, *args)
    assert got == [a.format(root=checkout) for a in expected]
    # the lint gate runs with the whole suite only
    assert (checkout / "lint-ran").exists() == (f"{checkout}/tests" in got)


@pytest.mark.parametrize("status", [1, 2, 5])
def test_pytest_status_is_the_run_status(checkout, status):
    """Nothing turns a failed run green, "no tests collected" (5) included."""
    proc = run_test(checkout, "--fast", "tests/test_one.py", status=status)
    assert proc.returncode == status
    assert ("pytest ran no test" in proc.stderr) == (status == 5)


def test_fast_tier_names_registered_markers(checkout):
    """A misspelt marker in the expression of --fast would select every test."""
    args = pytest_args(checkout, "--fast")
    expression = args[args.index("-m") + 1]
    names = set(re.findall(r"\w+", expression)) - {"not", "and", "or"}
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    registered = {line.split(":")[0] for line in config["markers"]}
    assert names == {"slow", "build"}
    assert names <= registered
