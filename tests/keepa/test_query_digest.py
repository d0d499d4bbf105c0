"""Search-insights shaping: number formats, currency choice, row keys and sheets."""

import dataclasses
import math
import random

import pytest

from deep_values import DEPTHS, nested, wrapped
from vendra.keepa import query_digest as qd

USD = qd.CurrencyConfig("USD", 2)
JPY = qd.CurrencyConfig("JPY", 0)


def same(a, b):
    """Equal values of the same type (1 and 1.0 differ here); NaN equals NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------- number formats


@pytest.mark.parametrize(
    "value, currency, expected",
    [
        (999, USD, 9.99),
        (2500, USD, 25.0),
        (-250, USD, -2.5),
        (" 999 ", USD, 9.99),
        (267.5, USD, 2.67),  # the quotient's double lies just below 2.675
        (12.5, USD, 0.12),  # exact halves go to the even digit
        (37.5, USD, 0.38),
        ("1_000", USD, 10.0),
        (-1, USD, None),  # Keepa's "no data"
        ("-1", USD, None),
        ("-1.0", USD, None),
        (None, USD, None),
        (True, USD, None),
        ("n/a", USD, None),
        ("1,234", USD, None),
        ([999], USD, None),
        ("inf", USD, math.inf),
        ("nan", USD, math.nan),
        (150, JPY, 150),
        (150.9, JPY, 150),  # cut, not rounded
        (-2.7, JPY, -2),
        ("-1", JPY, None),
    ],
)
def test_format_money(value, currency, expected):
    assert same(qd._format_money(value, currency), expected)


@pytest.mark.parametrize("value", ["inf", "-inf", "nan"])
def test_money_without_decimals_refuses_non_finite(value):
    with pytest.raises((OverflowError, ValueError)):
        qd._format_money(value, JPY)


@pytest.mark.parametrize(
    "value, expected",
    [
        (12, "12%"),
        (12.5, "12.5%"),
        (" 7.50 ", "7.5%"),
        ("12.50", "12.5%"),
        (33.333333, "33.3333%"),
        (100, "100%"),
        (-1, "-1%"),  # no special meaning here
        (0.12, "0.12%"),  # never scaled
        (0.0001, "0.0001%"),
        (0.00001, "1e-05%"),
        (123456, "123456%"),
        (1234567, "1.23457e+06%"),
        (999999.7, "1e+06%"),
        ("inf", "inf%"),
        ("-inf", "-inf%"),
        ("nan", "nan%"),
        ("abc", None),
        ("", None),
        ("   ", None),
        (None, None),
        (False, None),
    ],
)
def test_format_percent(value, expected):
    assert qd._format_percent(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [(45, 4.5), (47, 4.7), (0, 0.0), ("47", 4.7), (-1, None), (None, None), ("x", None),
     ("inf", math.inf), ("nan", math.nan), ("-inf", None)],
)
def test_format_rating(value, expected):
    assert same(qd._format_rating(value), expected)


@pytest.mark.parametrize(
    "value, number, integer",
    [
        (3.9, 3.9, 3),
        (-3.9, -3.9, -3),
        ("5", 5.0, 5),
        (" +1e2 ", 100.0, 100),
        ("1_000", 1000.0, 1000),
        (7, 7.0, 7),
        (True, None, None),
        (None, None, None),
        ("0x10", None, None),
        ("12%", None, None),
        ("", None, None),
        ({}, None, None),
    ],
)
def test_parse_number_and_int(value, number, integer):
    assert same(qd._parse_number(value), number)
    assert same(qd._parse_int(value), integer)


def test_parse_number_fuzz():
    """Random texts give a float or None, never a crash or another error."""
    rng = random.Random(3)
    alphabet = "0123456789+-eE._ infatyINFATY\t\n,%x\u00a0\u0661\ud800"
    for _ in range(20000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        result = qd._parse_number(text)
        assert result is None or isinstance(result, float)
        assert qd._format_percent(text) is None or qd._format_percent(text).endswith("%")


# ---------------------------------------------------------------- currency


@pytest.mark.parametrize(
    "site, domain_id, code, decimals",
    [
        ("US", None, "USD", 2),
        ("de", None, "EUR", 2),
        ("UK", None, "GBP", 2),
        ("GB", None, "GBP", 2),
        ("JP", None, "JPY", 0),
        ("BR", None, "BRL", 2),
        ("", None, "USD", 2),
        ("ZZ", None, "USD", 2),
        ("US", "5", "JPY", 0),
        ("DE", 7, "USD", 2),  # a numeric domain wins, even without a currency
        ("DE", 0, "USD", 2),
        ("DE", -3, "USD", 2),
        ("DE", 13, "USD", 2),
        ("DE", 2.9, "GBP", 2),
        ("DE", "abc", "EUR", 2),  # unreadable: the site decides
        ("DE", True, "EUR", 2),
    ],
)
def test_currency_for(site, domain_id, code, decimals):
    assert qd._currency_for(site=site, domain_id=domain_id) == qd.CurrencyConfig(code, decimals)


def test_tables():
    assert list(qd.SITE_DOMAIN) == ["US", "GB", "UK", "DE", "FR", "JP", "CA", "IT", "ES", "IN", "MX", "BR"]
    assert list(qd.DOMAIN_CURRENCY) == [1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12]
    assert qd._currency_for(site="JP") is qd.DOMAIN_CURRENCY[5]
    with pytest.raises(dataclasses.FrozenInstanceError):
        USD.code = "EUR"


@pytest.mark.parametrize("domain_id", ["inf", "nan", math.inf])
def test_non_finite_domain_is_an_error(domain_id):
    with pytest.raises((OverflowError, ValueError)):
        qd.format_search_insights_object({}, domain_id=domain_id)


# ---------------------------------------------------------------- main row


def test_empty_object_defaults():
    export = qd.format_search_insights_export({})
    assert export.main_rows == [
        {"rowSource": "searchInsights", "currencyCode": "USD", "currencyDecimals": 2, "searchInsightsRaw": {}}
    ]
    assert list(export.main_rows[0]) == ["rowSource", "currencyCode", "currencyDecimals", "searchInsightsRaw"]
    assert (export.brand_rows, export.seller_rows, export.category_rows) == ([], [], [])
    assert list(export.extra_sheets()) == ["search_insights"]
    assert list(export.to_dict()) == [
        "search_insights",
        "search_insight_brands",
        "search_insight_sellers",
        "search_insight_categories",
    ]


FULL = {
    "avgRating": 45,
    "hasCouponPercent": "abc",
    "avgBuyBox365": 12.5,
    "avgBuyBox": 2599,
    "isFBAPercent": 12,
    "relatedCategories": [123, "456", None, 7.0],
    "topBrandsWithCounts": {"B": 5, "A": 3},
    "topSellersWithCounts": {"S1": 9},
    "avgDeltaPercent30BuyBox": "12.50",
}


def test_main_row_key_order_and_values():
    row = qd.format_search_insights_object(FULL, site="de", domain_id="3", query_name="yoga mat")
    assert list(row) == list(FULL) + [
        "rowSource",
        "queryName",
        "domainId",
        "avgBuyBoxRaw", "avgBuyBoxAmount", "avgBuyBoxCurrency",
        "avgBuyBox365Raw", "avgBuyBox365Amount", "avgBuyBox365Currency",
        "avgDeltaPercent30BuyBoxDisplay",
        "isFBAPercentDisplay",
        "hasCouponPercentDisplay",
        "avgRatingRaw", "avgRatingStars",
        "relatedCategoryCount", "relatedCategoriesJoined",
        "topBrandCount", "topBrandsJoined",
        "topSellerCount", "topSellersJoined",
        "currencyCode", "currencyDecimals",
        "searchInsightsRaw",
    ]  # fmt: skip
    derived = {k: row[k] for k in list(row)[len(FULL):]}
    assert derived == {
        "rowSource": "searchInsights",
        "queryName": "yoga mat",
        "domainId": 3,
        "avgBuyBoxRaw": 2599, "avgBuyBoxAmount": 25.99, "avgBuyBoxCurrency": "EUR",
        "avgBuyBox365Raw": 12.5, "avgBuyBox365Amount": 0.12, "avgBuyBox365Currency": "EUR",
        "avgDeltaPercent30BuyBoxDisplay": "12.5%",
        "isFBAPercentDisplay": "12%",
        "hasCouponPercentDisplay": None,
        "avgRatingRaw": 45, "avgRatingStars": 4.5,
        "relatedCategoryCount": 4, "relatedCategoriesJoined": "123, 456, None, 7.0",
        "topBrandCount": 2, "topBrandsJoined": "B:5, A:3",
        "topSellerCount": 1, "topSellersJoined": "S1:9",
        "currencyCode": "EUR", "currencyDecimals": 2,
        "searchInsightsRaw": FULL,
    }  # fmt: skip
    assert row["searchInsightsRaw"] is FULL  # shared, not copied
    assert "rowSource" not in FULL  # the object given is never changed


def test_derived_keys_already_in_the_object_keep_their_place():
    obj = {"rowSource": "other", "avgBuyBox": -1, "avgBuyBox90": None, "currencyCode": "XXX", "x": 1,
           "avgBuyBoxRaw": "stale"}
    row = qd.format_search_insights_object(obj)
    assert list(row)[:6] == ["rowSource", "avgBuyBox", "avgBuyBox90", "currencyCode", "x", "avgBuyBoxRaw"]
    assert row["rowSource"] == "searchInsights"
    assert row["currencyCode"] == "USD"
    assert (row["avgBuyBoxRaw"], row["avgBuyBoxAmount"], row["avgBuyBoxCurrency"]) == (-1, None, "USD")
    assert (row["avgBuyBox90Raw"], row["avgBuyBox90Amount"], row["avgBuyBox90Currency"]) == (None, None, "USD")
    assert "avgBuyBox365Raw" not in row  # missing key: no derived keys


@pytest.mark.parametrize(
    "domain_id, shown, code",
    [
        ("5", 5, "JPY"),
        (7, 7, "USD"),
        (0, 0, "USD"),
        ("0", "0", "USD"),  # zero keeps the caller's value
        ("abc", "abc", "USD"),
        (True, True, "USD"),
        (2.9, 2, "GBP"),
    ],
)
def test_domain_id_shown(domain_id, shown, code):
    row = qd.format_search_insights_object({"avgBuyBox": 150.9}, domain_id=domain_id)
    assert same(row["domainId"], shown)
    assert row["currencyCode"] == code
    if code == "JPY":
        assert same(row["avgBuyBoxAmount"], 150)
        assert row["currencyDecimals"] == 0


@pytest.mark.parametrize("query_name", [None, ""])
def test_no_query_name(query_name):
    export = qd.format_search_insights_export(FULL, query_name=query_name)
    rows = export.main_rows + export.brand_rows + export.seller_rows + export.category_rows
    assert all("queryName" not in row for row in rows)


def test_wrong_shapes_inside_the_object_are_passed_over():
    obj = {"relatedCategories": {"a": 1}, "topBrandsWithCounts": ["x"], "topSellersWithCounts": "S"}
    export = qd.format_search_insights_export(obj)
    row = export.main_rows[0]
    for key in ("relatedCategoryCount", "relatedCategoriesJoined", "topBrandCount", "topBrandsJoined",
                "topSellerCount", "topSellersJoined"):
        assert key not in row
    assert export.to_dict()["search_insight_categories"] == []
    assert list(export.extra_sheets()) == ["search_insights"]


# ---------------------------------------------------------------- breakdown rows


def test_breakdown_rows():
    export = qd.format_search_insights_export(FULL, query_name="q")
    assert export.brand_rows == [
        {"rank": 1, "brand": "B", "productCount": 5, "queryName": "q"},
        {"rank": 2, "brand": "A", "productCount": 3, "queryName": "q"},
    ]
    assert [list(r) for r in export.brand_rows] == [["rank", "brand", "productCount", "queryName"]] * 2
    assert export.seller_rows == [{"rank": 1, "sellerId": "S1", "buyBoxOccurrenceCount": 9, "queryName": "q"}]
    assert export.category_rows == [
        {"index": 1, "categoryId": "123", "queryName": "q"},
        {"index": 2, "categoryId": "456", "queryName": "q"},
        {"index": 3, "categoryId": "None", "queryName": "q"},
        {"index": 4, "categoryId": "7.0", "queryName": "q"},
    ]
    assert export.main_rows[0]["queryName"] == "q"


def test_private_row_builders():
    assert qd._map_count_rows({1: None}, key_field="k", count_field="c", query_name=None) == [
        {"rank": 1, "k": "1", "c": None}
    ]
    assert qd._map_count_rows(None, key_field="k", count_field="c", query_name="q") == []
    assert qd._category_rows((1, 2), query_name=None) == []
    assert qd._join_map_counts({}) == ""
    assert qd._join_map_counts({"A": 3, 2: 1.5}) == "A:3, 2:1.5"


@pytest.mark.parametrize("depth", DEPTHS)
def test_texts_of_deep_values(depth):
    # Breakdown values as deep as the interpreter's json may decode them.
    deep = wrapped({"id": 7}, depth)
    shown = nested(depth, "{'id': 7}")
    row = qd.format_search_insights_object(
        {"relatedCategories": [deep], "topBrandsWithCounts": {"b": deep}})
    assert row["relatedCategoriesJoined"] == shown
    assert row["topBrandsJoined"] == "b:" + shown
    export = qd.format_search_insights_export({"relatedCategories": [deep]})
    assert export.category_rows[0]["categoryId"] == shown


def test_sheets_hand_out_the_exports_own_lists():
    export = qd.format_search_insights_export(FULL)
    sheets = export.extra_sheets()
    assert list(sheets) == ["search_insights", "search_insight_brands", "search_insight_sellers",
                            "search_insight_categories"]
    assert sheets["search_insight_brands"] is export.brand_rows
    assert export.to_dict()["search_insights"] is export.main_rows
    export.brand_rows = []  # mutable record
    assert "search_insight_brands" not in export.extra_sheets()
    assert export.to_dict()["search_insight_brands"] == []
    assert export == qd.FormattedSearchInsightsExport(export.main_rows, [], export.seller_rows, export.category_rows)


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("value", [None, [], "text", 5])
def test_non_record_gives_none(value):
    assert qd.format_search_insights_export(value) is None
    with pytest.raises(TypeError):
        qd.format_search_insights_object(value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: qd.format_search_insights_export({}, site=None),
        lambda: qd.format_search_insights_export({}, query_name=5),
        lambda: qd.format_search_insights_export({}, "US"),  # options by name only
        lambda: qd._join_map_counts([]),
        lambda: qd._currency_for(site=1),
    ],
)
def test_wrong_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qd.format_search_insights_object({}, "US"),
         "format_search_insights_object() takes 1 positional argument but 2 were given"),
        (lambda: qd._currency_for("US"), "_currency_for() takes 0 positional arguments but 1 was given"),
        (lambda: qd._currency_for(domain_id=1), "_currency_for() missing 1 required keyword-only argument: 'site'"),
        (lambda: qd._map_count_rows({}, key_field="k"),
         "_map_count_rows() missing 2 required keyword-only arguments: 'count_field' and 'query_name'"),
        (lambda: qd._category_rows([], None), "_category_rows() takes 1 positional argument but 2 were given"),
        (lambda: qd.FormattedSearchInsightsExport([], [], [], []).extra_sheets([]),
         "FormattedSearchInsightsExport.extra_sheets() takes 1 positional argument but 2 were given"),
    ],
)
def test_calls_are_bound_as_python_binds_them(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_positional_parameters_can_be_named():
    assert qd._format_money(value=999, currency=USD) == 9.99
    assert qd._currency_for(site="JP") == JPY
    assert qd.format_search_insights_export(search_insights={}).main_rows[0]["currencyCode"] == "USD"


def test_hostile_str_cannot_crash_the_joins():
    """A key whose text form empties the record being joined ends the join
    as the Python loop over its items() ends."""
    victim = {}

    class Key:
        def __str__(self):
            victim.clear()
            return "k"

    victim.update({Key(): 1, "b": 2})
    with pytest.raises(RuntimeError) as python:
        ", ".join(f"{k}:{v}" for k, v in victim.items())
    victim.update({Key(): 1, "b": 2})
    with pytest.raises(RuntimeError, match=f"^{python.value}$"):
        qd._join_map_counts(victim)
    items = [1, 2]

    class Elem:
        def __str__(self):
            items.clear()
            return "e"

    items.insert(0, Elem())
    row = qd.format_search_insights_object({"relatedCategories": items})
    assert row["relatedCategoriesJoined"] == "e"
