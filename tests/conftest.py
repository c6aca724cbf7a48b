import gc
import os
import sys

import pytest

# Tests run against the module built into python/tarnwick/ by `make`.
_PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
if _PACKAGE_ROOT not in sys.path:
    # Appended, so a PYTHONPATH that names another build tree comes first.
    sys.path.append(_PACKAGE_ROOT)


def open_descriptor_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def no_descriptor_leaks():
    """Fails a test module that leaves descriptors open."""
    gc.collect()
    before = open_descriptor_count()
    yield
    gc.collect()
    assert open_descriptor_count() == before
