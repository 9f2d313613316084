"""One self-contained HTML report of a scan or of strategy result files.

Figures are embedded as base64 PNG; the page has no script and loads nothing
from the network.  The heatmap, correlation and bell-curve figures are drawn
by ``Duravuze.diagram`` on a headless canvas; time-axis figures are drawn here
on parsed time stamps.
"""

from __future__ import annotations

import base64
import contextlib
import html
import io
import math
import os
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from Duravuze import _engine
from Duravuze import research as _r

__all__ = ["report", "report_from_files"]


@dataclass
class _Curve:
    name: str
    times: pd.DatetimeIndex
    pnl: np.ndarray
    cumu: np.ndarray


@contextlib.contextmanager
def _headless() -> Iterator[Any]:
    """Agg canvas while the report draws; the caller's backend afterwards."""
    import matplotlib
    import matplotlib.pyplot as plt

    previous = matplotlib.get_backend()
    switch = previous.lower() != "agg"
    if switch:
        plt.switch_backend("Agg")
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*non-interactive.*")
            warnings.filterwarnings("ignore", message=".*inplace keyword.*")
            warnings.filterwarnings("ignore", category=RuntimeWarning)
            yield plt
    finally:
        plt.close("all")
        if switch:
            with contextlib.suppress(Exception):
                plt.switch_backend(previous)


def _png(fig: Any, dpi: int) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    return base64.b64encode(buf.getvalue()).decode("ascii")


def _img(data: str, alt: str, css: str = "") -> str:
    cls = f' class="{css}"' if css else ""
    return f'<img{cls} alt="{html.escape(alt)}" src="data:image/png;base64,{data}">'


def _capture(plt: Any, call: Callable[[], Any], dpi: int) -> list[str]:
    """Run a diagram call and return every figure it left open, as PNG base64."""
    plt.close("all")
    call()
    images = [_png(plt.figure(num), dpi) for num in plt.get_fignums()]
    plt.close("all")
    return images


def _fmt(value: Any, kind: str = "f2") -> str:
    if value is None:
        return "&ndash;"
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "&ndash;"
        if math.isinf(value):
            return "&infin;" if value > 0 else "&minus;&infin;"
        if kind == "pct":
            return f"{value * 100:.1f}%"
        if kind == "f3":
            return f"{value:.3f}"
        if kind == "g":
            return f"{value:g}"
        return f"{value:.2f}"
    return html.escape(str(value))


_CSS = """
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:24px auto;max-width:1280px;color:#1d2430;padding:0 16px}
h1{font-size:1.6em;margin-bottom:4px}h2{font-size:1.25em;margin-top:32px;border-bottom:1px solid #d0d7de;padding-bottom:4px}
p.note{color:#57606a;font-size:.9em;margin-top:2px}
table{border-collapse:collapse;font-size:.84em;margin:8px 0}
th,td{border:1px solid #d0d7de;padding:3px 5px;text-align:right;white-space:nowrap}
th{background:#f3f5f7}td.l,th.l{text-align:left}
tr.oosneg td.oos{background:#ffe3e3}
th.is{background:#e8f1fb}th.oos{background:#fdf1e4}
dl.summary{display:grid;grid-template-columns:max-content auto;gap:2px 16px;font-size:.92em}
dl.summary dt{color:#57606a}dl.summary dd{margin:0}
img{max-width:100%;height:auto;border:1px solid #eaeef2;margin:6px 0}img.half{max-width:560px}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(420px,1fr));gap:12px}
.wide{overflow-x:auto}.grid figure{margin:0}figcaption{font-size:.88em;color:#57606a}
"""


def _summary(rows: list[tuple[str, str]]) -> str:
    items = "".join(f"<dt>{html.escape(k)}</dt><dd>{v}</dd>" for k, v in rows)
    return f'<dl class="summary" id="summary">{items}</dl>'


_TABLE_COLS: list[tuple[str, str, str, str]] = [
    # column, header, format, group
    ("sharpe", "Sharpe", "f2", "is"),
    ("annual_return", "AR", "pct", "is"),
    ("max_drawdown", "MDD", "pct", "is"),
    ("calmar", "CR", "f2", "is"),
    ("sortino", "Sortino", "f2", "is"),
    ("trades", "Trades", "d", "is"),
    ("hit_rate", "Hit rate", "pct", "is"),
    ("profit_factor", "PF", "f2", "is"),
    ("oos_sharpe", "Sharpe", "f2", "oos"),
    ("oos_annual_return", "AR", "pct", "oos"),
    ("oos_max_drawdown", "MDD", "pct", "oos"),
    ("oos_trades", "Trades", "d", "oos"),
]


def _ranked_table(table: pd.DataFrame, limit: int) -> str:
    shown = table.head(limit)
    n_is = sum(1 for c in _TABLE_COLS if c[3] == "is")
    n_oos = len(_TABLE_COLS) - n_is
    head1 = (
        '<tr><th class="l" colspan="6">Run</th>'
        f'<th class="is" colspan="{n_is}">In sample</th><th class="oos" colspan="{n_oos}">Out of sample</th></tr>'
    )
    head2 = "<tr>" + "".join(
        f'<th class="l">{h}</th>' for h in ("Rank", "Name", "Family", "Mode", "Window", "Threshold")
    )
    head2 += "".join(f'<th class="{g}">{h}</th>' for _, h, _, g in _TABLE_COLS) + "</tr>"
    body = []
    for record in shown.to_dict("records"):
        r: dict[str, Any] = {str(k): v for k, v in record.items()}
        oos = r.get("oos_sharpe", math.nan)
        cls = ' class="oosneg"' if isinstance(oos, float) and oos < 0 else ""
        window = f"{r['window']}" + (f"/{int(r['slow_window'])}" if r["family"] == "macd" else "")
        cells = [
            f'<td class="l">{r["rank"]}</td>',
            f'<td class="l run">{html.escape(str(r["name"]))}</td>',
            f'<td class="l">{html.escape(str(r["family"]))}</td>',
            f'<td class="l">{html.escape(str(r["mode"]))}</td>',
            f'<td class="l">{window}</td>',
            f'<td class="l">{_fmt(r["threshold"], "g")}</td>',
        ]
        for col, _, kind, group in _TABLE_COLS:
            value = r.get(col, math.nan)
            if kind == "d" and isinstance(value, (int, float, np.integer, np.floating)) and not pd.isna(value):
                text = f"{int(value)}"
            else:
                text = _fmt(value, kind)
            cells.append(f'<td class="{group}">{text}</td>')
        body.append(f'<tr{cls} data-run="{html.escape(str(r["name"]))}">' + "".join(cells) + "</tr>")
    return f'<div class="wide"><table id="ranked"><thead>{head1}{head2}</thead><tbody>{"".join(body)}</tbody></table></div>'


def _equity_figure(plt: Any, curves: Sequence[_Curve], split_time: pd.Timestamp | None, dpi: int) -> str:
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(13, 7), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    for c in curves:
        t = c.times.tz_convert(None).to_numpy()  # datetime64: a date axis, no text labels
        ax1.plot(t, c.cumu, label=c.name, linewidth=1.1)
        ax2.plot(t, c.cumu - np.maximum.accumulate(c.cumu), linewidth=1.0)
    if split_time is not None:
        for ax in (ax1, ax2):
            ax.axvline(split_time.tz_convert(None).to_datetime64(), color="#444", linestyle=":", linewidth=1)
        ax1.text(
            split_time.tz_convert(None).to_datetime64(),
            ax1.get_ylim()[1],
            " out of sample \u2192",
            va="top",
            fontsize=9,
        )
    ax1.set_ylabel("Cumulative PnL")
    ax1.set_title("Equity of the top runs (PnL as a fraction of the position value)")
    ax1.legend(loc="upper left", fontsize=8)
    ax1.grid(True, alpha=0.3)
    ax2.set_ylabel("Drawdown")
    ax2.grid(True, alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    return _png(fig, dpi)


def _monthly_table(curve: _Curve) -> str:
    index = pd.DatetimeIndex(curve.times.tz_convert(None))
    s = pd.Series(curve.pnl, index=index)
    monthly = s.groupby([index.year, index.month]).sum()
    years = sorted({y for y, _ in monthly.index})
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    scale = float(np.nanmax(np.abs(monthly.to_numpy()))) if len(monthly) else 1.0
    scale = scale or 1.0
    rows = []
    for y in years:
        cells = [f'<td class="l">{y}</td>']
        total = 0.0
        for m in range(1, 13):
            if (y, m) in monthly.index:
                v = float(monthly.loc[(y, m)])
                total += v
                a = min(1.0, abs(v) / scale) * 0.75
                color = f"rgba(26,127,55,{a:.2f})" if v >= 0 else f"rgba(207,34,46,{a:.2f})"
                cells.append(f'<td style="background:{color}">{v * 100:.1f}%</td>')
            else:
                cells.append("<td></td>")
        cells.append(f"<td><b>{total * 100:.1f}%</b></td>")
        rows.append("<tr>" + "".join(cells) + "</tr>")
    head = '<tr><th class="l">Year</th>' + "".join(f"<th>{m}</th>" for m in months) + "<th>Year</th></tr>"
    return f'<table id="monthly"><thead>{head}</thead><tbody>{"".join(rows)}</tbody></table>'


def _drawdown_table(curve: _Curve, count: int = 5) -> str:
    cumu = curve.cumu
    peak = np.maximum.accumulate(cumu)
    dd = cumu - peak
    episodes: list[tuple[float, int, int, int | None]] = []
    k, n = 0, len(cumu)
    while k < n:
        if dd[k] < 0:
            start = k - 1 if k > 0 else 0
            j = k
            while j < n and dd[j] < 0:
                j += 1
            trough = k + int(np.argmin(dd[k:j]))
            episodes.append((float(dd[trough]), start, trough, j if j < n else None))
            k = j
        else:
            k += 1
    episodes.sort(key=lambda e: e[0])
    t = curve.times
    rows = []
    for depth, start, trough, end in episodes[:count]:
        length = (t[end] - t[start]).total_seconds() / 86400 if end is not None else None
        rows.append(
            f"<tr><td>{depth * 100:.1f}%</td><td class='l'>{t[start]:%Y-%m-%d %H:%M}</td>"
            f"<td class='l'>{t[trough]:%Y-%m-%d %H:%M}</td>"
            f"<td class='l'>{'not recovered' if end is None else f'{t[end]:%Y-%m-%d %H:%M}'}</td>"
            f"<td>{'&ndash;' if length is None else f'{length:.1f}'}</td></tr>"
        )
    head = "<tr><th>Depth</th><th class='l'>Peak</th><th class='l'>Trough</th><th class='l'>Recovered</th><th>Days</th></tr>"
    return f'<table id="drawdowns"><thead>{head}</thead><tbody>{"".join(rows)}</tbody></table>'


def _page(title: str, sections: list[tuple[str, str, str]]) -> str:
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{html.escape(title)}</title><style>{_CSS}</style></head><body>",
        f"<h1>{html.escape(title)}</h1>",
    ]
    for anchor, heading, body in sections:
        parts.append(f'<section id="{anchor}"><h2>{html.escape(heading)}</h2>{body}</section>')
    parts.append("</body></html>")
    return "\n".join(parts)


def _write(path: Path, text: str) -> Path:
    tmp = path.with_name(path.name + ".part")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)
    return path


def _common_sections(
    plt: Any,
    curves: list[_Curve],
    split_time: pd.Timestamp | None,
    indicator_values: np.ndarray | None,
    indicator_label: str,
    dpi: int,
) -> list[tuple[str, str, str]]:
    from Duravuze import diagram

    sections: list[tuple[str, str, str]] = []
    if curves:
        note = (
            '<p class="note">The dotted line marks the start of the out-of-sample part.</p>'
            if split_time is not None
            else ""
        )
        sections.append(
            (
                "equity",
                "Equity and drawdown of the top runs",
                _img(_equity_figure(plt, curves, split_time, dpi), "Equity and drawdown of the top runs") + note,
            )
        )
        best = curves[0]
        sections.append(
            (
                "monthly",
                f"Monthly returns: {best.name}",
                '<p class="note">Sum of the bar PnL per calendar month (UTC), whole series.</p>' + _monthly_table(best),
            )
        )
        sections.append(("drawdowns", f"Deepest drawdowns: {best.name}", _drawdown_table(best)))
    if len(curves) >= 2:
        frames = [pd.DataFrame({"datetime": c.times.tz_convert(None).to_numpy(), c.name: c.pnl}) for c in curves]
        images = _capture(plt, lambda: diagram.plot_correlation_helper(frames, "PnL correlation of the top runs"), dpi)
        sections.append(
            (
                "correlation",
                "Correlation of the top runs' PnL",
                "".join(_img(i, "PnL correlation matrix", "half") for i in images),
            )
        )
    if indicator_values is not None and np.isfinite(indicator_values).sum() >= 2:
        ind = pd.DataFrame({"data": indicator_values})
        images = _capture(plt, lambda: diagram.plot_bell_curve(ind), dpi)
        sections.append(
            (
                "bell",
                "Distribution of the indicator",
                f'<p class="note">{html.escape(indicator_label)}</p>'
                + "".join(_img(i, "Bell curve of the indicator") for i in images),
            )
        )
    return sections


def _heatmap_call(diagram: Any, frame: pd.DataFrame) -> Callable[[], Any]:
    return lambda: diagram.plot_heatmap(frame)


def report(
    table: pd.DataFrame,
    bars: pd.DataFrame,
    path: str | os.PathLike[str],
    top: int = 5,
    heatmaps: int = 8,
    rows: int = 40,
    title: str | None = None,
    dpi: int = 72,
) -> Path:
    """Write the HTML report of a :func:`~Duravuze.research.scan` to ``path``.

    ``table`` is the scan's result and ``bars`` the bars it ran on.  The page
    holds the data summary, the ranked table (first ``rows`` runs, in and out
    of sample), Sharpe heatmaps by window x threshold for the ``heatmaps``
    threshold modes with the best in-sample run (``diagram.plot_heatmap``),
    the equity and drawdown of the ``top`` runs on a time axis, the monthly
    returns and drawdown table of the best run, the correlation of the top
    runs' PnL (``diagram.plot_correlation_helper``) and the bell curve of the
    best run's indicator (``diagram.plot_bell_curve``).  Returns the path.
    """
    out = Path(path)
    attrs = table.attrs
    times = _r._bar_times(bars)
    periods = float(attrs.get("periods_per_year") or _r.bars_per_year(times))
    split_at = int(attrs.get("split_at", len(bars)))
    leverage = float(attrs.get("leverage", 1.0))
    band_width = float(attrs.get("band_width", 1.5))
    column = attrs.get("column")
    chg = np.asarray(bars["price_chg"], dtype=np.float64)
    close = np.asarray(bars["close"], dtype=np.float64)
    span_days = (times[-1] - times[0]).total_seconds() / 86400
    summary = [
        ("Source", html.escape(str(bars.attrs.get("source", attrs.get("source", "bars"))))),
        ("Span", f"{times[0]:%Y-%m-%d %H:%M} to {times[-1]:%Y-%m-%d %H:%M} UTC ({span_days:,.0f} days)"),
        ("Bars", f"{len(bars):,}"),
        (
            "Bars per year",
            f"{periods:,.6g}" + (" (given)" if attrs.get("periods_given") else " (inferred from the time stamps)"),
        ),
        ("In sample", f"{split_at:,} bars, to {times[split_at - 1]:%Y-%m-%d %H:%M}"),
        (
            "Out of sample",
            f"{len(bars) - split_at:,} bars from {times[split_at]:%Y-%m-%d %H:%M}"
            if split_at < len(bars)
            else "none (split 1.0)",
        ),
        ("Close", f"first {close[0]:,.6g}, last {close[-1]:,.6g}, min {close.min():,.6g}, max {close.max():,.6g}"),
        ("Runs", f"{len(table):,} ({', '.join(f'{k} {v}' for k, v in table['family'].value_counts().items())})"),
        ("Costs", f"leverage {leverage:g}, fee 0.06% per unit of position change"),
    ]
    with _headless() as plt:
        from Duravuze import diagram

        sections: list[tuple[str, str, str]] = [("data", "Data", _summary(summary))]
        sections.append(
            (
                "ranking",
                "Ranked runs",
                f'<p class="note">Ranked by in-sample Sharpe ratio; the first {min(rows, len(table))} of {len(table)} runs. '
                "Rows whose out-of-sample Sharpe ratio is negative are shaded: the in-sample rank did not carry over.</p>"
                + _ranked_table(table, rows),
            )
        )
        thr = table[table["family"] == "threshold"]
        figs = []
        if len(thr):
            best_modes = list(dict.fromkeys(thr["mode"]))[:heatmaps]
            for mode in best_modes:
                sub = thr[thr["mode"] == mode]
                if sub["window"].nunique() < 1 or sub["threshold"].nunique() < 1:
                    continue
                rdf = pd.DataFrame(
                    {
                        "param1": sub["window"].to_numpy(),
                        "param2": sub["threshold"].to_numpy(),
                        "SR": sub["sharpe"].to_numpy(),
                    }
                )
                images = _capture(plt, _heatmap_call(diagram, rdf), dpi)
                oos = sub["oos_sharpe"].max()
                cap = f"{html.escape(mode)}: in-sample Sharpe by window (rows) and threshold (columns); best out-of-sample Sharpe {_fmt(float(oos))}"
                figs += [
                    f"<figure>{_img(i, f'Sharpe heatmap of {mode}')}<figcaption>{cap}</figcaption></figure>"
                    for i in images
                ]
            sections.append(
                (
                    "heatmaps",
                    "Sharpe heatmaps (in sample)",
                    f'<p class="note">The {len(best_modes)} threshold modes with the best in-sample runs; cells at or below 1 are white.</p>'
                    f'<div class="grid">{"".join(figs)}</div>',
                )
            )
        curves = []
        best_indicator = None
        for row in table.head(top).itertuples(index=False):
            run = _r.run_of(row)
            pos = _r.run_positions(bars, run, band_width, column)
            pnl, cumu = _engine.backtest(pos, chg, leverage)
            curves.append(_Curve(run.name, times, pnl, cumu))
            if best_indicator is None and run.family != "macd":
                best_indicator = (_r.indicator(bars, run.window, column), run.window)
        label = (
            f"Indicator of the best run: z-score of the log close over {best_indicator[1]} bars"
            if best_indicator is not None and column is None
            else f"Indicator column {column!r}"
            if best_indicator is not None
            else ""
        )
        if best_indicator is None:
            best_indicator = (_r.indicator(bars, 72, column), 72)
            label = "Indicator: z-score of the log close over 72 bars"
        sections += _common_sections(
            plt, curves, times[split_at] if split_at < len(bars) else None, best_indicator[0], label, dpi
        )
    return _write(out, _page(title or "Duravuze scan report", sections))


def report_from_files(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    leverage: float = 1.0,
    periods_per_year: float | None = None,
    split: float = 1.0,
    title: str | None = None,
    dpi: int = 72,
) -> Path:
    """Write the HTML report of existing strategy result files.

    Each file is one run (named after the file); the figures are those of
    :func:`~Duravuze.research.stats` over the whole file (with ``split`` < 1,
    the last part is out of sample).  The indicator of the bell curve is the
    z-score of the log close of the first file over 72 bars.
    """
    files = [Path(p) for p in paths]
    loaded = [_r.read_result_file(p) for p in files]
    rows = []
    curves = []
    first_times = loaded[0]["datetime"]
    periods = (
        float(periods_per_year) if periods_per_year is not None else _r.bars_per_year(pd.DatetimeIndex(first_times))
    )
    for path, frame in zip(files, loaded):
        times = pd.DatetimeIndex(frame["datetime"])
        n = len(frame)
        split_at = n if split >= 1.0 else int(n * split)
        pos = frame["pos"].to_numpy(dtype=np.float64)
        chg = frame["price_chg"].to_numpy(dtype=np.float64)
        row: dict[str, Any] = {
            "family": "file",
            "mode": path.name,
            "window": "",
            "slow_window": np.nan,
            "threshold": np.nan,
        }
        row.update(_r._figures(_engine.figures(pos, chg, leverage, 0, split_at), periods, times[:split_at]))
        if split_at < n:
            row.update(
                {
                    f"oos_{k}": v
                    for k, v in _r._figures(
                        _engine.figures(pos, chg, leverage, split_at, n), periods, times[split_at:]
                    ).items()
                }
            )
        else:
            row.update({f"oos_{k}": np.nan for k in _r.FIGURES})
        row["name"] = path.stem
        rows.append(row)
        pnl, cumu = _engine.backtest(pos, chg, leverage)
        curves.append((row["sharpe"], _Curve(path.stem, times, pnl, cumu)))
    table = pd.DataFrame(rows).sort_values("sharpe", ascending=False, kind="mergesort").reset_index(drop=True)
    table.insert(0, "rank", np.arange(1, len(table) + 1))
    ordered = [c for _, c in sorted(curves, key=lambda sc: -sc[0] if not math.isnan(sc[0]) else math.inf)]
    t0 = pd.DatetimeIndex(first_times)
    span_days = (t0[-1] - t0[0]).total_seconds() / 86400
    summary = [
        ("Files", "<br>".join(html.escape(str(p)) for p in files)),
        ("Span", f"{t0[0]:%Y-%m-%d %H:%M} to {t0[-1]:%Y-%m-%d %H:%M} UTC ({span_days:,.0f} days, first file)"),
        ("Bars", f"{len(loaded[0]):,} (first file)"),
        (
            "Bars per year",
            f"{periods:,.6g}" + (" (given)" if periods_per_year is not None else " (inferred from the time stamps)"),
        ),
        ("Costs", f"leverage {leverage:g}, fee 0.06% per unit of position change"),
    ]
    first = loaded[0]
    ind = _r.indicator(first, 72)
    with _headless() as plt:
        sections: list[tuple[str, str, str]] = [("data", "Data", _summary(summary))]
        sections.append(
            ("ranking", "Ranked runs", '<p class="note">Ranked by Sharpe ratio.</p>' + _ranked_table(table, len(table)))
        )
        split_time = None
        if split < 1.0:
            split_time = t0[int(len(t0) * split)]
        sections += _common_sections(
            plt, ordered[:8], split_time, ind, "Indicator: z-score of the log close over 72 bars (first file)", dpi
        )
    return _write(Path(out), _page(title or "Duravuze result-file report", sections))
