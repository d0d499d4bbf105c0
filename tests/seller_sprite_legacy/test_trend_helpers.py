"""Trend step helpers: tab selection, keyword reading, slugs, JSON capture by domain."""

import asyncio
import random

import pytest

from ss_fakes.run_doubles import Page, Response
from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper

ALL_TABS = [
    ("search", "搜索趋势"),
    ("google", "Google Trends"),
    ("aba", "ABA集中度"),
    ("ppc", "PPC竞价"),
    ("market", "市场分析"),
]


@pytest.fixture
def scraper():
    return SellerSpriteScraper.__new__(SellerSpriteScraper)


@pytest.mark.parametrize(
    "text, keys",
    [
        ("all", [k for k, _ in ALL_TABS]),
        ("", [k for k, _ in ALL_TABS]),
        ("ALL", [k for k, _ in ALL_TABS]),
        (" all", [k for k, _ in ALL_TABS]),
        ("Search", [k for k, _ in ALL_TABS]),
        ("foo, bar", [k for k, _ in ALL_TABS]),
        ("all,ppc", ["ppc"]),
        ("market", ["market"]),
        ("ppc, search ,ppc", ["ppc", "search"]),  # a repeated tab is visited once, first place
        ("aba,\u3000google\t", ["aba", "google"]),  # any Unicode blank is trimmed
    ],
)
def test_selected_trend_tabs(scraper, text, keys):
    tabs = scraper._selected_trend_tabs(text)
    assert [key for key, _ in tabs] == keys
    assert all(label == dict(ALL_TABS)[key] for key, label in tabs)


def test_selected_trend_tabs_follow_the_class_table_and_refuse_non_text(scraper):
    scraper.TREND_TABS = {"x": "X tab", "search": "搜索趋势"}
    assert scraper._selected_trend_tabs("all") == [("x", "X tab"), ("search", "搜索趋势")]
    assert scraper._selected_trend_tabs("ppc") == [("x", "X tab"), ("search", "搜索趋势")]
    for bad in (None, 1, b"all", ["ppc"]):
        with pytest.raises(TypeError):
            scraper._selected_trend_tabs(bad)


@pytest.mark.parametrize(
    "payload, expected",
    [
        (None, []),
        ([{"keyword": "a"}], []),
        ({"data": None}, []),
        ({"data": {"items": {"keyword": "a"}}}, []),
        ({"data": []}, []),
        (
            {"data": {"items": [{"keyword": ""}, {"keyword": "", "keywords": "x"}, "y", {"keyword": 7}]}},
            ["x", "7"],
        ),
        ({"data": {"items": [{"keyword": 0, "keywords": 0}, {"keyword": False}, {"keyword": []}]}}, []),
        ({"data": {"items": [{"keyword": " dup "}, {"keyword": " dup "}, {"keywords": 12}]}}, [" dup ", " dup ", "12"]),
        ({"data": {"items": [{"keyword": 2.5}]}}, ["2.5"]),
    ],
)
def test_keywords_from_payload(scraper, payload, expected):
    assert scraper._keywords_from_payload(payload) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ("Wireless Earbuds (2024)", "wireless_earbuds_2024"),
        ("蓝牙耳机 Pro", "蓝牙耳机_pro"),
        ("!!! ??? ---", "keyword"),
        ("", "keyword"),
        ("Ab_Cd", "ab_cd"),
        ("__a__b__", "a_b"),
        ("Crème Brûlée ½ x²", "crème_brûlée_½_x²"),
        ("ΑΣ", "ασ"),  # each character lower-cased alone: no final sigma
        ("İ", "i\u0307"),  # a lower form may be two characters
        ("a" * 50, "a" * 40),
        ("a" * 39 + " b", "a" * 39 + "_"),  # cut after the collapse may end in "_"
    ],
)
def test_slug(scraper, value, expected):
    assert scraper._slug(value) == expected


def test_slug_refuses_non_text_and_survives_random_text(scraper):
    for bad in (None, 3, b"x"):
        with pytest.raises(TypeError):
            scraper._slug(bad)
    rng = random.Random(7)
    alphabet = "aZ9 _-!\u00e9\u0130\u03a3\u00bd\u2028\ud800蓝\U0001f600\x00"
    for _ in range(2000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 60)))
        out = scraper._slug(text)
        assert isinstance(out, str) and 0 < len(out) <= 40
        assert not out.startswith("_")


class Icon:
    """A trend icon whose row reads as `text` (or fails with `error`)."""

    def __init__(self, text=None, error=None):
        self.text, self.error, self.calls = text, error, []

    def locator(self, selector):
        self.calls.append(selector)
        return self

    async def inner_text(self, timeout=None):
        self.calls.append(timeout)
        if self.error is not None:
            raise self.error
        return self.text


@pytest.mark.parametrize(
    "text, error, index, expected",
    [
        ("1\nAC\n  bluetooth headphones  \n12,345", None, 0, "bluetooth headphones"),
        ("3\n\nAC", None, 0, "keyword_1"),
        ("1,024\nphone", None, 0, "1,024"),
        ("٣\r\nAC\x1ccase\u2028x", None, 0, "case"),  # any decimal digit, any line boundary
        ("AC ", None, 4, "keyword_5"),
        (None, TimeoutError("row not readable"), 99, "keyword_100"),
        (None, RuntimeError("page closed"), 0, "keyword_1"),
    ],
)
def test_keyword_from_trend_icon(scraper, text, error, index, expected):
    icon = Icon(text, error)
    assert asyncio.run(scraper._keyword_from_trend_icon(icon, index)) == expected
    assert icon.calls[:2] == ["xpath=ancestor::tr[1]", 3000]


def test_keyword_from_trend_icon_lets_cancellation_through(scraper):
    icon = Icon(error=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(scraper._keyword_from_trend_icon(icon, 0))
    with pytest.raises(TypeError):
        scraper._keyword_from_trend_icon(icon, "0")


def test_capture_sellersprite_json_keeps_domain_json_responses(scraper):
    responses = []
    cases = [
        Response("https://WWW.SellerSprite.com/v2/trend?q=a", {"a": 1}),
        Response("https://cdn.example.com/x?ref=other", {"b": 2}),
        Response("https://www.sellersprite.com/v2/page.html", body_error=ValueError("not JSON")),
        Response("https://www.sellersprite.com/v2/boom", {"error": "x"}, status=500),
        Response("https://example.org/?u=sellersprite.com", [1]),  # anywhere in the address
    ]

    async def main():
        for response in cases:
            await scraper._capture_sellersprite_json(response, responses)

    asyncio.run(main())
    assert responses == [
        {"url": "https://WWW.SellerSprite.com/v2/trend?q=a", "status": 200, "payload": {"a": 1}},
        {"url": "https://www.sellersprite.com/v2/boom", "status": 500, "payload": {"error": "x"}},
        {"url": "https://example.org/?u=sellersprite.com", "status": 200, "payload": [1]},
    ]
    assert [list(r) for r in responses] == [["url", "status", "payload"]] * 3
    with pytest.raises(TypeError):
        scraper._capture_sellersprite_json(cases[0], ())


def test_capture_sellersprite_json_uses_the_collectors_domain(scraper):
    scraper.SELLER_SPRITE_DOMAIN = "127.0.0.1"
    responses = []
    asyncio.run(scraper._capture_sellersprite_json(Response("http://127.0.0.1:9/x", 1), responses))
    asyncio.run(scraper._capture_sellersprite_json(Response("https://www.sellersprite.com/x", 2), responses))
    assert [r["payload"] for r in responses] == [1]


def random_value(rng, depth=0):
    kinds = ["none", "int", "str", "float", "bool"] + (["list", "dict"] * 2 if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == "dict":
        keys = ["data", "items", "keyword", "keywords", "x"]
        return {rng.choice(keys): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}
    return {"none": None, "int": rng.randrange(-3, 10**30), "str": rng.choice(["", "k", " ", "\ud800"]),
            "float": rng.random(), "bool": rng.random() < 0.5}[kind]


def test_keyword_readers_survive_random_input(scraper):
    rng = random.Random(11)
    for _ in range(3000):
        payload = random_value(rng)
        if rng.random() < 0.5:
            payload = {"data": {"items": payload if isinstance(payload, list) else [payload]}}
        keywords = scraper._keywords_from_payload(payload)
        assert all(isinstance(k, str) and k for k in keywords)
    cyclic = {"data": {"items": []}}
    cyclic["data"]["items"].append(cyclic)
    assert scraper._keywords_from_payload(cyclic) == []

    async def rows():
        for _ in range(500):
            text = "".join(rng.choice("1AC \n\r\x1c\u2028٣x\t") for _ in range(rng.randrange(12)))
            keyword = await scraper._keyword_from_trend_icon(Icon(text), rng.randrange(5))
            assert keyword and keyword == keyword.strip()

    asyncio.run(rows())
