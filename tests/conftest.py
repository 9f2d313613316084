import os

# Headless: figures are drawn on the Agg canvas and plt.show() returns at once.
os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib

matplotlib.use("Agg", force=True)

import matplotlib.pyplot as plt
import pytest

from support import SignalPath


@pytest.fixture(autouse=True)
def _close_figures():
    """Each test starts and ends without open figures."""
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture(params=["native", "object"])
def signal_path(request):
    """Runs a signal test on float64 columns (the native loop) and on the same
    values in object columns (the object loop): one expectation, both paths."""
    return SignalPath(request.param)
