"""Search forms, dropdowns and the phrase count, against recording fake pages."""

import asyncio
from dataclasses import replace
from fractions import Fraction

import pytest

from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from ss_fakes import FakePage, fake_collector

SITE_TRIGGER = ".el-input-group__prepend .el-select:not(.date-select) .el-input"
PERIOD_TRIGGER = ".el-input-group__prepend .date-select .el-input"
KEYWORD_INPUT = "input[placeholder*='输入关键词']"
ASIN_INPUT = "input[placeholder*='ASIN'], input[placeholder*='产品链接']"
QUERY_BUTTON = "button:has-text('立即查询')"


@pytest.fixture
def collector(monkeypatch, tmp_path):
    return fake_collector(monkeypatch, tmp_path)


def run(coro):
    return asyncio.run(coro)


def dropdown(trigger, label):
    return [
        f'locator("{trigger}").first.click(timeout=10000)',
        f'locator(".el-select-dropdown__item:visible").filter(has_text={label!r}).first.click(timeout=10000)',
        "page.wait_for_timeout(500)",
    ]


@pytest.mark.parametrize(
    "site, label",
    [("us", "美国站"), ("UK", "英国站"), ("uk", "英国站"), ("ae", "阿联酋"), ("Au", "澳洲站"),
     ("美国站", "美国站"), ("xx", "xx"), ("", "")],
)
def test_select_site_looks_the_label_up_case_blind(collector, site, label):
    page = FakePage()
    run(collector._select_site(page, site))
    assert page.log == dropdown(SITE_TRIGGER, label)


@pytest.mark.parametrize("period, label", [("30d", "最近30天"), ("30D", "最近30天"), ("7d", "7d")])
def test_select_period(collector, period, label):
    page = FakePage()
    run(collector._select_period(page, period))
    assert page.log == dropdown(PERIOD_TRIGGER, label)


def test_label_tables_are_read_through_the_object(collector):
    collector.PERIOD_LABELS = {"7d": "最近7天"}
    page = FakePage()
    run(collector._select_period(page, "7d"))
    assert page.log == dropdown(PERIOD_TRIGGER, "最近7天")


def test_option_that_never_shows_ends_with_the_library_error(collector):
    page = FakePage()
    timeout = TimeoutError("Timeout 10000ms exceeded")
    page.script['locator(".el-select-dropdown__item:visible").filter(has_text=\'7d\').first.click'] = timeout
    with pytest.raises(TimeoutError) as info:
        run(collector._select_period(page, "7d"))
    assert info.value is timeout
    assert len(page.log) == 2  # no settle wait after the failed click


@pytest.mark.parametrize(
    "keyword, fills",
    [("phone case", [f'locator("{KEYWORD_INPUT}").first.fill(\'phone case\')']), ("", []), (None, [])],
)
def test_keyword_form(collector, keyword, fills):
    page = FakePage()
    options = SellerSpriteCollectOptions(site="de", period="30d", keyword=keyword)
    run(collector._fill_keyword_form(page, options))
    assert page.log == (dropdown(SITE_TRIGGER, "德国站") + dropdown(PERIOD_TRIGGER, "最近30天") + fills
                        + [f'locator("{QUERY_BUTTON}").first.click()'])


@pytest.mark.parametrize("asin, filled", [("B0TEST1234", "B0TEST1234"), ("", ""), (None, "")])
def test_keyword_reverse_form_always_fills_the_asin(collector, asin, filled):
    page = FakePage()
    options = SellerSpriteCollectOptions(site="jp", period="30d", asin=asin)
    run(collector._fill_keyword_reverse_form(page, options))
    assert page.log == (dropdown(SITE_TRIGGER, "日本站") + dropdown(PERIOD_TRIGGER, "最近30天")
                        + [f'locator("{ASIN_INPUT}").first.fill({filled!r})',
                           f'locator("{QUERY_BUTTON}").first.click()'])


def test_forms_select_through_the_object(collector):
    calls = []

    async def record(page, value):
        calls.append(value)

    collector._select_site = record
    collector._select_period = record
    options = SellerSpriteCollectOptions(site="fr", period="90d", keyword="")
    run(collector._fill_keyword_form(FakePage(), options))
    run(collector._fill_keyword_reverse_form(FakePage(), replace(options, asin="B0")))
    assert calls == ["fr", "90d", "fr", "90d"]


class Count(int):
    def __str__(self):
        return "five"


ONE = "label.el-radio:has-text('一个词')"
TWO = "label.el-radio:has-text('两个词')"
CUSTOM = "label.el-radio:has(input[value='custom'])"


@pytest.mark.parametrize(
    "count, steps",
    [(1, [f'locator("{ONE}").first.click(timeout=5000)']),
     (2, [f'locator("{TWO}").first.click(timeout=5000)']),
     (True, [f'locator("{ONE}").first.click(timeout=5000)']),
     (2.9, [f'locator("{TWO}").first.click(timeout=5000)']),
     (Fraction(7, 2), [f'locator("{CUSTOM}").first.click(timeout=5000)',
                       'locator(".el-input-number input").first.fill(\'3\')']),
     (5, [f'locator("{CUSTOM}").first.click(timeout=5000)',
          'locator(".el-input-number input").first.fill(\'5\')']),
     (0, [f'locator("{CUSTOM}").first.click(timeout=5000)',
          'locator(".el-input-number input").first.fill(\'0\')']),
     (-1, [f'locator("{CUSTOM}").first.click(timeout=5000)',
           'locator(".el-input-number input").first.fill(\'-1\')']),
     (-0.5, [f'locator("{CUSTOM}").first.click(timeout=5000)',
             'locator(".el-input-number input").first.fill(\'0\')']),
     # An int subclass is filled with its decimal digits, not its own str().
     (False, [f'locator("{CUSTOM}").first.click(timeout=5000)',
              'locator(".el-input-number input").first.fill(\'0\')']),
     (Count(5), [f'locator("{CUSTOM}").first.click(timeout=5000)',
                 'locator(".el-input-number input").first.fill(\'5\')'])],
)
def test_phrase_count(collector, count, steps):
    page = FakePage()
    run(collector._set_frequency_phrase_count(page, count))
    assert page.log == steps + ["page.wait_for_timeout(1000)"]


@pytest.mark.parametrize(
    "call",
    [lambda c, p: c._set_frequency_phrase_count(p, None),
     lambda c, p: c._set_frequency_phrase_count(p, "2"),
     lambda c, p: c._set_frequency_phrase_count(p, 1j),
     lambda c, p: c._select_site(p, None),
     lambda c, p: c._select_period(p, 30),
     lambda c, p: c._select_element_dropdown(p, None, "x"),
     lambda c, p: c._select_element_dropdown(p, "sel", b"x"),
     lambda c, p: c._fill_keyword_form(p)],
)
def test_wrong_argument_types_are_refused_before_the_page_is_touched(collector, call):
    page = FakePage()
    with pytest.raises(TypeError):
        call(collector, page)
    assert page.log == []
