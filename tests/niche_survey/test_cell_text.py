"""Cell text: line cleaning, line access, numbers and pattern groups."""

import html
import math
import random
import re

import pytest

from vendra.seller_sprite.api import niche_survey as ns


def reference_clean_lines(parts):
    text = html.unescape("".join(parts))
    lines = (re.sub(r"\s+", " ", line).strip() for line in text.splitlines())
    return [line for line in lines if line]


def reference_number(value):
    text = str(value or "").strip()
    if not text or text.upper() == "N/A":
        return None
    found = re.search(r"-?[\d,.]+", text)
    if not found:
        return None
    try:
        number = float(found.group(0).replace(",", ""))
    except ValueError:
        return None
    return int(number) if number.is_integer() else number


@pytest.mark.parametrize(
    "parts, lines",
    [
        ([" a\tb ", "\n", "", "c"], ["a b", "c"]),
        (["&amp;&lt;&gt;"], ["&<>"]),
        (["&amp;lt;"], ["&lt;"]),  # decoded once here; the tokenizer decoded text data already
        (["&am", "p;"], ["&"]),  # a reference split between pieces is joined first
        (["a\r\n\r\nb"], ["a", "b"]),
        (["x\u00a0\u3000y", "\n\u00a0\u3000\n"], ["x y"]),
        (["a\x1fb"], ["a b"]),
        (["&notit; &ampx &#128; &#0; &#xD800; &#65534;x &#99999999999;"], ["¬it; &x € \ufffd \ufffd x \ufffd"]),
        (["&#13;a", "&#12;b"], ["a", "b"]),
        ([], []),
    ],
)
def test_clean_lines(parts, lines):
    assert ns._clean_lines(parts) == lines


@pytest.mark.parametrize("boundary", ["\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"])
def test_every_line_boundary_splits(boundary):
    assert ns._clean_lines([f"a{boundary}b"]) == ["a", "b"]


@pytest.mark.parametrize("parts", [("a", 1), ["a", None], "ab", ("a",)])
def test_clean_lines_takes_a_list_of_text_only(parts):
    with pytest.raises(TypeError):
        ns._clean_lines(parts)


def test_clean_lines_matches_the_host_on_every_reference():
    numbers = [*range(0x3100), *range(0xD700, 0xE100), *range(0xFDC0, 0x10000), 0x10FFFF, 0x110000, 10**30]
    numbers += [plane * 0x10000 + low for plane in range(17) for low in (0xFFFD, 0xFFFE, 0xFFFF)]
    for form in ("&#%d;", "&#x%x;", "&#X%X", "&#%d"):
        parts = ["|".join(form % n for n in numbers)]
        assert ns._clean_lines(parts) == reference_clean_lines(parts)
    names = "|".join("&" + name + tail for name in html.entities.html5 for tail in ("", "x", ";x"))
    assert ns._clean_lines([names]) == reference_clean_lines([names])


def test_clean_lines_matches_the_host_on_random_text():
    rng = random.Random(1)
    alphabet = list("&#;xX09afAFampltgnotinsup ") + [
        "\t", "\n", "\f", "\r", "<", "\u00a0", "\u3000", "\u2028", "\x1f", "\x1c", "\x85", "中", "\U0001F600", "\ud800",
    ]
    for _ in range(5000):
        parts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(30))) for _ in range(rng.randrange(4))]
        assert ns._clean_lines(parts) == reference_clean_lines(parts), parts


CELL = {"lines": ["a", "b"], "links": []}


@pytest.mark.parametrize(
    "cell, index, line",
    [(CELL, 0, "a"), (CELL, 1, "b"), (CELL, 2, ""), (CELL, 10**30, ""), ({"lines": []}, 0, ""), ({"lines": None}, 0, ""), ({}, 0, "")],
)
def test_nth(cell, index, line):
    assert ns._nth(cell, index) == line


def test_first_and_join_lines():
    assert ns._first(CELL) == "a" and ns._first({}) == ""
    assert ns._join_lines(CELL) == "a\nb"
    assert ns._join_lines({"lines": None}) == "" and ns._join_lines({}) == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda: ns._first(["a"]),
        lambda: ns._nth(None, 0),
        lambda: ns._nth(CELL, "0"),
        lambda: ns._join_lines({"lines": ["a", 1]}),
        lambda: ns._match(b"x", "x"),
        lambda: ns._match("x", None),
    ],
)
def test_line_readers_take_records_and_texts_only(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "value, number",
    [
        ("12.5%", 12.5),
        ("1,234", 1234),
        ("1,234.00", 1234),
        ("12,5%", 125),
        ("0.50", 0.5),
        ("-3.5 万", -3.5),
        ("$ 19.99", 19.99),
        ("约 5-10", 5),
        ("- 5", 5),
        ("\u22125", 5),
        ("1e5", 1),
        ("3.0", 3),
        ("-0", 0),
        ("１２", 12),
        ("\u0661\u0662.5", 12.5),
        ("5.", 5),
        (".5", 0.5),
        ("-", None),
        ("...", None),
        (",", None),
        ("1.2.3", None),
        ("N/A", None),
        (" n/A ", None),
        ("", None),
        (None, None),
        (0, None),
        (False, None),
        ([], None),
        (12, 12),
        (2.5, 2.5),
        ("9" * 400, math.inf),
        ("-" + "9" * 400, -math.inf),
        ("0." + "0" * 400 + "1", 0),
        ("123456789012345678901234567890", 123456789012345677877719597056),
    ],
)
def test_number(value, number):
    result = ns._number(value)
    assert result == number and type(result) is type(number)


def test_number_matches_the_host_on_random_text():
    rng = random.Random(2)
    alphabet = list("-.,0123456789 %eE") + ["\u0661", "\uff12", "\u2212", "\u00a0", "N/A", "n/a", "x", "\U0001D7CE"]
    for _ in range(20000):
        value = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        result, expected = ns._number(value), reference_number(value)
        assert result == expected and type(result) is type(expected), value


@pytest.mark.parametrize(
    "text, pattern, group",
    [
        ("商品: 1,234", r"商品:\s*([\d,.]+)", "1,234"),
        ("品牌: 3", r"商品:\s*([\d,.]+)", ""),
        ("a", r"(b)?a", ""),
    ],
)
def test_match(text, pattern, group):
    assert ns._match(text, pattern) == group
