import os
import sys

# Tests run against the module built into python/tarnwick/ by `make`.
_PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
if _PACKAGE_ROOT not in sys.path:
    # Appended, so a PYTHONPATH that names another build tree comes first.
    sys.path.append(_PACKAGE_ROOT)
