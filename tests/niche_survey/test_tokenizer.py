"""The native tokenizer against the host's html.parser.

_NicheSurveyTableParser is driven by the host's own tokenizer; _table_rows
reads the same text with the module's tokenizer. Both must collect the same
rows, attribute order included, on any text.
"""

import itertools
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import niche_pages as pages
from niche_pages import TABLE, host_rows, in_cell, ordered
from vendra.seller_sprite.api import niche_survey as ns


def assert_same_rows(html):
    assert ordered(ns._table_rows(html)) == ordered(host_rows(html)), html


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
    "a</ td>b<td\t\n>c</td\x00>d</td a='>'>e",
    "<script>a</script/>b</script>c<style>d</style\x0b>e</style>f",
    "<!--a-- >b-->c<!-->d<!--->e<!--f--!>g-->h",
    "<![cdata[a>b]]>c<![CDATA[a]] >b]]>c<![if x]>d",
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
    assert ns._table_rows(page)[0][0]["lines"] == ["y"]
    try:
        expected = host_rows(page)
    except AssertionError:  # releases that read every "<![" keyword as a marked section
        assert ns._tokenizer_rules["marked_sections"] == "any keyword"
    else:
        assert ordered(ns._table_rows(page)) == ordered(expected)


# ---------------------------------------------------------------- random pages

# Seeded cases per generator; a failure replays with its seed.
RANDOM_CASES = {"pages": 1500, "soup": 20000, "tags": 10000}


@pytest.mark.parametrize("generator", list(pages.GENERATORS))
def test_random_pages_give_the_host_rows_and_records(generator):
    rng = random.Random(f"20261214 {generator}")
    make = pages.GENERATORS[generator]
    compared = 0
    for _ in range(RANDOM_CASES[generator]):
        html = make(rng)
        try:
            expected = host_rows(html)
        except AssertionError:  # older releases fail on unknown "<![" keywords
            ns._table_rows(html)
            continue
        assert ordered(ns._table_rows(html)) == ordered(expected), html
        try:
            got = ns.parse_niche_survey_html(html)
        except ValueError:  # a market link the URL splitting rejects
            continue
        assert ordered(got) == ordered(pages.host_records(expected)), html
        compared += 1
    assert compared > RANDOM_CASES[generator] // 2


def test_random_text_never_crashes():
    rng = random.Random(7)
    alphabet = [chr(c) for c in range(0x80)] + ["ſ", "İ", "\u00a0", "\u2028", "\ud800", "\U0010FFFF", "中"]
    for _ in range(25000):
        html = TABLE + "".join(rng.choice(alphabet) for _ in range(rng.randrange(200)))
        try:
            ns.parse_niche_survey_html(html)
        except ValueError:
            pass
        ns._table_rows(html)


def test_a_page_with_markup_that_releases_read_apart_gives_the_host_records():
    page = (Path(__file__).parent / "data" / "market_page.html").read_text(encoding="utf-8")
    for old, new in [("</td>", "</ td>"), ("</div>", "</x y='>'>"), ("<td>", "<td\t\n>")]:
        page = page.replace(old, new, 3)
    expected = pages.host_records(host_rows(page))
    assert expected and ordered(ns.parse_niche_survey_html(page)) == ordered(expected)


# ---------------------------------------------------------------- the host's reading

HOST_DIR = Path(ns.__file__).resolve().parents[3]
TESTS_DIR = Path(__file__).resolve().parents[1]
RULE_NAMES = ["tags", "raw_text_end", "comments", "marked_sections", "attribute_references", "raw_text_elements"]


def test_the_running_html_parser_is_read_natively():
    # A release whose reading of some construct the tokenizer does not know
    # leaves every page to the host's tokenizer: right, but several times
    # slower. Teach the tokenizer that reading when this fails.
    assert list(ns._tokenizer_rules or {}) == RULE_NAMES, "the host's tokenizer reads every page"


def learned_in_a_process_of_its_own(readings, cases):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(HOST_DIR), str(TESTS_DIR)])}
    done = subprocess.run([sys.executable, "-m", "html_parser_readings", readings, str(cases)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("readings, learned", [
    ("html5-comments", {"comments": "html5"}),
    ("exact-cdata", {"marked_sections": "CDATA, exact end"}),
    ("html5-comments,exact-cdata", {"comments": "html5", "marked_sections": "CDATA, exact end"}),
    ("bogus-cdata", {"marked_sections": "none"}),
    ("raw-text-titles", None),
    ("raw-text-titles,html5-comments", None),
    ("foreign-cdata", None),
])
def test_other_releases_readings_are_learned_or_left_to_the_host(readings, learned):
    # Each reading is installed over the running html.parser before the
    # reader loads; the rows and records must be the host's either way.
    result = learned_in_a_process_of_its_own(readings, 1500)
    assert result["compared"] > 2000
    if learned is None:
        assert result["rules"] is None
    else:
        assert result["rules"] == {**ns._tokenizer_rules, **learned}


def all_known_rules():
    names = list(ns._tokenizer_readings)
    for readings in itertools.product(*ns._tokenizer_readings.values()):
        yield dict(zip(names, readings))


def check_page_rows(rules):
    """The rows of every check page under `rules`; None where the running
    html.parser lacks a pattern that those readings take from it."""
    try:
        return [ns._table_rows_under(page, rules) for page in ns._tokenizer_check_pages]
    except AttributeError:
        return None


def test_every_known_reading_is_learned_and_told_apart_by_the_check_pages():
    # Each combination of known readings stands in for a host that reads
    # that way: the module must learn exactly it, and no two combinations
    # may give the same rows on every check page (or a host reading one way
    # could be read the other).
    assert list(ns._tokenizer_readings) == RULE_NAMES
    seen = {}
    for rules in all_known_rules():
        rows = check_page_rows(rules)
        if rows is None:
            continue
        def host_rows(page, rules=rules):
            return ns._table_rows_under(page, rules)

        assert ns._learn_tokenizer_rules(host_rows) == rules
        signature = repr(rows)
        assert signature not in seen, (rules, seen.get(signature))
        seen[signature] = rules
    assert ns._tokenizer_rules in seen.values() and len(seen) >= 96


def test_a_host_that_fails_on_a_check_page_is_read_by_the_host():
    def host_rows(page):
        if "<svg>" in page:
            raise ValueError("a reading not known here")
        return ns._table_rows_under(page, ns._tokenizer_rules or dict(next(all_known_rules())))

    assert ns._learn_tokenizer_rules(host_rows) is None
    with pytest.raises(KeyboardInterrupt):
        ns._learn_tokenizer_rules(lambda page: (_ for _ in ()).throw(KeyboardInterrupt()))


@pytest.mark.parametrize("rules, error", [
    ({}, ValueError), ({**dict.fromkeys(RULE_NAMES, "tolerant")}, ValueError), ([], TypeError),
])
def test_rules_that_are_not_known_readings_are_refused(rules, error):
    with pytest.raises(error):
        ns._table_rows_under(TABLE, rules)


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
