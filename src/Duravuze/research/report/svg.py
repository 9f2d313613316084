"""Plots as inline SVG, drawn by hand: axes with round ticks (numbers or dates), lines, steps,
dots, marker lines and text, on panels stacked in one chart.

The report's figures are few and plain, so it draws them itself rather than
through a plotting library: the page stays one file, its text is the page's
own (sharp at any zoom, at least 12 px), and a figure costs milliseconds.
Coordinates are written with one decimal in the chart's own pixels.
"""

from __future__ import annotations

import html
import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from markupsafe import Markup

__all__ = ["COLOURS", "Chart", "Panel", "date_ticks", "number_ticks"]

COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf")
"""Colours of successive lines."""

FONT = 12
"""Size of the text in px (9 pt)."""

_MINUS = "\u2212"


def _esc(text: str) -> str:
    return html.escape(text, quote=True)


def _number(value: float, decimals: int) -> str:
    text = f"{value:,.{decimals}f}"
    return _MINUS + text[1:] if text.startswith("-") else text


def number_ticks(lo: float, hi: float, count: int = 6) -> list[tuple[float, str]]:
    """Round values between ``lo`` and ``hi``, about ``count`` of them, with their labels."""
    if not (math.isfinite(lo) and math.isfinite(hi)) or hi <= lo:
        return [(lo, _number(lo, 2))] if math.isfinite(lo) else []
    raw = (hi - lo) / max(count, 1)
    power = 10.0 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 2.5, 5, 10) if m * power >= raw)
    decimals = max(0, -math.floor(math.log10(step) + 1e-9)) + (1 if round(step / power, 6) == 2.5 else 0)
    first = math.ceil(lo / step - 1e-9)
    values = [(first + k) * step for k in range(int((hi - lo) / step + 1e-9) + 2)]
    values = [v for v in values if v <= hi + step * 1e-9]
    return [(0.0 if abs(v) < step * 1e-9 else v, _number(0.0 if abs(v) < step * 1e-9 else v, decimals)) for v in values]


_SECOND = 1_000_000_000
_FIXED = [
    (s * _SECOND, fmt)
    for s, fmt in (
        (60, "m"), (300, "m"), (900, "m"), (1800, "m"), (3600, "m"), (7200, "m"), (10800, "m"), (21600, "m"),
        (43200, "m"), (86400, "D"), (172800, "D"), (604800, "D"), (1209600, "D"),
    )
]  # fmt: skip
_WEEK = 604800 * _SECOND
_MONDAY = 4 * 86400 * _SECOND  # 1970-01-05, the first Monday after the epoch
_YEAR_0 = 1970 * 12  # months from the year 0 to 1970
_MONTHS = (1, 2, 3, 6)
_YEARS = (1, 2, 5, 10, 20, 50, 100)


def _date_label(stamps: np.ndarray, unit: str) -> list[str]:
    text = np.datetime_as_string(stamps, unit=unit)  # type: ignore[call-overload]  # unit is one of numpy's
    return [t.replace("T", " ") for t in text]


def date_ticks(lo: int, hi: int, count: int = 8) -> list[tuple[int, str]]:
    """Round times (ns since the epoch, UTC) between ``lo`` and ``hi``, at most about ``count``,
    labelled as finely as their spacing needs: years, months, days, or days and minutes."""
    span = hi - lo
    if span <= 0:
        return [(lo, _date_label(np.array([lo], dtype="datetime64[ns]"), "m")[0])]
    for step, unit in _FIXED:
        if span / step <= count:
            shift = _MONDAY if step % _WEEK == 0 else 0  # weeks start on Mondays
            first = -(-(lo - shift) // step) * step + shift
            stamps = np.arange(first, hi + 1, step, dtype=np.int64)
            return list(zip(stamps.tolist(), _date_label(stamps.view("datetime64[ns]"), unit)))
    start = int(np.datetime64(lo, "ns").astype("datetime64[M]").astype(np.int64))  # months since 1970-01
    start += int(np.datetime64(start, "M").astype("datetime64[ns]").astype(np.int64) < lo)  # the first whole month
    end = int(np.datetime64(hi, "ns").astype("datetime64[M]").astype(np.int64))
    for months, kind in [*((m, "M") for m in _MONTHS), *((12 * y, "Y") for y in _YEARS)]:
        if (end - start) / months + 1 <= count or months == 1200:
            first = -(-(start + _YEAR_0) // months) * months - _YEAR_0  # whole multiples of the step since year 0
            index = np.arange(first, end + 1, months, dtype=np.int64).view("datetime64[M]")
            stamps = index.astype("datetime64[ns]").view(np.int64)
            return list(zip(stamps.tolist(), _date_label(index.astype(f"datetime64[{kind}]"), kind)))
    return []  # pragma: no cover  (the last step above always answers)


def _path(xs: np.ndarray, ys: np.ndarray) -> str:
    """``M x y L x y ...`` through the finite points, a gap where one is not."""
    keep = np.isfinite(xs) & np.isfinite(ys)
    out = []
    start = True
    for x, y, ok in zip(np.round(xs, 1).tolist(), np.round(ys, 1).tolist(), keep.tolist()):
        if not ok:
            start = True
            continue
        out.append(f"{'M' if start else 'L'}{x:g} {y:g}")
        start = False
    return "".join(out)


@dataclass
class Panel:
    """One plot area of a chart: its place (px), ranges, ticks and what is drawn in it (whose
    ranges cover all that is drawn: nothing is clipped)."""

    left: float
    top: float
    width: float
    height: float
    x: tuple[float, float]
    y: tuple[float, float]
    x_ticks: Sequence[tuple[float, str]] = ()
    y_ticks: Sequence[tuple[float, str]] = ()
    x_label: str = ""
    y_label: str = ""
    title: str = ""
    x_tick_labels: bool = True
    parts: list[str] = field(default_factory=list)

    def sx(self, v: np.ndarray | float) -> np.ndarray:
        lo, hi = self.x
        return self.left + (np.asarray(v, dtype=np.float64) - lo) * (self.width / (hi - lo if hi > lo else 1.0))

    def sy(self, v: np.ndarray | float) -> np.ndarray:
        lo, hi = self.y
        return (
            self.top
            + self.height
            - (np.asarray(v, dtype=np.float64) - lo) * (self.height / (hi - lo if hi > lo else 1.0))
        )

    def line(self, xs: np.ndarray, ys: np.ndarray, colour: str, width: float = 1.3, dash: str = "") -> None:
        style = f' stroke-dasharray="{dash}"' if dash else ""
        self.parts.append(
            f'<path d="{_path(self.sx(xs), self.sy(ys))}" fill="none" stroke="{colour}" stroke-width="{width}"'
            f' stroke-linejoin="round"{style}/>'
        )

    def steps(self, edges: np.ndarray, heights: np.ndarray, colour: str) -> None:
        """A histogram: ``heights`` between successive ``edges``, filled to 0."""
        xs = np.repeat(edges, 2)
        ys = np.concatenate([[0.0], np.repeat(heights, 2), [0.0]])
        self.parts.append(f'<path d="{_path(self.sx(xs), self.sy(ys))}Z" fill="{colour}" stroke="none"/>')

    def dots(self, xs: np.ndarray, ys: np.ndarray, colour: str, size: float = 3.0, opacity: float = 0.5) -> None:
        px, py = np.round(self.sx(xs), 1).tolist(), np.round(self.sy(ys), 1).tolist()
        d = "".join(f"M{x:g} {y:g}h0" for x, y in zip(px, py))
        self.parts.append(
            f'<path d="{d}" stroke="{colour}" stroke-width="{size}" stroke-linecap="round" opacity="{opacity}"/>'
        )

    def vline(self, x: float, colour: str = "#444", dash: str = "2 3", label: str = "") -> None:
        at = float(self.sx(x))
        self.parts.append(
            f'<line x1="{at:.1f}" x2="{at:.1f}" y1="{self.top:.1f}" y2="{self.top + self.height:.1f}" '
            f'stroke="{colour}" stroke-width="1.2" stroke-dasharray="{dash}"/>'
        )
        if label:  # beside the line, on the side with room
            near_end = at > self.left + 0.8 * self.width
            x, anchor = (at - 4, "end") if near_end else (at + 4, "start")
            self.parts.append(
                f'<text x="{x:.1f}" y="{self.top + FONT + 2:.1f}" text-anchor="{anchor}">{_esc(label)}</text>'
            )

    def hline(self, y: float, colour: str = "#57606a") -> None:
        at = float(self.sy(y))
        self.parts.append(
            f'<line x1="{self.left:.1f}" x2="{self.left + self.width:.1f}" y1="{at:.1f}" y2="{at:.1f}" '
            f'stroke="{colour}" stroke-width="0.9"/>'
        )

    def render(self) -> str:
        out = []
        right, bottom = self.left + self.width, self.top + self.height
        for v, text in self.y_ticks:
            y = float(self.sy(v))
            out.append(f'<line x1="{self.left:.1f}" x2="{right:.1f}" y1="{y:.1f}" y2="{y:.1f}" class="grid"/>')
            out.append(f'<text x="{self.left - 6:.1f}" y="{y + 4:.1f}" text-anchor="end">{_esc(text)}</text>')
        for v, text in self.x_ticks:
            x = float(self.sx(v))
            out.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{self.top:.1f}" y2="{bottom:.1f}" class="grid"/>')
            if self.x_tick_labels:
                out.append(f'<text x="{x:.1f}" y="{bottom + FONT + 4:.1f}" text-anchor="middle">{_esc(text)}</text>')
        out.extend(self.parts)
        out.append(f'<path d="M{self.left:.1f} {self.top:.1f}V{bottom:.1f}H{right:.1f}" class="axis"/>')
        if self.y_label:
            mid = self.top + self.height / 2
            out.append(
                f'<text transform="translate({self.left - 62:.1f} {mid:.1f}) rotate(-90)" text-anchor="middle">'
                f"{_esc(self.y_label)}</text>"
            )
        if self.x_label:
            out.append(
                f'<text x="{self.left + self.width / 2:.1f}" y="{bottom + 2 * FONT + 12:.1f}" text-anchor="middle">'
                f"{_esc(self.x_label)}</text>"
            )
        if self.title:
            out.append(
                f'<text x="{self.left + self.width / 2:.1f}" y="{self.top - 10:.1f}" text-anchor="middle" '
                f'class="title">{_esc(self.title)}</text>'
            )
        return "".join(out)


@dataclass
class Chart:
    """An SVG image of ``width`` x ``height`` px holding panels, described by ``label`` for screen
    readers, with a legend of (name, colour, dashed) under it as the page's own text."""

    width: int
    height: int
    label: str
    panels: list[Panel] = field(default_factory=list)
    legend: list[tuple[str, str, bool]] = field(default_factory=list)

    def render(self) -> Markup:
        """The chart's markup: the SVG element and the legend under it."""
        body = "".join(p.render() for p in self.panels)
        svg = (
            f'<svg class="chart" role="img" aria-label="{_esc(self.label)}" viewBox="0 0 {self.width} {self.height}" '
            f'width="{self.width}" height="{self.height}" font-size="{FONT}"><title>{_esc(self.label)}</title>'
            f"{body}</svg>"
        )
        if not self.legend:
            return Markup(svg)
        items = "".join(
            f'<li><span class="key" style="border-top:3px {"dashed" if dashed else "solid"} {colour}"></span>'
            f"{_esc(name)}</li>"
            for name, colour, dashed in self.legend
        )
        return Markup(f'{svg}<ul class="legend">{items}</ul>')


def padded(lo: float, hi: float, share: float = 0.05) -> tuple[float, float]:
    """``lo`` to ``hi`` widened by ``share`` of the span on each side (1 either side of a point)."""
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return (0.0, 1.0)
    if hi <= lo:
        return (lo - 1.0, hi + 1.0)
    pad = (hi - lo) * share
    return (lo - pad, hi + pad)
