"""Greets people by name."""

__version__ = "0.3.1"
__author__ = "Ada Example"

from greeter.sub.words import greeting


def greet(name: str) -> str:
    return f"{greeting()}, {name}!"
