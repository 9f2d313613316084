"""The report page: the template (``report.html.j2``) and style sheet (``report.css``) beside this file,
rendered with Jinja2 and written in one replace."""

from __future__ import annotations

import os
from functools import cache
from pathlib import Path
from typing import Any

import jinja2
from markupsafe import Markup

__all__ = ["render", "write_page"]

_HERE = Path(__file__).parent


@cache
def _environment() -> jinja2.Environment:
    return jinja2.Environment(
        loader=jinja2.FileSystemLoader(_HERE),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        keep_trailing_newline=True,
    )


def render(**context: Any) -> str:
    """The page for ``context`` (the template's names; see ``report.html.j2``)."""
    css = (_HERE / "report.css").read_text(encoding="utf-8")
    return _environment().get_template("report.html.j2").render(css=Markup(css), **context)


def write_page(path: str | os.PathLike[str], text: str) -> Path:
    """Write ``text`` to ``path`` through a ``.part`` file beside it, replaced into place."""
    out = Path(path)
    tmp = out.with_name(out.name + ".part")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, out)
    return out
