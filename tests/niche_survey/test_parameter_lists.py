"""The reader's functions and parser methods take the parameters they declare,
and refuse other calls in Python's words."""

import pytest
from def_forms import assert_refuses_like

import vendra.seller_sprite.api.niche_survey as ns

Parser = ns._NicheSurveyTableParser

DECLARED = [
    (ns.parse_niche_survey_html, "(html)"),
    (ns._table_rows, "(html)"),
    (ns._clean_lines, "(parts)"),
    (ns._first, "(cell)"),
    (ns._nth, "(cell, index)"),
    (ns._join_lines, "(cell)"),
    (ns._number, "(value)"),
    (ns._match, "(text, pattern)"),
    (ns._parse_main_row, "(cells)"),
    (ns._market_title, "(cell)"),
    (ns._market_cn, "(cell)"),
    (ns._sample_counts, "(cell)"),
    (ns._seller_type_ratios, "(cell)"),
    (ns._percent_after_label, "(cell, label)"),
    (ns._last_number_line, "(cell)"),
    (ns._merge_detail_row, "(row, cell)"),
    (ns._path_after, "(lines, label)"),
    (ns._value_after, "(lines, label)"),
    (ns._values_after, "(lines, label, *, count)"),
    (ns._is_value, "(value)"),
    (ns._is_secondary_value_label, "(value)"),
    (Parser.__init__, "(self)"),
    (Parser.handle_starttag, "(self, tag, attrs)"),
    (Parser.handle_endtag, "(self, tag)"),
    (Parser.handle_data, "(self, data)"),
]


@pytest.mark.parametrize("native, parameters", DECLARED, ids=[n.__qualname__ for n, _ in DECLARED])
def test_refused_as_the_declared_python_def_would(native, parameters):
    assert_refuses_like(native, parameters)


def test_the_parser_is_built_without_arguments():
    with pytest.raises(TypeError, match=r"^_NicheSurveyTableParser\.__init__\(\) takes 1 positional argument but 2 were given$"):
        Parser(False)
