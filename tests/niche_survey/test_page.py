"""Whole pages: the market table, its row pairing and the records."""

from pathlib import Path

import pytest

from vendra.seller_sprite.api import niche_survey as ns

PAGE = Path(__file__).parent / "data" / "market_page.html"

MAIN_KEYS = [
    "rank", "market", "marketCn", "sampleQuantity", "totalSales", "avgSales",
    "headListingAvgSales", "monopoly", "avgRevenue", "headListingAvgRevenue", "avgReviews",
    "avgRating", "avgBsr", "headListingAvgBsr", "avgSellers", "avgPrice", "sellerTypes",
    "productConcentration", "brandConcentration", "sellerConcentration", "newCount", "newRatio",
    "totalProducts", "returnRate", "categoryReturnRate", "sampleProducts", "sampleBrands",
    "sampleSellers", "fbaRatio", "amzRatio", "fbmRatio",
]

# Market 1: a complete main row and detail row (the second short row after
# it belongs to nobody). The market whose cell holds a nested table is lost,
# and the page ends inside the last market's row.
MARKET_1 = {
    "rank": 1, "market": "Kitchen Storage", "marketCn": "厨房收纳",
    "sampleQuantity": "商品: 1,234\n品牌:\n56\n卖家: 78", "totalSales": 123456,
    "avgSales": 800, "headListingAvgSales": 1500, "monopoly": 35.5,
    "avgRevenue": 12345.67, "headListingAvgRevenue": 23456.78, "avgReviews": 320,
    "avgRating": 4.5, "avgBsr": 2345, "headListingAvgBsr": 512, "avgSellers": 12,
    "avgPrice": 25.99, "sellerTypes": "FBA: 45.5%\nAMZ: 5%\nFBM: 49.5%",
    "productConcentration": 35.5, "brandConcentration": 20.0, "sellerConcentration": None,
    "newCount": 18, "newRatio": 12.5, "totalProducts": 5000, "returnRate": "3.2%",
    "categoryReturnRate": "4.1%", "sampleProducts": 1234, "sampleBrands": 56,
    "sampleSellers": 78, "fbaRatio": 45.5, "amzRatio": 5, "fbmRatio": 49.5,
    "nodeIdPath": "1055398:3206325",
    "marketPath": "Home & Kitchen:Storage & Organization:Boxes",
    "marketPathCn": "家居厨房:收纳", "ebcRatio": 12, "newAvgReviews": 85,
    "newAvgPrice": 21.99, "newAvgRating": None, "newAvgSales": 1200, "newAvgRevenue": 26388,
    "avgWeight": "1.2 pounds", "avgVolume": "340 in³", "avgProfit": 38.5,
    "sellerNation": "CN", "searchPurchaseRatio": "1.5%",
    "categorySearchPurchaseRatio": "同类目搜索购买比: 0.8%",
}

# Market 2: no detail row. Its seller-type cell keeps the raw script text,
# the comment in the sales cell yields nothing, "&amp;amp;" ends as "&".
MARKET_2 = {
    "rank": 2, "market": "Bath & Shower", "marketCn": "浴室 & 淋浴", "sampleQuantity": "N/A",
    "totalSales": 98765, "avgSales": None, "headListingAvgSales": None, "monopoly": None,
    "avgRevenue": 1000, "headListingAvgRevenue": 20, "avgReviews": None, "avgRating": None,
    "avgBsr": None, "headListingAvgBsr": None, "avgSellers": 7, "avgPrice": 7,
    "sellerTypes": 'FBA: 60%if (a < b && c) { d = "<td>FBA: 1%</td>"; }\nAMZ: 40 %',
    "productConcentration": None, "brandConcentration": None, "sellerConcentration": None,
    "newCount": 0, "newRatio": 0, "totalProducts": 1, "returnRate": "—",
    "categoryReturnRate": "", "sampleProducts": None, "sampleBrands": None,
    "sampleSellers": None, "fbaRatio": 60, "amzRatio": None, "fbmRatio": None,
}

# Market 3: odd figures, and a detail cell whose two figures written in
# adjacent blocks run into one line.
MARKET_3 = {
    "rank": 3, "market": "", "marketCn": "宠物用品", "sampleQuantity": "商品：9\n品牌: 3.0",
    "totalSales": -12, "avgSales": 0.5, "headListingAvgSales": None, "monopoly": None,
    "avgRevenue": -3.5, "headListingAvgRevenue": None, "avgReviews": 5, "avgRating": None,
    "avgBsr": None, "headListingAvgBsr": None, "avgSellers": 9.99, "avgPrice": 9.99,
    "sellerTypes": "FBA: 45\nAMZ: 1,5%", "productConcentration": None,
    "brandConcentration": None, "sellerConcentration": 125.0, "newCount": 2, "newRatio": None,
    "totalProducts": 1234, "returnRate": "5%", "categoryReturnRate": "", "sampleProducts": None,
    "sampleBrands": 3, "sampleSellers": None, "fbaRatio": None, "amzRatio": 15, "fbmRatio": None,
    "nodeIdPath": "", "marketPathCn": "", "ebcRatio": None, "newAvgReviews": None,
    "newAvgPrice": None, "newAvgRating": None, "newAvgSales": 300, "newAvgRevenue": None,
    "avgWeight": "0.5 kg", "avgVolume": "", "avgProfit": None, "sellerNation": "",
    "searchPurchaseRatio": "N/A",
}


def items(record):
    return [(key, value, type(value)) for key, value in record.items()]


def test_saved_page_gives_every_market_with_its_keys_in_order():
    records = ns.parse_niche_survey_html(PAGE.read_text(encoding="utf-8"))
    assert [items(r) for r in records] == [items(MARKET_1), items(MARKET_2), items(MARKET_3)]
    assert list(records[1]) == MAIN_KEYS


def test_host_tokenizer_collects_the_same_rows_from_the_page():
    html = PAGE.read_text(encoding="utf-8")
    parser = ns._NicheSurveyTableParser()
    parser.feed(html)
    assert ns._table_rows(html) == parser.rows
    # The nested table's inner row stands alone; the truncated row is missing.
    assert [len(row) for row in parser.rows] == [15, 1, 1, 1, 15, 16, 1]


def td(*lines):
    return "<td>" + "<br>".join(lines) + "</td>"


def main_row(rank):
    return "<tr>" + td(str(rank)) + td(f"Market {rank}") + td() * 13 + "</tr>"


def detail_row(figure):
    return f"<tr>{td('平均重量: ' + figure)}</tr>"


def table(*rows, attrs='id="table-condition-search"'):
    return f"<table {attrs}>" + "".join(rows) + "</table>"


def test_each_main_row_takes_only_the_short_row_right_after_it():
    html = table(
        detail_row("0 kg"),  # before any main row: ignored
        main_row(1), detail_row("1 kg"), detail_row("x kg"),
        main_row(2),
        "<tr><th>header</th></tr>",
        main_row(3), "<tr><th>header</th></tr>", detail_row("3 kg"),
    )
    records = ns.parse_niche_survey_html(html)
    assert [(r["rank"], r.get("avgWeight")) for r in records] == [(1, "1 kg"), (2, None), (3, "3 kg")]


def test_result_tables_are_read_in_document_order_and_others_never():
    html = (
        table(main_row(1), attrs='id="table-condition-search "')
        + table(main_row(2), attrs='ID="table-condition-search"')
        + table(main_row(3), attrs='id="Table-Condition-Search"')
        + table(main_row(4), attrs="class=x")
        + table(main_row(5), attrs='id="x" id="table-condition-search"')
        + table(main_row(6), attrs='id="table-condition&#45;search"')
    )
    assert [r["rank"] for r in ns.parse_niche_survey_html(html)] == [2, 5, 6]


@pytest.mark.parametrize(
    "html",
    [
        "",
        "<html><body>no table</body></html>",
        table("<tr>" + td("1") * 14 + "</tr>"),
        table(main_row(1)[:-5]),  # the page ends before the row's end tag
    ],
)
def test_pages_without_main_rows_give_no_records(html):
    assert ns.parse_niche_survey_html(html) == []


def test_a_row_of_sixteen_cells_is_a_main_row():
    html = table("<tr>" + td("7") + td("M") + td() * 12 + td("99") + td("extra") + "</tr>")
    (record,) = ns.parse_niche_survey_html(html)
    assert list(record) == MAIN_KEYS and record["rank"] == 7


@pytest.mark.parametrize("value", [None, b"<table>", 3, ["<table>"]])
def test_non_text_pages_are_refused(value):
    with pytest.raises(TypeError):
        ns.parse_niche_survey_html(value)


def test_records_are_new_on_every_call():
    html = table(main_row(1), detail_row("1 kg"))
    first = ns.parse_niche_survey_html(html)
    first[0]["rank"] = 99
    assert ns.parse_niche_survey_html(html)[0]["rank"] == 1
