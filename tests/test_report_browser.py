"""The scan report as a person sees it: rendered by headless Chromium (Debian's chromium and
chromium-driver, driven through selenium), offline, with every figure decoded."""

import os
import shutil
from pathlib import Path

import pytest

from Duravuze import research

IN_CI = os.environ.get("CI", "").lower() == "true"
DRIVER = "/usr/bin/chromedriver"


def _browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as exc:
        if IN_CI:
            raise
        pytest.skip(f"selenium is not installed ({exc})")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None or not os.path.exists(DRIVER):
        if IN_CI:
            pytest.fail("CI=true but Chromium is missing: run scripts/ensure_chromium.sh")
        pytest.skip(
            "Chromium is not installed (apt-get install chromium chromium-driver, or run scripts/ensure_chromium.sh)"
        )
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1300,1000",
    ):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # A sanitizer run preloads its runtimes into every process; not into the browser.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return webdriver.Chrome(service=Service(DRIVER, env=env), options=options)


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    folder = tmp_path_factory.mktemp("browser")
    bars = research.sample_bars(days=120)
    result = research.scan(
        bars, ["mr_0", "mr", "band:mr_sma", "macd"], [24, 48, 96], [1.0, 1.5, 2.0], split=0.7, n_jobs=1
    )
    path = research.report(result, bars, folder / "report.html", top=4)
    driver = _browser()
    try:
        driver.get(path.resolve().as_uri())
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1300, min(int(height) + 100, 16000))
        shot = folder / "report.png"
        driver.save_screenshot(str(shot))
        if IN_CI or os.environ.get("DURAVUZE_SCREENSHOT_DIR"):
            keep = Path(os.environ.get("DURAVUZE_SCREENSHOT_DIR", Path(__file__).resolve().parents[1] / "out"))
            keep.mkdir(parents=True, exist_ok=True)
            shutil.copy(shot, keep / "report_screenshot.png")
        page = {
            "ready": driver.execute_script("return document.readyState"),
            "title": driver.title,
            "logs": driver.get_log("browser"),
            "resources": driver.execute_script(
                "return performance.getEntriesByType('resource').map(e => [e.name, e.responseStatus || 0])"
            ),
            "images": driver.execute_script(
                "return Array.from(document.images).map(i => [i.alt, i.complete, i.naturalWidth, i.naturalHeight])"
            ),
            "runs": driver.execute_script(
                "return Array.from(document.querySelectorAll('#ranked tbody tr')).map(r => r.dataset.run)"
            ),
            "cells": driver.execute_script(
                "return Array.from(document.querySelectorAll('#ranked tbody tr')).map("
                "r => Array.from(r.cells).map(c => c.innerText))"
            ),
            "visible": driver.execute_script("return document.body.innerText"),
        }
    finally:
        driver.quit()
    return result.table, shot, page


def test_page_loads_without_errors(rendered):
    _, shot, page = rendered
    assert page["ready"] == "complete"
    assert page["title"] == "Duravuze scan report"
    assert [e for e in page["logs"] if e["level"] in ("SEVERE", "WARNING")] == []
    # nothing was fetched: every figure is inline
    assert page["resources"] == []
    assert shot.stat().st_size > 50_000 and shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_every_image_decodes(rendered):
    _, _, page = rendered
    images = page["images"]
    assert len(images) == 5  # two heatmaps, equity, correlation, bell curve
    for alt, complete, width, height in images:
        assert complete and width > 0 and height > 0, alt


def test_table_shows_the_ranked_runs(rendered):
    table, _, page = rendered
    assert page["runs"] == list(table["name"].head(40))
    first = page["cells"][0]
    assert first[0] == "1" and first[1] == table["name"].iloc[0]
    assert first[6] == f"{table['sharpe'].iloc[0]:.2f}"
    for heading in (
        "Data",
        "Ranked runs",
        "Sharpe heatmaps (in sample)",
        "Equity and drawdown of the top runs",
        "Correlation of the top runs' PnL",
        "Distribution of the indicator",
    ):
        assert heading in page["visible"]
    assert "8,760" in page["visible"]  # bars per year in the summary
