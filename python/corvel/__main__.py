"""``python -m corvel LIBRARY``: a model library's summary (see _summary)."""

import sys

from corvel._summary import main

sys.exit(main())
