class Ranked:
    def __init__(self, text):
        self.text = text
        self.key = tuple(int(part) for part in text.split("."))

    def __lt__(self, other):
        return self.key < other.key

    def __repr__(self):
        return f"Ranked({self.text!r})"
