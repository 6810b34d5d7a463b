from ._cmp import Ranked


def newest(*versions: str) -> str:
    return max(Ranked(v) for v in versions).text
