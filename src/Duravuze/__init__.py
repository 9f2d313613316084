"""Duravuze: position rules and portfolio diagrams for trading-strategy research.

The package holds two native modules, imported on demand:

* ``Duravuze.signalbook``: position series from indicator columns under named rules;
* ``Duravuze.diagram``: strategy result files, portfolio figures and diagrams;

and ``Duravuze.formula``, the vectorised moving averages the signal rules use.

``Duravuze.research`` is the research workflow on top of them: load and check
bars, build each rule family's columns, backtest natively (``Duravuze._engine``),
scan a grid of rules in parallel and write one offline HTML report; the
``duravuze`` command line (``Duravuze.cli``) runs it.
"""

__all__ = ["signalbook", "diagram", "formula", "research"]
__version__ = "0.1.0"
