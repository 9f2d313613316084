"""The two test doubles: a spy that forwards to a module, and a fake formula."""

from __future__ import annotations

import contextlib

import pandas as pd

from Duravuze import formula, signalbook


class Spy:
    """Forwards to `target` (a module such as ``pyplot`` or ``seaborn``) and
    records every call made through it as ``(name, args, kwargs)``.

    ``on_call(name)``, when given, runs before each forwarded call, so a test
    can note the state of the world at, say, each ``show``.
    """

    def __init__(self, target, on_call=None):
        self._target = target
        self._on_call = on_call
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(self._target, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self._on_call is not None:
                self._on_call(name)
            return attr(*args, **kwargs)

        return call

    @property
    def names(self):
        """The names of the functions called, in call order."""
        return [name for name, _, _ in self.calls]

    def named(self, name):
        """``(args, kwargs)`` of each call of `name`."""
        return [(a, k) for n, a, k in self.calls if n == name]


class FakeFormula:
    """Stands in for ``Duravuze.formula`` (``monkeypatch.setattr(signalbook,
    "formula", FakeFormula(...))``) and records each average call as
    ``(name, args, kwargs)``.

    An average returns, in this order of preference: raises `error` when given;
    ``result(*args)`` when `result` is callable; `result` itself when given;
    otherwise the real average of ``Duravuze.formula``.
    """

    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error
        self.calls = []

    @classmethod
    def constant(cls, values):
        """A formula whose every average is `values` as a Series on the input's index."""
        return cls(lambda series, window: pd.Series(values, index=series.index))

    def __getattr__(self, name):
        if not name.startswith("rolling_"):
            raise AttributeError(name)

        def average(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self.error is not None:
                raise self.error
            if callable(self.result):
                return self.result(*args, **kwargs)
            if self.result is not None:
                return self.result
            return getattr(formula, name)(*args, **kwargs)

        return average


@contextlib.contextmanager
def formula_replaced(stand_in):
    """Runs the block with `stand_in` as signalbook's ``formula`` global."""
    saved = signalbook.formula
    signalbook.formula = stand_in
    try:
        yield stand_in
    finally:
        signalbook.formula = saved
