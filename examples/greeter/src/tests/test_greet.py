from greeter import greet


def test_greet() -> None:
    assert greet("Bo") == "Hello, Bo!"
