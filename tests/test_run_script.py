"""`run.sh test` hands pytest the paths it is given, or the whole suite."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

STUB = """#!/usr/bin/env bash
# Stands in for the virtual environment's interpreter: records the pytest call.
case "$*" in
  *"-m pytest"*) printf '%s\\n' "$@" > "$(dirname "$0")/../../pytest-args" ;;
esac
exit 0
"""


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


def pytest_args(checkout, *args):
    env = {k: v for k, v in os.environ.items() if k != "CI"}  # not the browser install of a CI run
    proc = subprocess.run(
        ["bash", "run.sh", "test", *args], cwd=checkout, capture_output=True, text=True, timeout=60, env=env
    )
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
    ],
)
def test_paths_given_replace_the_whole_suite(checkout, args, expected):
    got = pytest_args(checkout, *args)
    assert got == [a.format(root=checkout) for a in expected]
    # the lint gate runs with the whole suite only
    assert (checkout / "lint-ran").exists() == (f"{checkout}/tests" in got)
