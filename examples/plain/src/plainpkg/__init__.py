"""A package that ships as Python source."""

__version__ = "1.4.0"
__author__ = "Pat Plain"
__desc__ = "Shipped as source, never compiled"


def answer() -> int:
    return 42
