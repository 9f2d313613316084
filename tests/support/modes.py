"""The rule names, taken from the package: one list for every test and script."""

from Duravuze import _engine, research

#: The threshold rules of ``signalbook.entry_exit_threshold``, in dispatch order.
THRESHOLD_MODES: tuple[str, ...] = research.THRESHOLD_MODES
#: The band rules of ``signalbook.entry_exit_band``, in dispatch order.
BAND_MODES: tuple[str, ...] = research.BAND_MODES
#: Every name either function accepts, each once.
SIGNAL_MODES: tuple[str, ...] = tuple(dict.fromkeys(THRESHOLD_MODES + BAND_MODES))
#: The ``Duravuze.formula`` function behind each average.
AVERAGE_FUNCTION = {name: function for name, (function, _column) in _engine.AVERAGES.items()}


def rule_call(columns, table, mode, threshold, window):
    """The leading arguments of ``_engine.positions`` and ``run_figures`` for a rule (one run of
    ``scan_figures``): its table and mode, the columns it reads out of ``columns`` (``data``,
    ``avg``, ``upper``, ``lower``; ``None`` for those it does not read), threshold and window."""
    reads_avg = table == "macd" or _engine.mode_average(table, mode) is not None
    band = table == "band"
    return (
        table,
        mode,
        columns["data"],
        columns["avg"] if reads_avg else None,
        columns["upper"] if band else None,
        columns["lower"] if band else None,
        threshold,
        window,
    )
