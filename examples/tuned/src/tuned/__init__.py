"""Checks its callers' arguments with assert statements."""

__version__ = "0.2.0"
__author__ = "Tess Tuned"


def positive(x: int) -> int:
    """Returns x, which must be greater than zero."""
    assert x > 0, "x must be positive"
    return x
