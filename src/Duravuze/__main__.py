"""``python -m Duravuze``: the ``duravuze`` command line."""

import sys

from Duravuze.research.cli import console

sys.exit(console())
