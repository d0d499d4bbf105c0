"""Readings of html.parser that other releases bring, installed on the running one.

The market reader learns how the running html.parser reads tags, raw text,
comments and "<![" sections when it loads. Each reading here is installed over
html.parser.HTMLParser before that, in a process of its own:

    python -m html_parser_readings <reading>[,<reading>...] <cases>

loads the reader, compares its rows and records with the host's on <cases>
seeded random pages of every generator, and prints the rules it learned as
JSON (null when it feeds the host's tokenizer).
"""

import json
import random
import re
import sys
from html.parser import HTMLParser

COMMENT_CLOSE = re.compile(r"--!?>")
COMMENT_ABRUPT_CLOSE = re.compile(r"-?>")


def _html5_comments():
    """Comments end at "--!>" or "-->"; "<!-->" and "<!--->" end at once."""

    def parse_comment(self, i, report=True):
        rawdata = self.rawdata
        match = COMMENT_CLOSE.search(rawdata, i + 4) or COMMENT_ABRUPT_CLOSE.match(rawdata, i + 4)
        if not match:
            return -1
        if report:
            self.handle_comment(rawdata[i + 4:match.start()])
        return match.end()

    HTMLParser.parse_comment = parse_comment


def _exact_cdata_sections():
    """Only "<![CDATA[" opens a section, and "]]>" closes it; other "<!" are bogus comments."""

    def parse_html_declaration(self, i):
        rawdata = self.rawdata
        if rawdata.startswith("<!--", i):
            return self.parse_comment(i)
        if rawdata.startswith("<![CDATA[", i):
            end = rawdata.find("]]>", i + 9)
            if end < 0:
                return -1
            self.unknown_decl(rawdata[i + 3:end])
            return end + 3
        return self.parse_bogus_comment(i)

    HTMLParser.parse_html_declaration = parse_html_declaration


def _bogus_cdata_sections():
    """Every "<![" is a bogus comment, as when CDATA support is switched off."""
    declaration = HTMLParser.parse_html_declaration

    def parse_html_declaration(self, i):
        if self.rawdata.startswith("<![", i):
            return self.parse_bogus_comment(i)
        return declaration(self, i)

    HTMLParser.parse_html_declaration = parse_html_declaration


def _foreign_cdata_sections():
    """CDATA sections only inside svg or math; elsewhere "<![" is a bogus comment
    (a reading that depends on the open elements, not known to the reader)."""
    declaration, starttag, endtag = (HTMLParser.parse_html_declaration, HTMLParser.parse_starttag,
                                     HTMLParser.parse_endtag)

    def parse_starttag(self, i):
        k = starttag(self, i)
        if k > 0 and self.lasttag in ("svg", "math"):
            self.foreign = getattr(self, "foreign", 0) + 1
        return k

    def parse_endtag(self, i):
        k = endtag(self, i)
        if k > 0 and re.match(r"</(svg|math)\b", self.rawdata[i:k], re.I):
            self.foreign = max(getattr(self, "foreign", 0) - 1, 0)
        return k

    def parse_html_declaration(self, i):
        rawdata = self.rawdata
        if not rawdata.startswith("<![", i):
            return declaration(self, i)
        if getattr(self, "foreign", 0) and rawdata.startswith("<![CDATA[", i):
            end = rawdata.find("]]>", i + 9)
            return -1 if end < 0 else end + 3
        return self.parse_bogus_comment(i)

    HTMLParser.parse_starttag = parse_starttag
    HTMLParser.parse_endtag = parse_endtag
    HTMLParser.parse_html_declaration = parse_html_declaration


def _raw_text_titles():
    """title and textarea hold raw text, as script and style do (not known to the reader)."""
    HTMLParser.CDATA_CONTENT_ELEMENTS = ("script", "style", "title", "textarea")


READINGS = {
    "html5-comments": _html5_comments,
    "exact-cdata": _exact_cdata_sections,
    "bogus-cdata": _bogus_cdata_sections,
    "foreign-cdata": _foreign_cdata_sections,
    "raw-text-titles": _raw_text_titles,
}


def main(argv):
    for name in argv[1].split(","):
        READINGS[name]()
    from vendra.seller_sprite.api import niche_survey as ns

    import niche_pages as pages

    compared = 0
    for generator, make in pages.GENERATORS.items():
        rng = random.Random(f"variants {argv[1]} {generator}")
        for _ in range(int(argv[2])):
            html = make(rng)
            try:
                expected = pages.host_rows(html)
            except AssertionError:  # older releases fail on unknown "<![" keywords
                continue
            assert pages.ordered(ns._table_rows(html)) == pages.ordered(expected), html
            try:
                records = ns.parse_niche_survey_html(html)
            except ValueError:  # a market link the URL splitting rejects
                continue
            assert pages.ordered(records) == pages.ordered(pages.host_records(expected)), html
            compared += 1
    print(json.dumps({"rules": ns._tokenizer_rules, "compared": compared}))


if __name__ == "__main__":
    main(sys.argv)
