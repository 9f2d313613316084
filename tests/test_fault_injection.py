"""No C++ exception reaches std::terminate, even std::bad_alloc.

A test build of both modules (CMake option DURAVUZE_FAULT_INJECTION) makes
the modules' own `new` fail after a countdown.  Every allocation point of a
load and of a set of calls is made to fail in turn, in fresh interpreters:
the process must go on, the call must end in a result or a Python exception,
and the module must work afterwards.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# The fault-injection variant is compiled from the C++ sources: minutes of build.
pytestmark = pytest.mark.build


def without_preload():
    """The environment for programs other than the modules under test: a
    sanitizer run preloads its runtimes into every process it starts, and the
    fault-injection build is not instrumented."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


@pytest.fixture(scope="module")
def fault_build(tmp_path_factory):
    if shutil.which("c++") is None and shutil.which("g++") is None:
        pytest.skip("no C++ compiler to build the fault-injection variant")
    out = tmp_path_factory.mktemp("fault_build")
    proc = subprocess.run(
        ["bash", str(ROOT / "scripts" / "devbuild.sh"), str(out), "-DDURAVUZE_FAULT_INJECTION=ON"],
        capture_output=True,
        text=True,
        env={**without_preload(), "PYTHON": sys.executable},
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip().splitlines()[-1]


def run(pkg, code, env=None):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**without_preload(), "PYTHONPATH": pkg, "MPLBACKEND": "Agg", **(env or {})},
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("module", ["signalbook", "diagram"])
def test_every_allocation_of_a_load_can_fail(fault_build, module):
    count = run(
        fault_build,
        f"""
        import json, Duravuze.{module} as m
        print(json.dumps(1_000_000 - m._fail_new_after(-1)))
        """,
        {"DURAVUZE_FAIL_NEW_AFTER": "1000000"},
    )
    assert count >= 1
    for n in range(count):
        first, retry = run(
            fault_build,
            f"""
            import json
            try:
                import Duravuze.{module}
                first = "loaded"
            except Exception as exc:
                first = type(exc).__name__
            import Duravuze.{module} as m
            print(json.dumps([first, m._fail_new_after(-1)]))
            """,
            {"DURAVUZE_FAIL_NEW_AFTER": str(n)},
        )
        assert first == "MemoryError", n
        assert retry == -1  # the countdown fired, and the retry loaded the module


SWEEP = """
import json
import numpy as np
import pandas as pd
import Duravuze.signalbook as sb
import Duravuze.diagram as dg

def sweep(call):
    outcomes = []
    for n in range(100_000):
        sb._fail_new_after(n)
        dg._fail_new_after(n)
        try:
            call()
            outcomes.append("ok")
        except Exception as exc:
            outcomes.append(type(exc).__name__)
        if -1 not in (sb._fail_new_after(-1), dg._fail_new_after(-1)):
            return outcomes  # the last run reached no allocation that could fail
    raise AssertionError("endless")

frame = pd.DataFrame({"processed_data": np.arange(40.0)})
scenarios = {
    "binding error": lambda: sb.entry_exit_band(1),
    "failing body": lambda: sb.entry_exit_threshold(pd.DataFrame({"x": [1.0]}), 1, 1, "mr"),
    "float32 columns": lambda: sb.entry_exit_threshold(frame.astype("float32"), 2, 1.0, "mr_0"),
    "object path": lambda: sb.entry_exit_threshold(frame.astype(object), 2, 1.0, "mr_sma"),
    "nested function": lambda: dg.plot_custom_correlation("missing.csv", "prefix", len, 1),
    "report helper": lambda: dg.calculate_drawdown_and_recovery(pd.Series([0.0, 1.0, 0.5, 1.2])),
}
result = {name: sweep(call) for name, call in scenarios.items()}
result["after"] = sb.entry_exit_threshold(frame, 38, 1.0, "mr_0")[-2:]
print(json.dumps(result))
"""


def test_every_allocation_of_a_call_can_fail(fault_build):
    result = run(fault_build, SWEEP)
    assert result.pop("after") == [-1, -1]
    expected_last = {
        "binding error": "TypeError",
        "failing body": "KeyError",
        "float32 columns": "ok",
        "object path": "ok",
        "nested function": "ok",
        "report helper": "ok",
    }
    for name, outcomes in result.items():
        assert outcomes[-1] == expected_last[name], name
        # each failed allocation ends the call with MemoryError, or with the
        # call's own error when only its traceback entry could not be built
        assert set(outcomes[:-1]) <= {"MemoryError", expected_last[name]}, (name, outcomes)
    assert len(result["binding error"]) > 1 and len(result["failing body"]) > 1
