__version__ = "not the version"


def hello() -> str:
    return "configured"
