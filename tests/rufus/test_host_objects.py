"""What overridden steps and stored records hand back, read as Python reads it.

A subclass of the reader may hand back words and pairs of any kind, and a
stored header record may be a subclass with its own items(). None of these
could crash the process (each was read through checked calls), so they run
here, each beside the same reading written in Python: `len(tokens)` and
`tokens[i]`, `key, value = pair`, `for key, value in headers.items()`.
"""

from __future__ import annotations

import pytest

from vendra.amazon_rufus.services.copy_reader import RufusCopyReader
from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider

WORDS = ["curl", "https://www.amazon.com/rufus/cl/streaming", "-H", "accept: */*",
         "-b", "session-id=1", "--data-raw", '{"q": 1}']


def outcome(call):
    try:
        return ("ok", call())
    except BaseException as error:  # an interrupt included
        return ("raise", type(error).__name__, str(error))


def parsed(**steps):
    """parse() of a reader whose steps are overridden by `steps`."""
    reader = type("Reader", (RufusCopyReader,), {k: staticmethod(v) for k, v in steps.items()})()
    result = reader.parse("curl x")
    return result.url, dict(result.headers), result.cookies, result.payload_template


def unpacked(pair):
    first, second = pair
    return first, second


class Shown(list):
    """Holds nothing itself; shows the words it was given."""

    def __init__(self, shown):
        self.shown = shown

    def __len__(self):
        return len(self.shown)

    def __getitem__(self, index):
        return self.shown[index]


class Interrupts(list):
    def __len__(self):
        raise KeyboardInterrupt


READER_CASES = {
    "words given by their own __len__ and __getitem__": (
        lambda: parsed(_split_tokens=lambda text: Shown(WORDS)),
        lambda: parsed(_split_tokens=lambda text: list(WORDS)),
    ),
    "words given as a tuple": (
        lambda: parsed(_split_tokens=lambda text: tuple(WORDS)),
        lambda: parsed(_split_tokens=lambda text: list(WORDS)),
    ),
    "words without a length": (
        lambda: parsed(_split_tokens=lambda text: iter(WORDS)),
        lambda: len(iter(WORDS)),
    ),
    "an interrupt from the words' length": (
        lambda: parsed(_split_tokens=lambda text: Interrupts(WORDS)),
        lambda: len(Interrupts()),
    ),
    "a header given as three items": (
        lambda: parsed(_split_tokens=lambda text: WORDS, _parse_header=lambda raw: ("a", "b", "c")),
        lambda: unpacked(("a", "b", "c")),
    ),
    "a header given as a list of two": (
        lambda: parsed(_split_tokens=lambda text: WORDS, _parse_header=lambda raw: ["x-a", "b"]),
        lambda: parsed(_split_tokens=lambda text: WORDS, _parse_header=lambda raw: ("x-a", "b")),
    ),
    "a data value given as one item": (
        lambda: parsed(_split_tokens=lambda text: WORDS, _consume_data_value=lambda t, i: ("{}",)),
        lambda: unpacked(("{}",)),
    ),
}


@pytest.mark.parametrize("case", list(READER_CASES))
def test_reader_reads_what_its_steps_hand_back_as_python_does(case):
    native, python = READER_CASES[case]
    assert outcome(native) == outcome(python)


class Headers(dict):
    """A stored header record given by its own items()."""

    def items(self):
        return [("accept", 1), (2, "two")]


class Grows:
    """A header value whose text form adds a header to its record."""

    def __init__(self, record):
        self.record = record

    def __str__(self):
        self.record[f"x-{len(self.record)}"] = "v"
        return "x"


def growing():
    record = {}
    record["accept"] = Grows(record)
    return record


def normalized_headers(headers):
    provider = RufusRelayPassProvider(browser_state_store=object())
    record = {"url": "u", "headers": headers, "cookies": "c", "payload_template": {}}
    return provider._normalize_curl_data(record)["headers"]


def python_headers(headers):
    return {str(key): str(value) for key, value in headers.items()}


@pytest.mark.parametrize("make", [lambda: Headers(hidden="h"), growing], ids=["own items()", "grows"])
def test_header_records_are_read_as_python_reads_them(make):
    assert outcome(lambda: normalized_headers(make())) == outcome(lambda: python_headers(make()))
