"""numpy where this interpreter has it. Debian's numpy is built for its own
python3 only, so on another interpreter the package layer runs without it and
the cases that need it are skipped, saying so."""
import pytest

try:
    import numpy as np
except ImportError:
    np = None

MISSING = "numpy is not installed for this interpreter"
needs_numpy = pytest.mark.skipif(np is None, reason=MISSING)


def require_numpy():
    """numpy, for a fixture or helper that makes data with it; skips the test where it is missing."""
    if np is None:
        pytest.skip(MISSING)
    return np


def np_case(expr, *rest):
    """A parametrize case whose first value is the numpy expression ``expr``
    (over the name ``np``), named by it; skipped where numpy is missing."""
    value = None if np is None else eval(expr, {"np": np})
    return pytest.param(value, *rest, id=expr, marks=needs_numpy)
