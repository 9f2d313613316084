"""The duravuze command run as a user runs it: a subprocess of this interpreter, headless."""

import os
import subprocess
import sys

ENV = dict(os.environ, MPLBACKEND="Agg")


def duravuze(*args, **kwargs):
    """``python -m Duravuze ARGS`` with text output captured; keyword arguments go to subprocess.run."""
    return subprocess.run(
        [sys.executable, "-m", "Duravuze", *map(str, args)],
        capture_output=True,
        text=True,
        env=kwargs.pop("env", ENV),
        timeout=600,
        **kwargs,
    )
