"""Host objects that read differently through their own methods than from
their storage, shared by the tests of several modules."""

from __future__ import annotations


class Answering(dict):
    """A record whose own get() answers; its storage holds only decoys."""

    def __init__(self, answers):
        super().__init__({key: "decoy" for key in answers})
        self.answers = answers

    def get(self, key, default=None):
        return self.answers.get(key, default)


class Interrupting(dict):
    def get(self, key, default=None):
        raise KeyboardInterrupt(f"get {key}")


class Reversed(list):
    """A list whose own iterator disagrees with its storage."""

    def __iter__(self):
        return iter(list.__getitem__(self, slice(None, None, -1)))


class Listing(dict):
    """A record whose own items() disagrees with its storage."""

    def __init__(self, storage, shown):
        super().__init__(storage)
        self.shown = shown

    def items(self):
        return list(self.shown.items())
