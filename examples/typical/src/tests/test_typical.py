from typical import newest


def test_newest() -> None:
    assert newest("1.10", "1.9") == "1.10"
