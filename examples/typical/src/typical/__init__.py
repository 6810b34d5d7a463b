"""Ranks version strings."""

from ._cmp import Ranked
from ._impl import newest

__version__ = "1.2.3"
__author__ = "Tia Typical"
__all__ = ["Ranked", "newest"]
