"""The developer tooling agrees with itself: the pre-commit hooks run the lint
gate's tool versions from their own environments, and the dev extra is the
test extra plus developer-only tools."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
HOOKS = (ROOT / ".pre-commit-config.yaml").read_text()

# The hook repository of each pinned tool of the test extra.
HOOK_REPOS = {
    "ruff": "https://github.com/astral-sh/ruff-pre-commit",
    "clang-format": "https://github.com/pre-commit/mirrors-clang-format",
    "mypy": "https://github.com/pre-commit/mirrors-mypy",
}


def hook_revs():
    """{repository: rev} of .pre-commit-config.yaml."""
    return dict(re.findall(r"^\s*- repo: (\S+)\n\s+rev: (\S+)$", HOOKS, re.MULTILINE))


def pins(extra):
    """{name: version} of the extra's requirements pinned with ==."""
    return dict(re.findall(r"^([\w.-]+)==([\w.]+)$", "\n".join(PROJECT["optional-dependencies"][extra]), re.MULTILINE))


@pytest.mark.parametrize("tool", HOOK_REPOS)
def test_hook_revs_are_the_pinned_versions(tool):
    assert hook_revs()[HOOK_REPOS[tool]] == f"v{pins('test')[tool]}"


def test_hooks_need_no_checkout_environment():
    """Every hook comes from a published repository, none from this checkout's .venv."""
    assert "repo: local" not in HOOKS and ".venv" not in HOOKS
    assert len(hook_revs()) == HOOKS.count("- repo:")


def test_dev_extra_is_the_test_extra_and_more():
    dev = PROJECT["optional-dependencies"]["dev"]
    assert "Duravuze[test]" in dev
    # nothing of the test extra again, where its versions could drift apart
    names = {re.match(r"[\w.-]+", r).group().lower() for r in PROJECT["optional-dependencies"]["test"]}
    assert not names & {re.match(r"[\w.-]+", r).group().lower() for r in dev if r != "Duravuze[test]"}
