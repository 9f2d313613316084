"""The scan report as a person sees it: rendered by headless Chromium (Debian's chromium and
chromium-driver, driven through selenium), offline, every chart and coloured grid read as shown."""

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


# What a person sees at 1,400 px, measured in the page: elements wider than the page, text cut off
# inside its box (scroll width beyond client width where overflow hides it), images and their alt text.
_LAYOUT = """
const page = document.documentElement.clientWidth;
const wide = [], clipped = [];
for (const el of document.body.querySelectorAll("*")) {
  const box = el.getBoundingClientRect();
  if (box.width === 0) continue;
  const scroller = el.closest(".wide");
  if (!scroller && box.right > page + 1) wide.push(el.tagName + "#" + el.id + "." + el.className);
  const style = getComputedStyle(el);
  if (el.scrollWidth > el.clientWidth + 1 && ["hidden", "clip"].includes(style.overflowX) && el.clientWidth > 0)
    clipped.push(el.tagName + ": " + el.textContent.slice(0, 40));
}
const scrollers = Array.from(document.querySelectorAll(".wide")).map(w => [w.scrollWidth, w.clientWidth]);
return {page: page, scroll: document.documentElement.scrollWidth, wide: wide, clipped: clipped, scrollers: scrollers};
"""

# The charts (inline SVG): what they are called, their size on the page, the smallest text in them and
# any text that falls outside the chart's box.
_CHARTS = """
return Array.from(document.querySelectorAll("svg")).map(svg => {
  const box = svg.getBoundingClientRect(), texts = Array.from(svg.querySelectorAll("text"));
  const outside = texts.filter(t => { const r = t.getBoundingClientRect();
    return r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1; });
  return {role: svg.getAttribute("role"), label: svg.getAttribute("aria-label"),
          title: (svg.querySelector("title") || {}).textContent, width: box.width, height: box.height,
          drawn: svg.querySelectorAll("path").length, texts: texts.length,
          smallest: Math.min(...texts.map(t => parseFloat(getComputedStyle(t).fontSize))),
          outside: outside.map(t => t.textContent)};
});
"""

# The coloured grids (heatmaps, correlation) as a person reads them: title, axis names, and per cell its
# text, background and text colour as rendered.
_GRIDS = """
const rgb = c => c.match(/[0-9.]+/g).slice(0, 3).map(Number);
return Array.from(document.querySelectorAll("table.heat")).map(t => ({
  section: t.closest("section").id, label: t.getAttribute("aria-label"),
  title: t.caption ? t.caption.innerText : "",
  head: Array.from(t.tHead.querySelectorAll("th")).map(h => h.innerText),
  rows: Array.from(t.tBodies[0].rows).map(r => r.cells[0].innerText),
  cells: Array.from(t.querySelectorAll("tbody td")).map(c => { const s = getComputedStyle(c);
    return [c.innerText, rgb(s.backgroundColor), rgb(s.color), parseFloat(s.fontSize)]; }),
}));
"""


def _luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def _contrast(a, b):
    hi, lo = sorted((_luminance(a), _luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def _keep_folder():
    """Where screenshots are kept (CI, or DURAVUZE_SCREENSHOT_DIR), else None."""
    if not (IN_CI or os.environ.get("DURAVUZE_SCREENSHOT_DIR")):
        return None
    keep = Path(os.environ.get("DURAVUZE_SCREENSHOT_DIR", Path(__file__).resolve().parents[1] / "out" / "screens"))
    keep.mkdir(parents=True, exist_ok=True)
    return keep


def _show(driver, path, folder, keep, prefix=""):
    """Open ``path`` in a 1,400 px wide viewport as tall as the page; a screenshot of the page (and,
    kept, of each section); returns it and the sections' ids."""
    driver.set_window_size(1400, 1000)
    driver.get(path.resolve().as_uri())
    width = driver.execute_script("return window.innerWidth")
    driver.set_window_size(1400 + (1400 - width), 1000)  # a 1,400 px wide viewport
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1400 + (1400 - width), min(int(height) + 100, 16000))
    shot = folder / f"{prefix}report.png"
    driver.save_screenshot(str(shot))
    sections = driver.execute_script("return Array.from(document.querySelectorAll('section')).map(s => s.id)")
    if keep is not None:
        shutil.copy(shot, keep / f"{prefix}report.png")
        for section in sections:
            element = driver.find_element("id", section)
            element.screenshot(str(keep / f"{prefix}section_{section}.png"))
    return shot, sections


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    folder = tmp_path_factory.mktemp("browser")
    bars = research.load_bars(research.sample_bars(days=120)[["datetime", "close"]])
    result = research.scan(
        bars, ["all"], [24, 48, 96], [1.0, 1.5, 2.0], split=0.7, n_jobs=1
    )  # every mode: the longest names in the table
    path = research.report(result, bars, folder / "report.html", top=4)
    keep = _keep_folder()
    driver = _browser()
    try:
        shot, sections = _show(driver, path, folder, keep)
        page = {
            "ready": driver.execute_script("return document.readyState"),
            "title": driver.title,
            "logs": driver.get_log("browser"),
            "resources": driver.execute_script(
                "return performance.getEntriesByType('resource').map(e => [e.name, e.responseStatus || 0])"
            ),
            "images": driver.execute_script("return document.images.length"),
            "charts": driver.execute_script(_CHARTS),
            "grids": driver.execute_script(_GRIDS),
            "runs": driver.execute_script(
                "return Array.from(document.querySelectorAll('#ranked tbody tr')).map(r => r.dataset.run)"
            ),
            "cells": driver.execute_script(
                "return Array.from(document.querySelectorAll('#ranked tbody tr')).map("
                "r => Array.from(r.cells).map(c => c.innerText))"
            ),
            "visible": driver.execute_script("return document.body.innerText"),
            "layout": driver.execute_script(_LAYOUT),
            "sections": sections,
        }
        headers = driver.find_elements("css selector", "#ranked thead tr:nth-child(2) th")
        oos_sharpe = [h.text for h in headers].index("Sharpe", 6)
        headers[oos_sharpe].click()
        page["sorted"] = driver.execute_script(
            f"return Array.from(document.querySelectorAll('#ranked tbody tr')).map(r => r.cells[{oos_sharpe}].innerText)"
        )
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


def test_every_chart_says_what_it_shows_in_readable_text(rendered):
    _, _, page = rendered
    assert page["images"] == 0  # charts are inline SVG, grids are tables
    charts = page["charts"]
    assert [c["label"] for c in charts] == [
        "Cumulative PnL and drawdown in % of notional of the top runs and buy-and-hold",
        "Histogram of the logits of the in-sample winners' out-of-sample ranks",
        "Scatter of in-sample against out-of-sample Sharpe ratio of the selected runs",
        "Histogram of the indicator with the fitted normal curve",
    ]
    for chart in charts:
        assert chart["role"] == "img" and chart["title"] == chart["label"]
        assert 0 < chart["width"] <= page["layout"]["page"] and chart["height"] > 100, chart
        assert chart["drawn"] >= 2 and chart["texts"] >= 6, chart  # lines or bars, ticks and labels
        assert chart["smallest"] >= 12, chart  # 9 pt
        assert chart["outside"] == [], chart  # no label cut off at the chart's edge


def test_heatmaps_and_correlation_read_as_coloured_grids(rendered):
    table, _, page = rendered
    heat = [g for g in page["grids"] if g["section"] == "heatmaps"]
    thr = table[(table["family"] == "threshold") & table["threshold"].notna()]
    modes = list(dict.fromkeys(thr["mode"]))[:8]
    assert [g["title"] for g in heat] == modes  # titled by mode, in rank order
    assert [g["label"] for g in heat] == [f"Sharpe ratio heatmap of {m}" for m in modes]
    for grid, mode in zip(heat, modes):
        assert grid["head"] == ["window (bars)", "threshold", "1", "1.5", "2"]
        assert grid["rows"] == ["24", "48", "96"]
        sub = thr[thr["mode"] == mode].set_index(["window", "threshold"])["sharpe"]
        shown = [float(text) for text, *_ in grid["cells"]]
        assert shown == [round(sub[(w, t)], 2) for w in (24, 48, 96) for t in (1.0, 1.5, 2.0)]
    cells = [c for g in heat for c in g["cells"]]
    reach = max(abs(float(text)) for text, *_ in cells)
    for text, (r, g, b), colour, size in cells:
        value = float(text)
        assert text == f"{value:.2f}" and size >= 12  # one number format, 9 pt
        if value <= -0.1 * reach:
            assert r > max(g, b) and min(g, b) < 245, (text, r, g, b)  # losses reddish
        elif value >= 0.1 * reach:
            assert g > max(r, b) and min(r, b) < 245, (text, r, g, b)  # gains greenish
        else:
            assert min(r, g, b) > 225, (text, r, g, b)  # near 0: near white
        assert _contrast((r, g, b), colour) >= 4.5, (text, colour)  # the number stays readable
    (corr,) = [g for g in page["grids"] if g["section"] == "correlation"]
    names = list(table["name"].head(4))
    assert corr["head"] == ["run", *names] and corr["rows"] == names  # labels in full
    for k, (text, (r, g, b), colour, size) in enumerate(corr["cells"]):
        value = float(text)
        if k % 5 == 0:
            assert text == "1.00"  # the diagonal
        if value >= 0.1:
            assert r > max(g, b), (text, r, g, b)  # positive reddish
        elif value <= -0.1:
            assert b > max(r, g), (text, r, g, b)  # negative bluish
        assert size >= 12 and _contrast((r, g, b), colour) >= 4.5


def test_nothing_overflows_or_is_cut_off_at_1400_px(rendered):
    _, _, page = rendered
    layout = page["layout"]
    assert 1380 <= layout["page"] <= 1400 and layout["scroll"] <= layout["page"]  # 1,400 px less a scroll bar
    assert layout["wide"] == [] and layout["clipped"] == []
    # the ranked table of every mode fits: no horizontal scrolling needed to see out of sample
    assert all(scroll <= client for scroll, client in layout["scrollers"]), layout["scrollers"]


def test_table_shows_the_ranked_runs_and_sorts(rendered):
    table, _, page = rendered
    assert page["runs"] == list(table["name"].head(40))
    first = page["cells"][0]
    assert first[0] == "1" and first[1] == table["name"].iloc[0]
    assert first[5] == f"{table['sharpe'].iloc[0]:.2f}"
    shown = [float(v) for v in page["sorted"] if v != "\u2013"]
    assert shown == sorted(shown, reverse=True) and len(shown) == 40
    for heading in (
        "Data",
        "Settings",
        "Ranked runs",
        "Sharpe heatmaps (in sample)",
        "Equity and drawdown of the top runs",
        "Correlation of the top runs' PnL",
        "Distribution of the indicator",
        "Glossary",
        "Is the best run real?",
        "Against buy-and-hold",
    ):
        assert heading in page["visible"]
    assert "8,760 (inferred from the time stamps)" in page["visible"]
    assert "best out-of-sample" not in page["visible"]  # captions never quote the selection's own test
    assert page["sections"] == [
        "data", "settings", "ranking", "heatmaps", "equity", "monthly", "drawdowns", "trades", "real", "correlation",
        "bell", "glossary",
    ]  # fmt: skip


# Past the section's cap of 60 instruments, one with a name too long for its column.
LONG_NAME = "SYM02-PERPETUAL-USD"


@pytest.fixture(scope="module")
def rendered_universe(tmp_path_factory):
    from Duravuze.research.report.universe import universe_report
    from Duravuze.research.universe import sample_universe

    folder = tmp_path_factory.mktemp("browser_universe")
    frames = {LONG_NAME if name == "SYM02" else name: bars for name, bars in sample_universe(64, days=60).items()}
    result = research.scan(frames, ["all"], [24, 48], [1.0, 2.0], n_jobs=1, progress=False)
    path = universe_report(result, research.load_bars(frames["SYM01"]), folder / "report.html", top=3)
    driver = _browser()
    try:
        _, sections = _show(driver, path, folder, _keep_folder(), prefix="universe_")
        page = {
            "logs": driver.get_log("browser"),
            "images": driver.execute_script("return document.querySelectorAll('#universe img').length"),
            "charts": driver.execute_script(_CHARTS.replace('"svg"', '"#universe svg"')),
            "grids": [g for g in driver.execute_script(_GRIDS) if g["section"] == "universe"],
            "column_titles": driver.execute_script(
                "return Array.from(document.querySelectorAll('#universe table.heat th[title]')).map(h => h.title)"
            ),
            "best": driver.execute_script(
                "return Array.from(document.querySelectorAll('#universe-best tbody tr')).map("
                "r => Array.from(r.cells).map(c => c.innerText))"
            ),
            "visible": driver.find_element("id", "universe").text,
            "layout": driver.execute_script(_LAYOUT),
            "sections": sections,
        }
    finally:
        driver.quit()
    return result, page


def test_universe_section_as_a_person_sees_it(rendered_universe):
    result, page = rendered_universe
    assert [e for e in page["logs"] if e["level"] in ("SEVERE", "WARNING")] == []
    assert page["sections"][0] == "universe" and "glossary" in page["sections"]
    layout = page["layout"]
    assert layout["scroll"] <= layout["page"] and layout["wide"] == [] and layout["clipped"] == []
    assert all(scroll <= client for scroll, client in layout["scrollers"]), layout["scrollers"]
    assert page["images"] == 0  # the portfolio is an inline SVG chart, the heatmap coloured tables
    best = result.best_runs()
    assert [row[:2] for row in page["best"]] == best[["symbol", "name"]].values.tolist()
    assert [row[2] for row in page["best"]] == [f"{v:.2f}" for v in best["sharpe"]]
    assert "Universe: 64 instruments" in page["visible"]
    assert f"Equal-weight portfolio of {result.best().name}" in page["visible"]


def test_universe_portfolio_chart_names_the_run_and_the_instruments(rendered_universe):
    result, page = rendered_universe
    (chart,) = page["charts"]
    across = f"{result.best().name} across 64 instruments"
    assert (
        chart["label"]
        == chart["title"]
        == (
            f"Cumulative PnL and drawdown in % of notional of the equal-weight portfolio of {across} "
            "and equal-weight buy-and-hold"
        )
    )
    assert 0 < chart["width"] <= page["layout"]["page"] and chart["smallest"] >= 12, chart
    assert chart["outside"] == [], chart  # the long title fits
    assert f"Equal-weight portfolio of {across} and equal-weight buy-and-hold" in page["visible"]


def test_universe_heatmap_reads_as_coloured_grids_of_runs_by_instrument(rendered_universe):
    result, page = rendered_universe
    grids = page["grids"]
    runs = list(result.table["name"].head(15))
    symbols = result.symbols[:60]  # the section's cap
    assert len(symbols) == 60 and LONG_NAME in symbols
    # 60 instruments in three grids of 20, each titled with its share, rows and columns named
    parts = [(1, 20), (21, 40), (41, 60)]
    assert [g["title"] for g in grids] == [
        f"Out-of-sample Sharpe ratio by run and instrument (instruments {a}\u2013{b} of 60)" for a, b in parts
    ]
    assert page["column_titles"] == symbols  # every name in full where a person hovers it
    shown = [h for g in grids for h in g["head"] if h not in ("run", "instrument")]
    assert shown == [s if s != LONG_NAME else "SYM02-PER\u2026" for s in symbols]  # cut short with a mark
    oos = {s: result.results[s].table.set_index("name")["oos_sharpe"] for s in symbols}
    for grid, (a, b) in zip(grids, parts):
        assert grid["head"][:2] == ["run", "instrument"]
        assert grid["rows"] == runs  # run names whole, in rank order
        expected = [oos[s][run] for run in runs for s in symbols[a - 1 : b]]
        texts = [text for text, *_ in grid["cells"]]
        assert texts == ["\u2013" if v != v else f"{v:.2f}" for v in expected]
    cells = [c for g in grids for c in g["cells"] if c[0] != "\u2013"]
    reach = max(abs(float(text)) for text, *_ in cells)
    signs = set()
    for text, (r, g, b), colour, size in cells:
        value = float(text)
        assert size >= 12  # 9 pt
        if value <= -0.1 * reach:
            assert r > max(g, b) and min(g, b) < 245, (text, r, g, b)  # losses reddish
            signs.add(-1)
        elif value >= 0.1 * reach:
            assert g > max(r, b) and min(r, b) < 245, (text, r, g, b)  # gains greenish
            signs.add(1)
        else:
            assert min(r, g, b) > 225, (text, r, g, b)  # near 0: near white
        assert _contrast((r, g, b), colour) >= 4.5, (text, colour)  # the number stays readable
    assert signs == {-1, 1}  # the sample has both
