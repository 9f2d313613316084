"""examples/evaluate.py end to end (slow), the type stubs, and the lint gate's type check of examples/."""

import ast
import importlib
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "evaluate.py"
STUBS = ROOT / "src" / "Duravuze"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def example_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("evaluate") / "out"
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.run(
        [sys.executable, str(EXAMPLE), "--out", str(out)],
        cwd=str(out.parent),
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    return proc, out


@pytest.mark.slow
def test_example_exits_cleanly(example_run):
    proc, _ = example_run
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "Traceback" not in proc.stderr
    assert "identical: True" in proc.stdout
    assert "Error processing file" not in proc.stdout
    assert "'SR':" in proc.stdout  # the portfolio summary of plot_combined_equity


@pytest.mark.slow
def test_example_writes_strategy_result_files(example_run):
    _, out = example_run
    files = sorted((out / "results").glob("*.csv"))
    assert len(files) == 3
    for path in files:
        frame = pd.read_csv(path)
        assert list(frame.columns) == ["start_time", "pos", "price_chg", "datetime", "close"]
        assert len(frame) >= 2 * 365 * 24
        assert frame["start_time"].diff().dropna().eq(3_600_000).all()
        assert frame["pos"].isin([-1.0, 0.0, 1.0]).all()


@pytest.mark.slow
def test_example_writes_correlation_reports(example_run):
    _, out = example_run
    reports = sorted((out / "correlation").glob("*.csv"))
    names = {p.name for p in reports}
    assert {f"fwd_return_24h_{m}_no_lag.csv" for m in ("pearson", "spearman", "kendall")} <= names
    assert "fwd_return_24h_kendall_lag_3.csv" in names


@pytest.mark.slow
def test_example_saves_every_figure_as_png(example_run):
    _, out = example_run
    pngs = sorted((out / "figures").glob("*.png"))
    # 2 combined equity + heatmap + 2 single diagram + 2 correlation + bell
    # curve + data spread + 3 x (1 + 3 lags) custom correlation
    assert len(pngs) == 21
    stems = {p.stem.split("_", 1)[1].rstrip("_0123456789") for p in pngs}
    assert stems == {
        "combined_equity",
        "heatmap",
        "single_diagram",
        "correlation",
        "bell_curve",
        "data_spread",
        "custom_correlation",
    }
    for path in pngs:
        assert path.read_bytes()[:8] == PNG_MAGIC


def _stub_functions(module_name):
    tree = ast.parse((STUBS / f"{module_name}.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("module_name", ["signalbook", "diagram"])
def test_stubs_match_the_functions(module_name):
    module = importlib.import_module(f"Duravuze.{module_name}")
    stubs = _stub_functions(module_name)
    public = {
        name
        for name, value in vars(module).items()
        if callable(value) and not name.startswith("_") and getattr(value, "__module__", None) == module.__name__
    }
    assert set(stubs) == public
    for name, node in stubs.items():
        code = getattr(module, name).__code__
        assert [a.arg for a in node.args.args] == list(code.co_varnames[: code.co_argcount]), name
        defaults = tuple(ast.literal_eval(d) for d in node.args.defaults)
        assert defaults == (getattr(module, name).__defaults__ or ()), name


def test_formula_is_typed_in_its_source():
    """Duravuze.formula is Python: its annotations are the types, no stub beside it."""
    assert not (STUBS / "formula.pyi").exists()
    module = importlib.import_module("Duravuze.formula")
    for name in module.__all__:
        function = getattr(module, name)
        code = function.__code__
        annotations = function.__annotations__
        assert set(annotations) == {*code.co_varnames[: code.co_argcount], "return"}, name
        assert (annotations["window"], annotations["return"]) == ("int", "pd.Series[float]"), name


def test_stub_default_max_lag():
    node = _stub_functions("diagram")["plot_custom_correlation"]
    assert node.args.args[-1].arg == "max_lag"
    assert ast.literal_eval(node.args.defaults[-1]) == 24


def test_lint_gate_type_checks_examples():
    """mypy runs once, in scripts/lint.sh, over the files pyproject's [tool.mypy] names."""
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["mypy"]
    assert config["strict"] is True
    assert {"src/Duravuze", "examples"} <= set(config["files"])
    lint = (ROOT / "scripts" / "lint.sh").read_text()
    # mypy without paths of its own checks the configured files
    assert re.search(r"-m mypy --strict$", lint, re.MULTILINE), lint
