"""Duravuze: position rules and portfolio diagrams for trading-strategy research.

The package holds two native modules, imported on demand:

* ``Duravuze.signalbook``: position series from indicator columns under named rules;
* ``Duravuze.diagram``: strategy result files, portfolio figures and diagrams;

and ``Duravuze.formula``, the vectorised moving averages the signal rules use.
"""

__all__ = ["signalbook", "diagram", "formula"]
__version__ = "0.1.0"
