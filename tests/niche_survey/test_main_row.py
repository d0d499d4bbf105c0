"""The main-row record and its cell readers."""

import random

import pytest

from vendra.seller_sprite.api import niche_survey as ns


def cell(*lines):
    return {"lines": list(lines), "links": []}


def row(**cells):
    cells_by_index = {int(k[1:]): v for k, v in cells.items()}
    return [cells_by_index.get(i, cell()) for i in range(15)]


def test_row_without_lines_gives_every_key_empty():
    record = ns._parse_main_row([cell() for _ in range(15)])
    texts = {"market", "marketCn", "sampleQuantity", "sellerTypes", "returnRate", "categoryReturnRate"}
    assert len(record) == 31
    assert all(value == "" if key in texts else value is None for key, value in record.items())


def test_row_with_only_rank_and_title_still_has_all_keys():
    record = ns._parse_main_row(row(c0=cell("1"), c1=cell("Kitchen")))
    assert len(record) == 31 and record["rank"] == 1 and record["market"] == "Kitchen"


def test_cells_missing_lines_or_records_are_told_apart():
    assert ns._parse_main_row([{} for _ in range(15)])["rank"] is None
    with pytest.raises(IndexError):
        ns._parse_main_row([cell()] * 13)
    with pytest.raises(TypeError):
        ns._parse_main_row([cell()] * 5 + [["x"]] + [cell()] * 9)


@pytest.mark.parametrize(
    "lines, title, chinese",
    [
        (["第3名", "Kitchen Storage", "(厨房收纳)"], "Kitchen Storage", "厨房收纳"),
        (["(厨房收纳)"], "", "厨房收纳"),
        (["A", "(一)", "B", "(二)"], "A", "二"),
        (["( 空格 )"], "", " 空格 "),
        (["()"], "", ""),
        (["(", ")"], "(", ""),
        (["（全角）"], "（全角）", ""),
        ([], "", ""),
    ],
)
def test_market_names(lines, title, chinese):
    assert ns._market_title(cell(*lines)) == title
    assert ns._market_cn(cell(*lines)) == chinese


@pytest.mark.parametrize(
    "lines, sellers, price",
    [(["12", "25.99"], 12, 25.99), (["12"], 12, 12), (["n/a", "$ ٢٥"], None, 25), ([], None, None)],
)
def test_sellers_and_price(lines, sellers, price):
    record = ns._parse_main_row(row(c8=cell(*lines)))
    assert (record["avgSellers"], record["avgPrice"]) == (sellers, price)


def test_last_number_line_takes_any_decimal_digit():
    assert ns._last_number_line(cell("9", "价格 ٣", "无")) == "价格 ٣"
    assert ns._last_number_line(cell("无")) == ""


@pytest.mark.parametrize(
    "lines, concentrations",
    [
        (["商品", "35.5%", "品牌:", "20%", "卖家"], (35.5, 20.0, None)),
        (["商品", "N/A", "商品", "50%"], (None, None, None)),
        (["商品: 35%"], (None, None, None)),
        (["商品：", "35%"], (None, None, None)),
        (["卖家::", "12,5%"], (None, None, 125.0)),
        (["品牌", "x", "品牌", "3"], (None, None, None)),
    ],
)
def test_percent_after_label(lines, concentrations):
    record = ns._parse_main_row(row(c10=cell(*lines)))
    got = (record["productConcentration"], record["brandConcentration"], record["sellerConcentration"])
    assert got == concentrations
    assert all(value is None or type(value) is float for value in got)


@pytest.mark.parametrize(
    "lines, counts",
    [
        (["商品: 1,234", "品牌: 56", "卖家: 78"], {"sampleProducts": 1234, "sampleBrands": 56, "sampleSellers": 78}),
        (["商品:", "1,234"], {"sampleProducts": 1234, "sampleBrands": None, "sampleSellers": None}),
        (["商品：1,234"], {"sampleProducts": None, "sampleBrands": None, "sampleSellers": None}),
        (["新商品:7 商品:8"], {"sampleProducts": 7, "sampleBrands": None, "sampleSellers": None}),
        (["商品: x 商品: 9"], {"sampleProducts": 9, "sampleBrands": None, "sampleSellers": None}),
    ],
)
def test_sample_counts(lines, counts):
    result = ns._sample_counts(cell(*lines))
    assert list(result.items()) == list(counts.items())


@pytest.mark.parametrize(
    "lines, ratios",
    [
        (["FBA: 45.5%", "AMZ: 5%", "FBM: 49.5%"], {"fbaRatio": 45.5, "amzRatio": 5, "fbmRatio": 49.5}),
        (["FBA: 45", "AMZ: 5 %", "FBM:", "9%"], {"fbaRatio": None, "amzRatio": None, "fbmRatio": 9}),
        (["FBA: 45 FBA: 46%"], {"fbaRatio": 46, "amzRatio": None, "fbmRatio": None}),
    ],
)
def test_seller_type_ratios(lines, ratios):
    assert list(ns._seller_type_ratios(cell(*lines)).items()) == list(ratios.items())


def test_labelled_figures_match_the_host_patterns():
    rng = random.Random(3)
    alphabet = ["商品:", "品牌:", "FBA:", "AMZ:", "商", ":", " ", "\n", "\u3000", "1", "٣", ",", ".", "%", "x"]
    patterns = [
        ("sampleProducts", r"商品:\s*([\d,.]+)", ns._sample_counts),
        ("sampleBrands", r"品牌:\s*([\d,.]+)", ns._sample_counts),
        ("fbaRatio", r"FBA:\s*([\d,.]+%)", ns._seller_type_ratios),
        ("amzRatio", r"AMZ:\s*([\d,.]+%)", ns._seller_type_ratios),
    ]
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        for key, pattern, read in patterns:
            assert read(cell(text))[key] == ns._number(ns._match(text, pattern)), (text, pattern)


def test_return_rates_stay_text():
    record = ns._parse_main_row(row(c13=cell("3.2%", "4.1%")))
    assert (record["returnRate"], record["categoryReturnRate"]) == ("3.2%", "4.1%")


def test_cells_beyond_the_fourteenth_are_not_read():
    cells = row() + [cell("99")]
    cells[14] = "not a cell"
    assert ns._parse_main_row(cells)["rank"] is None


def test_lines_changed_while_being_read_do_not_disturb_the_record():
    lines = []

    class Shrinking:
        def __str__(self):
            lines.clear()
            return "5"

    lines += [Shrinking(), "7", "9%"]
    record = ns._parse_main_row(row(c4={"lines": lines}))
    assert (record["avgSales"], record["headListingAvgSales"], record["monopoly"]) == (5, 7, 9)
