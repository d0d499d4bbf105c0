"""The market reader's functions given the host's own records and lists.

Cell records and attribute maps may be dict subclasses whose own get()
answers, line parts and attribute lists may be list subclasses with their
own iterators, and host code may change a list while it is walked: each is
read as the same code written in Python reads it, every error passing.
"""

import html
import html.entities
import re
import textwrap

import pytest

from hostile import Answering, Interrupting, Reversed
from isolated import last_line
from vendra.seller_sprite.api import niche_survey as ns


def outcome(call, *args):
    try:
        return call(*args)
    except BaseException as exc:  # noqa: B036 - interrupts are outcomes here
        return type(exc), str(exc)


MARKET_LINK = {"href": "/v3/market-research?marketId=1&nodeIdPath=1%3A2", "data-tips": "查询该市场: A › B"}
TITLE = {"lines": ["第1名", "Kitchen", "(厨房)", "商品:", "1,234", "FBA: 45.5%"], "links": []}
DETAIL = {"lines": ["A+数量占比: 12%", "搜索购买比:", "1.5%", "2.0%"], "links": [MARKET_LINK]}


def merged(cell):
    row = {}
    ns._merge_detail_row(row, cell)
    return row


RECORD_READS = {
    "_first": lambda record: ns._first(record(TITLE)),
    "_nth": lambda record: ns._nth(record(TITLE), 2),
    "_join_lines": lambda record: ns._join_lines(record(TITLE)),
    "_market_title": lambda record: ns._market_title(record(TITLE)),
    "_market_cn": lambda record: ns._market_cn(record(TITLE)),
    "_sample_counts": lambda record: ns._sample_counts(record(TITLE)),
    "_percent_after_label": lambda record: ns._percent_after_label(record({"lines": ["商品", "3%"]}), "商品"),
    "_parse_main_row": lambda record: ns._parse_main_row([record(TITLE) for _ in range(15)]),
    "_merge_detail_row cell": lambda record: merged(record(DETAIL)),
    "_merge_detail_row link": lambda record: merged({"lines": [], "links": [record(MARKET_LINK)]}),
}


@pytest.mark.parametrize("read", RECORD_READS.values(), ids=RECORD_READS.keys())
def test_records_are_read_through_their_own_get(read):
    assert read(Answering) == read(dict)
    with pytest.raises(KeyboardInterrupt):
        read(Interrupting)


def python_clean_lines(parts):
    text = html.unescape("".join(parts))
    lines = (re.sub(r"\s+", " ", line).strip() for line in text.splitlines())
    return [line for line in lines if line]


class Shown(str):
    def __str__(self):
        return "shown"


class InterruptingIterator(list):
    def __iter__(self):
        raise KeyboardInterrupt("parts")


PARTS = {
    "own iterator": lambda: Reversed(["a", "\n", "b &amp; c", " x "]),
    "text item in a subclass": lambda: Reversed(["a", 5]),
    "text item in a list": lambda: ["a", "\n", 5],
    "str subclass item": lambda: [Shown("kept"), "\n", "b"],
    "interrupted iterator": lambda: InterruptingIterator(["a"]),
}


@pytest.mark.parametrize("parts", PARTS.values(), ids=PARTS.keys())
def test_clean_lines_joins_parts_as_str_join_does(parts):
    assert outcome(ns._clean_lines, parts()) == outcome(python_clean_lines, parts())


class Entities(dict):
    """An entity table of the host's own class, answering for itself."""

    def __contains__(self, name):
        if name == "lt;":
            raise KeyboardInterrupt("entity lookup")
        return name == "amp;" or dict.__contains__(self, name)

    def __getitem__(self, name):
        return "<and>" if name == "amp;" else dict.__getitem__(self, name)


@pytest.mark.parametrize("parts", [["a &amp; b &ampx &copy"], ["&lt;"]])
def test_a_host_entity_table_answers_as_html_unescape_asks_it(parts, monkeypatch):
    table = Entities(html.entities.html5)
    monkeypatch.setattr(html.entities, "html5", table)
    monkeypatch.setattr(html, "_html5", table)
    assert outcome(ns._clean_lines, parts) == outcome(python_clean_lines, parts)


class PairInterrupts(tuple):
    def __iter__(self):
        raise KeyboardInterrupt("pair")


ATTRIBUTES = {
    "pairs as lists": lambda: [["href", "x"], ("data-tips", None)],
    "own iterator": lambda: Reversed([("href", "first"), ("href", "second"), ("id", "i")]),
    "three values": lambda: [("href", "x", "y")],
    "one value": lambda: [("href",)],
    "not iterable": lambda: [5],
    "interrupted unpacking": lambda: [PairInterrupts(("href", "x"))],
}


@pytest.mark.parametrize("attrs", ATTRIBUTES.values(), ids=ATTRIBUTES.keys())
def test_table_parser_reads_attributes_as_a_python_loop_unpacks_them(attrs):
    def native(attrs):
        parser = ns._NicheSurveyTableParser()
        parser.feed('<table id="table-condition-search"><tr><td>')
        parser.handle_starttag("a", attrs)
        return parser._cell["links"]

    def python(attrs):
        return [{name: "" if value is None else value for name, value in attrs}]

    assert outcome(native, attrs()) == outcome(python, attrs())


# Host code that changes a cell's link list while the merge walks it; each
# snippet prints whether the module took the link a Python loop takes.
CHANGED_WHILE_WALKED = {
    "links emptied by a link's get": """
        class Link(dict):
            def get(self, key, default=None):
                links.clear()
                return dict.get(self, key, default)
        def make():
            global links
            links = [Link(href=MARKER + "1&nodeIdPath=1")] + [Link(href=MARKER + "%d&nodeIdPath=%d" % (i, i))
                                                             for i in range(2, 3000)]
            return links
    """,
    "links grown by a link's get": """
        class Link(dict):
            def get(self, key, default=None):
                if len(links) < 4:
                    links.append({"href": MARKER + "9&nodeIdPath=%d" % (len(links) + 10)})
                return dict.get(self, key, default)
        def make():
            global links
            links = [Link(href=MARKER + "1&nodeIdPath=1")]
            return links
    """,
}


@pytest.mark.parametrize("body", CHANGED_WHILE_WALKED.values(), ids=CHANGED_WHILE_WALKED.keys())
def test_links_changed_while_walked_are_read_as_a_python_loop_reads_them(body):
    code = """
from urllib.parse import parse_qs, urlsplit
from vendra.seller_sprite.api import niche_survey as ns
MARKER = "/v3/market-research?marketId="
""" + textwrap.dedent(body) + """
def python(links):
    chosen = None
    for link in links:
        href = link.get("href", "")
        if MARKER in href and "nodeIdPath=" in href:
            chosen = href
    return parse_qs(urlsplit(chosen).query).get("nodeIdPath", [""])[0] if chosen else None
row = {}
ns._merge_detail_row(row, {"lines": [], "links": make()})
got, want = row.get("nodeIdPath"), python(make())
print(got == want, got)
"""
    assert last_line(code).startswith("True"), last_line(code)
