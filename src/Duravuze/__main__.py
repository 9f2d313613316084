"""``python -m Duravuze``: the ``duravuze`` command line."""

import sys

from Duravuze.cli import main

sys.exit(main())
