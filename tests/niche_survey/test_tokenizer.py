"""The native tokenizer against the host's html.parser.

_NicheSurveyTableParser is driven by the host's own tokenizer; _table_rows
reads the same text with the module's tokenizer. Both must collect the same
rows, attribute order included, on any text.
"""

import random
import time

import pytest

from vendra.seller_sprite.api import niche_survey as ns

TABLE = '<table id="table-condition-search">'


def ordered(value):
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


def host_rows(html):
    parser = ns._NicheSurveyTableParser()
    parser.feed(html)
    return parser.rows


def assert_same_rows(html):
    assert ordered(ns._table_rows(html)) == ordered(host_rows(html)), html


def in_cell(snippet):
    return f"{TABLE}<tr><td>{snippet}</td><td>after</td></tr><tr><td>next</td></tr></table>"


SNIPPETS = [
    "a<br>b<br/>c<BR />d",
    "<div>a</div><div>b</div>",
    "&amp;lt; &amp;amp;amp; &lt;b&gt;",
    '<a href="x" disabled title=\'t\' data-tips=q&amp;r HREF=y>l</a>',
    "<table><tr><td>inner</td></tr></table>tail<td>lost</td>",
    "<td>restarted",
    "<TD>upper</Td>",
    "<script>if (a<b) { x = '</td><td>'; }</script>s",
    "<SCRIPT>x</scrİpt>y</ſcript>z</Script >w",
    "<style>td{}</style\t>t",
    "<script>never closed</td></tr></table>",
    "<!-- </td> --> <!----> <!-- a -- > b --> <!--->c-->d",
    "<!DOCTYPE x> <?pi <td>?> <![CDATA[ ]] x ]]> <![if !IE]>i<![endif]> <!x> <!>",
    "</> </ > </td x> </ td> < td> <1 <> <",
    "</x y='>'>z",
    "<a b='c>d' e>f</a>",
    "<a ==b c= =d e=\"f>g",
    "<a\u00a0b=c d\u3000=e>x</a>",
    "<a b=c/>d<a b=\"c\"/>e",
    "<a\x0bb=c>x</a><td\x00x>y",
    "<a b='c'd=e f=\"g\"h>x</a>",
    "<a b=c\u2028d>x</a>",
    "<a İd=1 K=2>x</a>",
    "<td/><td />",
    "tail &am",
    "tail &amp",
    "&#x41;&#65&#x110000;&#;&#x;&",
    "<th>header</th>",
    "<tr><td>new row",
]


@pytest.mark.parametrize("snippet", SNIPPETS)
def test_snippet_in_a_cell(snippet):
    assert_same_rows(in_cell(snippet))


@pytest.mark.parametrize("cut", range(0, 120, 7))
def test_truncated_pages(cut):
    page = in_cell('x<a href="/v3?nodeIdPath=1&amp;y" data-tips="t">l</a><script>s</script>&amp; y')
    assert_same_rows(page[:cut])


def test_unknown_marked_sections_are_bogus_comments_rather_than_errors():
    page = in_cell("<![foo[x]]>y")
    with pytest.raises(AssertionError):
        host_rows(page)
    assert ns._table_rows(page)[0][0]["lines"] == ["y"]


# ---------------------------------------------------------------- random pages

TABLE_ID = "table-condition-search"
WEIRD = ["ſ", "İ", "K", "\u00a0", "\u3000", "\u2028", "\x0b", "\x1c", "\r\n", "\x00", "\U0001F600", "中", "›",
         " ", "\t", "\n", "&", "<", ">", "/", "=", "'", '"', ";", "#", "-", "!", "?", "]"]
ENTITIES = ["&amp;", "&lt;", "&amp;lt;", "&#12345;", "&#x41", "&notit;", "&ampx", "&nbsp;", "&rsaquo;", "&#0;",
            "&#128;", "&#xD800;", "&#99999999999;", "&#;", "&", "&am", "&AMP;", "&NotEqualTilde;"]
OTHER = ["<!-- c <td> -->", "<!---->", "<!-- x --\n>", "<!--->", "<!DOCTYPE html>", "<?php x ?>", "<![CDATA[ <td> ]]>",
         "<![if !IE]>", "<![endif]>", "<!x>", "< td>", "<1", "<>", "<script>var a='<td>x</td>';</script>",
         "<SCRIPT>x</scrİpt>y</script >", "<style>td{}</ſtyle></STYLE>", "<span class=x>s</span>", "<th>h</th>",
         "<td\x00x>", "<a\x0bb>", "<tD/>", "<td/x>", "<a href=x/>", "<br/>", "</br>", "</x y='>'>"]
TEXTS = ["12.5%", "1,234", "商品:", "品牌:\n20", "FBA: 45.5%", "N/A", "第3名", "(厨房收纳)", "市场路径(中文):",
         "A+数量占比: 12%", "搜索购买比:", "同类目均值:", " word "]


def attribute(rng):
    name = rng.choice(["href", "HREF", "data-tips", "id", "ID", "class", "disabled", "İd", "a\u00a0b", "n\x00"])
    value = rng.choice(["", "v", TABLE_ID, "/v3/market-research?marketId=1&nodeIdPath=1%3A2", "a&amp;b",
                        "查询该市场: A › B", "x>y", "a b", "'"])
    forms = ["{n}", '{n}="{v}"', "{n}='{v}'", "{n}={b}", '{n} = "{v}"', '{n}=="{v}"', '{n}="{v}', "={n}",
             '"{n}"', "{n}={w}{v}", '{n}\u00a0=\u3000"{v}"', '{n}="{v}"{w}', "{n}='{v}'/"]
    bare = value.replace(" ", "").replace(">", "")
    return rng.choice(forms).format(n=name, v=value, b=bare, w=rng.choice(WEIRD))


def start_tag(rng, name):
    if rng.random() < 0.3:
        name = name.upper()
    separators = [" ", "\n", "\t", "/", " / ", "\x0b", "\u00a0"]
    attrs = "".join(rng.choice(separators) + attribute(rng) for _ in range(rng.randrange(4)))
    return f"<{name}{attrs}{rng.choice(['>', '>', '/>', ' />', ' >', '/ >'])}"


def end_tag(rng, name):
    if rng.random() < 0.7:
        return f"</{name if rng.random() < 0.7 else name.upper()}>"
    return rng.choice([f"</{name} >", f"</ {name}>", f"</{name} x>", f"</{name}/>", "</>", f"</{name}\x0b>"])


def text(rng):
    pools = [TEXTS, ENTITIES, WEIRD]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randrange(1, 5)))


def page(rng):
    parts = []
    if rng.random() < 0.5:
        parts.append(start_tag(rng, "table") + "<tr><td>decoy</td></tr></table>")
    for _ in range(rng.randrange(1, 3)):
        ident = rng.choice([f'"{TABLE_ID}"', TABLE_ID, f"'{TABLE_ID}'", f'"{TABLE_ID} "', '"table-condition&#45;search"'])
        parts.append(f"<table id={ident}>")
        for _ in range(rng.randrange(8)):
            parts.append(start_tag(rng, "tr"))
            for _ in range(rng.choice([1, 2, 3, 14, 15, 16])):
                parts.append(start_tag(rng, rng.choice(["td", "td", "td", "th"])))
                for _ in range(rng.randrange(4)):
                    pick = rng.random()
                    if pick < 0.4:
                        parts.append(text(rng))
                    elif pick < 0.55:
                        parts.append(start_tag(rng, "br"))
                    elif pick < 0.7:
                        parts.append(start_tag(rng, "a") + text(rng) + end_tag(rng, "a"))
                    elif pick < 0.75:
                        parts.append("<table><tr><td>in</td></tr></table>")
                    else:
                        parts.append(rng.choice(OTHER))
                if rng.random() < 0.9:
                    parts.append(end_tag(rng, "td"))
            if rng.random() < 0.9:
                parts.append(end_tag(rng, "tr"))
        parts.append(end_tag(rng, "table"))
    return "".join(parts)


def mangled(rng, html):
    chars = list(html)
    for _ in range(rng.randrange(6)):
        if not chars:
            break
        at = rng.randrange(len(chars))
        action = rng.randrange(3)
        if action == 0:
            del chars[at]
        elif action == 1:
            chars.insert(at, rng.choice(WEIRD))
        else:
            chars[at] = rng.choice(WEIRD)
    html = "".join(chars)
    return html[: rng.randrange(len(html) + 1)] if rng.random() < 0.3 else html


SOUP = list("<>/!-?[]=\"' \n\tatdrbh&#;x1") + ["ſ", "İ", "\x0b", "\u00a0", "\x00", "td", "tr", "table", "br",
                                                "script", "style", "</td>", "<td>", "</tr><tr>", "&amp;", "<!--",
                                                "-->", "CDATA", "if", "id=table-condition-search"]


def soup(rng):
    body = "".join(rng.choice(SOUP) for _ in range(rng.randrange(1, 80)))
    html = f"{TABLE}<tr><td>{body}</td></tr><tr><td>tail</td></tr></table>"
    return html[: rng.randrange(len(html))] if rng.random() < 0.3 else html


@pytest.mark.parametrize("make", [lambda rng: mangled(rng, page(rng)), soup], ids=["pages", "soup"])
def test_random_pages_give_the_host_rows_and_records(make):
    rng = random.Random(20261214)
    deadline = time.monotonic() + 1.5
    compared = 0
    while time.monotonic() < deadline:
        html = make(rng)
        try:
            expected = host_rows(html)
        except AssertionError:  # the host fails on unknown "<![" keywords
            ns._table_rows(html)
            continue
        assert ordered(ns._table_rows(html)) == ordered(expected), html
        records, pending = [], None
        for row in expected:
            if len(row) >= 15:
                pending = ns._parse_main_row(row)
                records.append(pending)
            elif pending is not None:
                ns._merge_detail_row(pending, row[0])
                pending = None
        try:
            got = ns.parse_niche_survey_html(html)
        except ValueError:  # a market link the URL splitting rejects
            continue
        assert ordered(got) == ordered(records), html
        compared += 1
    assert compared > 200


def test_random_text_never_crashes():
    rng = random.Random(7)
    alphabet = [chr(c) for c in range(0x80)] + ["ſ", "İ", "\u00a0", "\u2028", "\ud800", "\U0010FFFF", "中"]
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        html = TABLE + "".join(rng.choice(alphabet) for _ in range(rng.randrange(200)))
        try:
            ns.parse_niche_survey_html(html)
        except ValueError:
            pass
        ns._table_rows(html)


def test_deeply_nested_and_unclosed_markup():
    html = TABLE + "<table>" * 100000 + "<tr><td>" * 1000 + "x" + "</table>" * 100001
    assert_same_rows(html)
    assert ns._table_rows(TABLE + "<tr><td>" + "&" * 100000) == []


def test_the_parser_class_is_an_html_parser_with_the_table_fields():
    parser = ns._NicheSurveyTableParser()
    assert isinstance(parser, ns.HTMLParser) and parser.convert_charrefs is True
    assert (parser.rows, parser._in_table, parser._table_depth, parser._row, parser._cell) == ([], False, 0, None, None)
    parser.feed(TABLE + "<tr><td>a")
    parser.feed("b</td></tr>")
    assert parser.rows == [[{"lines": ["ab"], "links": []}]]
    assert ns._NicheSurveyTableParser.__module__ == ns.__name__


@pytest.mark.parametrize("installed", [True, False], ids=["installed", "not-installed"])
def test_a_subclass_builds_and_reads_like_the_base(monkeypatch, installed):
    class Counting(ns._NicheSurveyTableParser):
        def __init__(self):
            self.starts = 0
            super().__init__()

        def handle_starttag(self, tag, attrs):
            self.starts += 1
            super().handle_starttag(tag, attrs)

    if installed:
        monkeypatch.setattr(ns, "_NicheSurveyTableParser", Counting)
    html = in_cell("a<br>b<a href=x>l</a>")
    parser = Counting()
    assert parser.starts == 0 and parser.convert_charrefs is True
    parser.feed(html)
    assert parser.starts == 8
    assert ordered(parser.rows) == ordered(ns._table_rows(html))
    assert parser.rows[0][0] == {"lines": ["a", "bl"], "links": [{"href": "x"}]}
