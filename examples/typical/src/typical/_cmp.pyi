# Written by hand: stubgen cannot see the types of the untyped module.
from typing import Self

VersionKey = tuple[int, ...]

class Ranked:
    text: str
    key: VersionKey
    def __init__(self, text: str) -> None: ...
    def __lt__(self, other: Self) -> bool: ...
