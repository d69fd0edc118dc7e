"""Measuring what repeated calls leave behind."""
import gc
import sys

import pytest


def kept_blocks(step, n=1_000):
    """Small objects still alive after n more calls of step (0 when nothing is kept)."""
    step()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(n):
        step()
    gc.collect()
    return sys.getallocatedblocks() - before


def failing(fn, error):
    """A step that calls fn and expects it to raise error."""
    def step():
        with pytest.raises(error):
            fn()
    return step
