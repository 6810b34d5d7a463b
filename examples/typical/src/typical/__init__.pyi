# Written by hand, beside the package's __init__.py.
from ._cmp import Ranked as Ranked
from ._impl import newest as newest

__version__: str
__author__: str
__all__ = ["Ranked", "newest"]
