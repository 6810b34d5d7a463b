import sys

from . import __version__, newest


def main() -> None:
    print(f"typical {__version__}: {newest(*sys.argv[1:])}")
