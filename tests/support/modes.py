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
