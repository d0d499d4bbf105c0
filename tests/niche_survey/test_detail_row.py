"""The detail-row merge: market link, category path and labelled figures."""

import pytest

from vendra.seller_sprite.api import niche_survey as ns

MARKET_PAGE = "/v3/market-research?marketId="

ALWAYS = [
    "marketPathCn", "ebcRatio", "newAvgReviews", "newAvgPrice", "newAvgRating", "newAvgSales",
    "newAvgRevenue", "avgWeight", "avgVolume", "avgProfit", "sellerNation",
]


def merged(lines=(), links=()):
    row = {"rank": 1}
    ns._merge_detail_row(row, {"lines": list(lines), "links": [dict(link) for link in links]})
    del row["rank"]
    return row


def link(query="1&nodeIdPath=1:2", tips=None, path=MARKET_PAGE):
    attrs = {"href": path + query}
    if tips is not None:
        attrs["data-tips"] = tips
    return attrs


@pytest.mark.parametrize("cell", [{"lines": [], "links": []}, {}])
def test_empty_detail_cell_adds_the_eleven_plain_keys(cell):
    row = {}
    ns._merge_detail_row(row, cell)
    assert list(row) == ALWAYS
    texts = {"marketPathCn", "avgWeight", "avgVolume", "sellerNation"}
    assert all(row[k] == "" if k in texts else row[k] is None for k in ALWAYS)


def test_full_detail_cell_adds_all_fifteen_keys_in_order_after_the_main_keys():
    lines = [
        "市场路径(中文):", "›", "家居", "A+数量占比: 12%", "新品平均评分数: 85", "新品平均价格: $ 21.99",
        "新品平均星级: 4.3", "新品月均销量: 1,200", "新品月均销售额: $ 26,388", "平均重量: 1.2 pounds",
        "平均体积: 340 in³", "平均毛利率: 38.5%", "卖家所属地: CN", "搜索购买比: 1.5%", "同类目均值:", "2.0%",
    ]
    row = {"rank": 1, "fbmRatio": None}
    ns._merge_detail_row(row, {"lines": lines, "links": [link(tips="查询该市场: A › B")]})
    assert list(row.items()) == [
        ("rank", 1), ("fbmRatio", None), ("nodeIdPath", "1:2"), ("marketPath", "A:B"),
        ("marketPathCn", "家居"), ("ebcRatio", 12), ("newAvgReviews", 85), ("newAvgPrice", 21.99),
        ("newAvgRating", 4.3), ("newAvgSales", 1200), ("newAvgRevenue", 26388),
        ("avgWeight", "1.2 pounds"), ("avgVolume", "340 in³"), ("avgProfit", 38.5),
        ("sellerNation", "CN"), ("searchPurchaseRatio", "1.5%"), ("categorySearchPurchaseRatio", "2.0%"),
    ]


@pytest.mark.parametrize(
    "links, node_id_path, market_path",
    [
        ([link("1&nodeIdPath=1:2", "查询该市场: A › B"), link("2&nodeIdPath=3:4")], "3:4", None),
        ([link("1&nodeIdPath=1:2"), link("2&nodeIdPath=3:4", "查询该市场: C › D")], "3:4", "C:D"),
        ([link("1&nodeIdPath=1:2"), {"href": "/v3/keyword-miner?nodeIdPath=9"}], "1:2", None),
        ([link("1&id=5")], None, None),
        ([{"data-tips": "查询该市场: A"}], None, None),
        ([link("1&nodeIdPath=&x=1")], "", None),
        ([link("1&nodeIdPath=")], "", None),
        ([link("1&nodeIdPath=1%3A2&nodeIdPath=9")], "1:2", None),
        ([link("1&nodeIdPath=1+2%ZZ%FF")], "1 2%ZZ\ufffd", None),
        ([link("1#&nodeIdPath=1:2")], "", None),
        ([link("1&nodeIdPath=1\n:\t2")], "1:2", None),
        ([link("1&nodeIdPath=1", "前缀 查询该市场:  A›B › C  查询该市场: D ")], "1", "A›B:C  查询该市场: D"),
        ([link("1&nodeIdPath=1", "查询该市场:")], "1", ""),
        ([link("1&nodeIdPath=1", path="https://www.example.com" + MARKET_PAGE)], "1", None),
        ([link("1&nodeIdPath=1", path=MARKET_PAGE.upper())], None, None),
    ],
)
def test_market_link(links, node_id_path, market_path):
    row = merged(links=links)
    assert row.get("nodeIdPath") == node_id_path and row.get("marketPath") == market_path
    assert ("nodeIdPath" in row) == (node_id_path is not None)


@pytest.mark.parametrize("host", ["[::1", "[abc]", "a]b"])
def test_a_market_link_the_url_splitting_rejects_fails_the_merge(host):
    with pytest.raises(ValueError):
        merged(links=[{"href": f"//{host}{MARKET_PAGE}1&nodeIdPath=1"}])


def test_a_rejected_market_link_fails_the_whole_read():
    cells = "".join(f"<td>{i}</td>" for i in range(15))
    page = (
        f'<table id="table-condition-search"><tr>{cells}</tr>'
        f'<tr><td><a href="http://[::1{MARKET_PAGE}1&amp;nodeIdPath=1">x</a></td></tr></table>'
    )
    with pytest.raises(ValueError):
        ns.parse_niche_survey_html(page)


def test_url_helpers_are_read_from_the_module_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(ns, "parse_qs", lambda query: calls.append(query) or {"nodeIdPath": ["patched"]})
    assert merged(links=[link("1&nodeIdPath=1")])["nodeIdPath"] == "patched"
    assert calls == ["marketId=1&nodeIdPath=1"]


@pytest.mark.parametrize(
    "lines, path",
    [
        (["市场路径(中文):", "›", "A", "›", "市场分析", "B", "x: y", "C"], "A:B"),
        (["市场路径(中文): A", "›", "B"], ""),
        (["路径", "市场路径(中文):"], ""),
        (["市场路径(中文):", "A", "市场路径(中文):", "B"], "A"),
        (["x", " 市场路径(中文):", "A"], ""),
    ],
)
def test_market_path_cn(lines, path):
    assert ns._path_after(lines, "市场路径(中文):") == path
    assert merged(lines)["marketPathCn"] == path


@pytest.mark.parametrize(
    "lines, key, value",
    [
        (["A+数量占比: 12%"], "ebcRatio", 12),
        (["A+数量占比: N/A"], "ebcRatio", None),
        (["A+数量占比:", "N/A"], "ebcRatio", None),
        (["A+数量占比:", "x", "a: 1", "", "7%"], "ebcRatio", None),
        (["A+数量占比:", "x", "a: 1", "7%"], "ebcRatio", 7),
        (["A+数量占比:", "x", "y", "z", "7%", "A+数量占比:", "8%"], "ebcRatio", 8),
        (["A+数量占比:12%"], "ebcRatio", 12),
        (["新品平均星级:  4.5 颗星 "], "newAvgRating", 4.5),
        (["卖家所属地: 中国大陆"], "sellerNation", "中国大陆"),
        (["卖家所属地:", "中国大陆"], "sellerNation", ""),
        (["平均重量:", "0.5 kg"], "avgWeight", "0.5 kg"),
        (["平均体积:", "体积: 3"], "avgVolume", ""),
        (["平均毛利率: -12.5%"], "avgProfit", -12.5),
    ],
)
def test_labelled_figures(lines, key, value):
    result = merged(lines)[key]
    assert result == value and type(result) is type(value)


@pytest.mark.parametrize(
    "lines, values",
    [
        (["搜索购买比:", "1.5%", "同类目均值:", "2.0%"], ["1.5%", "2.0%"]),
        (["搜索购买比: 1.5%", "同类目搜索购买比: 0.8%"], ["1.5%", "同类目搜索购买比: 0.8%"]),
        (["搜索购买比:", "暂无", "平均重量:"], []),
        (["搜索购买比: N/A"], ["N/A"]),
        (["搜索购买比: N/A", "x", "n/a", "9"], ["N/A", "n/a"]),
        (["搜索购买比: 暂无", "同类目均值 :", "1%"], ["暂无"]),
        (["搜索购买比:", "1%", "平均重量: 3 kg", "2%"], ["1%", "平均重量: 3 kg"]),
        (["x", "搜索购买比:", "1%", "搜索购买比:", "2%"], ["1%"]),
        (["搜索购买比"], []),
    ],
)
def test_values_after(lines, values):
    assert ns._values_after(lines, "搜索购买比:", count=2) == values
    row = merged(lines)
    written = [row[k] for k in ("searchPurchaseRatio", "categorySearchPurchaseRatio") if k in row]
    assert written == values


def test_values_after_takes_its_count_by_keyword_only():
    assert ns._values_after(["搜索购买比: 1", "2", "3"], "搜索购买比:", count=3) == ["1", "2", "3"]
    with pytest.raises(TypeError):
        ns._values_after(["搜索购买比: 1"], "搜索购买比:", 2)


@pytest.mark.parametrize(
    "value, is_value, is_secondary",
    [
        (" 1.5% ", True, False),
        ("n/A", True, False),
        ("N/A 暂无", False, False),
        ("", False, False),
        ("٣", True, False),
        ("同类目均值", False, True),
        (" 同类目搜索购买比::: ", False, True),
        ("同类目均值 :", False, False),
        ("同类目均值:1%", True, False),
    ],
)
def test_value_tests(value, is_value, is_secondary):
    assert ns._is_value(value) is is_value
    assert ns._is_secondary_value_label(value) is is_secondary


@pytest.mark.parametrize(
    "call",
    [
        lambda: ns._merge_detail_row([], {}),
        lambda: ns._merge_detail_row({}, None),
        lambda: ns._merge_detail_row({}, {"links": [{"href": 5}]}),
        lambda: ns._merge_detail_row({}, {"links": ["/v3"]}),
        lambda: ns._path_after(("a",), "a"),
        lambda: ns._value_after(["a"], None),
        lambda: ns._values_after(["a"], "a", count="2"),
        lambda: ns._is_value(None),
        lambda: ns._is_secondary_value_label(1),
    ],
)
def test_wrong_kinds_are_refused(call):
    with pytest.raises(TypeError):
        call()
