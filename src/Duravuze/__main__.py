"""``python -m Duravuze``: the ``duravuze`` command line."""

import sys

from Duravuze.research.cli import main

sys.exit(main())
