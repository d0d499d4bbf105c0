"""Keepa minute conversions and the response time walk."""

import math

import pytest

from deep_values import DEPTHS
from vendra.keepa import time as kt

OFFSET = 21564000


@pytest.mark.parametrize(
    "value, seconds, millis, utc",
    [
        (100, (100 + OFFSET) * 60, (100 + OFFSET) * 60000, "2011-01-01T01:40:00Z"),
        (" 100 ", (100 + OFFSET) * 60, (100 + OFFSET) * 60000, "2011-01-01T01:40:00Z"),
        ("100", (100 + OFFSET) * 60, (100 + OFFSET) * 60000, "2011-01-01T01:40:00Z"),
        (101, (101 + OFFSET) * 60, (101 + OFFSET) * 60000, "2011-01-01T01:41:00Z"),
        (0, OFFSET * 60, OFFSET * 60000, "2011-01-01T00:00:00Z"),
        (0.5, OFFSET * 60 + 30, OFFSET * 60000 + 30000, "2011-01-01T00:00:30Z"),
        (0.01, OFFSET * 60, OFFSET * 60000 + 600, "2011-01-01T00:00:00Z"),
        (-1, (OFFSET - 1) * 60, (OFFSET - 1) * 60000, "2010-12-31T23:59:00Z"),
        (-OFFSET, 0, 0, "1970-01-01T00:00:00Z"),
        (-OFFSET - 0.01, 0, -600, "1970-01-01T00:00:00Z"),  # truncation toward zero
        (-OFFSET - 1, -60, -60000, "1969-12-31T23:59:00Z"),
        (20000000, (20000000 + OFFSET) * 60, (20000000 + OFFSET) * 60000, "2049-01-09T21:20:00Z"),
        ("1_000", (1000 + OFFSET) * 60, (1000 + OFFSET) * 60000, "2011-01-01T16:40:00Z"),
        ("1e2", (100 + OFFSET) * 60, (100 + OFFSET) * 60000, "2011-01-01T01:40:00Z"),
    ],
)
def test_converters(value, seconds, millis, utc):
    assert kt.keepa_minutes_to_unix_seconds(value) == seconds
    assert type(kt.keepa_minutes_to_unix_seconds(value)) is int
    assert kt.keepa_minutes_to_unix_milliseconds(value) == millis
    assert kt.keepa_minutes_to_utc_iso(value) == utc


@pytest.mark.parametrize(
    "value, error, message",
    [
        (True, ValueError, "Keepa time cannot be a boolean"),
        (False, ValueError, "Keepa time cannot be a boolean"),
        ("", ValueError, "Keepa time cannot be empty"),
        ("  \t\n", ValueError, "Keepa time cannot be empty"),
        ("abc", ValueError, "could not convert string to float: 'abc'"),
        (None, ValueError, "could not convert string to float: 'None'"),
        ([1], ValueError, None),
        ({"a": 1}, ValueError, None),
        ("nan", ValueError, None),
        (math.inf, OverflowError, None),
        ("-Infinity", OverflowError, None),
        (1e307, OverflowError, None),  # the product overflows to infinity
        (10**400, OverflowError, None),
    ],
)
def test_converter_errors(value, error, message):
    for convert in (
        kt.keepa_minutes_to_unix_seconds,
        kt.keepa_minutes_to_unix_milliseconds,
        kt.keepa_minutes_to_utc_iso,
    ):
        with pytest.raises(error) as info:
            convert(value)
        if message:
            assert str(info.value) == message


def test_utc_outside_the_calendar_fails():
    with pytest.raises((ValueError, OverflowError, OSError)):
        kt.keepa_minutes_to_utc_iso(1e13)


def test_constants():
    assert kt.KEEPA_TIME_OFFSET_MINUTES == OFFSET
    assert "tracking since" in kt._EXACT_TIME_KEYS and len(kt._EXACT_TIME_KEYS) == 9
    assert "tokensleft" in kt._SKIP_TIME_KEYS and len(kt._SKIP_TIME_KEYS) == 7


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, True),
        (20000000, True),
        (20000000.5, False),
        (-1, False),
        (True, False),
        ("nan", False),
        (math.inf, False),
        (" 5 ", True),
        ("", False),
        (None, False),
        ([5], False),
        (10**400, False),  # too large for a double: left unconverted
    ],
)
def test_minute_value(value, expected):
    assert kt._is_keepa_minute_value(value) is expected


@pytest.mark.parametrize(
    "key, expected",
    [
        ("lastUpdate", True),
        ("last_update", True),
        ("Tracking Since", True),
        ("tracking_since", True),
        ("TRACKING-SINCE", True),
        ("offerLastSeen", True),
        ("buyBoxLastUpdate", True),
        ("tokensLeft", False),
        ("requestTime", False),
        ("timestamp", False),
        ("price", False),
        ("Tracking  Since", False),
    ],
)
def test_key_test(key, expected):
    assert kt._should_convert_scalar_key(key, 100) is expected
    assert kt._should_convert_scalar_key(key, -1) is False


def test_key_must_be_text():
    with pytest.raises(TypeError):
        kt._should_convert_scalar_key(1, -1)
    with pytest.raises(TypeError):
        kt.add_keepa_time_conversions({1: "x"})


def test_parameters_by_position_or_name():
    assert kt.keepa_minutes_to_unix_seconds(keepa_time=0) == OFFSET * 60
    assert kt._should_convert_scalar_key(key="lastUpdate", value=100) is True
    with pytest.raises(TypeError) as info:
        kt._should_convert_scalar_key("lastUpdate")
    assert str(info.value) == "_should_convert_scalar_key() missing 1 required positional argument: 'value'"


def test_worked_example():
    source = {
        "timestamp": 25,
        "lastUpdate": 100,
        "lastPriceChange": -1,
        "listedSince": "101",
        "csv": [[100, 500, 101, 450], None],
    }
    out = kt.add_keepa_time_conversions(source)
    assert list(out.items()) == [
        ("timestamp", 25),
        ("lastUpdate", 100),
        ("lastUpdateUnixSeconds", (100 + OFFSET) * 60),
        ("lastUpdateUnixMilliseconds", (100 + OFFSET) * 60000),
        ("lastUpdateUtc", "2011-01-01T01:40:00Z"),
        ("lastPriceChange", -1),
        ("listedSince", "101"),
        ("listedSinceUnixSeconds", (101 + OFFSET) * 60),
        ("listedSinceUnixMilliseconds", (101 + OFFSET) * 60000),
        ("listedSinceUtc", "2011-01-01T01:41:00Z"),
        ("csv", [[100, 500, 101, 450], None]),
        ("csvUnixSeconds", [[(100 + OFFSET) * 60, 500, (101 + OFFSET) * 60, 450], None]),
    ]
    # new containers, the input's own leaves, input untouched
    assert out["csv"] is not source["csv"] and out["csv"][0] is not source["csv"][0]
    assert out["listedSince"] is source["listedSince"]
    assert source == {
        "timestamp": 25,
        "lastUpdate": 100,
        "lastPriceChange": -1,
        "listedSince": "101",
        "csv": [[100, 500, 101, 450], None],
    }


@pytest.mark.parametrize(
    "csv, expected",
    [
        ([[100, 1, 2]], None),  # odd length
        ([None, None], None),
        ([[-1, 5]], None),
        (
            [[100, 19, 0, 101, 25, 5]],
            [[(100 + OFFSET) * 60, 19, OFFSET * 60, 101, (25 + OFFSET) * 60, 5]],
        ),
        ([[100, 5], [1, 2, 3], "x"], [[(100 + OFFSET) * 60, 5], [1, 2, 3], "x"]),
    ],
)
def test_csv_histories(csv, expected):
    out = kt.add_keepa_time_conversions({"csv": csv})
    assert out.get("csvUnixSeconds") == expected
    assert "csvUnixSeconds" not in kt.add_keepa_time_conversions({"CSV": csv})


def test_non_series_elements_are_the_inputs_own():
    odd = [1, 2, 3]
    out = kt.add_keepa_time_conversions({"csv": [[100, 5], odd]})
    assert out["csvUnixSeconds"][1] is odd


def test_added_key_collisions_keep_places():
    before = kt.add_keepa_time_conversions({"lastUpdateUtc": "mine", "lastUpdate": 0})
    assert list(before) == [
        "lastUpdateUtc",
        "lastUpdate",
        "lastUpdateUnixSeconds",
        "lastUpdateUnixMilliseconds",
    ]
    assert before["lastUpdateUtc"] == "2011-01-01T00:00:00Z"

    after = kt.add_keepa_time_conversions({"lastUpdate": 0, "lastUpdateUtc": "mine"})
    assert list(after) == [
        "lastUpdate",
        "lastUpdateUnixSeconds",
        "lastUpdateUnixMilliseconds",
        "lastUpdateUtc",
    ]
    assert after["lastUpdateUtc"] == "mine"

    both = kt.add_keepa_time_conversions({"last_update": 1, "lastUpdate": 2})
    assert "last_updateUtc" in both and "lastUpdateUtc" in both


def test_containers_under_time_keys_are_walked_not_converted():
    out = kt.add_keepa_time_conversions({"lastUpdate": {"lastSeen": 5}, "lastSeen": [7]})
    assert out == {
        "lastUpdate": {
            "lastSeen": 5,
            "lastSeenUnixSeconds": (5 + OFFSET) * 60,
            "lastSeenUnixMilliseconds": (5 + OFFSET) * 60000,
            "lastSeenUtc": "2011-01-01T00:05:00Z",
        },
        "lastSeen": [7],
    }


@pytest.mark.parametrize("value", [5, "text", None, 1.5, (1, 2)])
def test_top_level_leaves_come_back_unchanged(value):
    assert kt.add_keepa_time_conversions(value) is value


def test_lists_of_records_and_empty_record():
    out = kt.add_keepa_time_conversions([{"lastSeen": 1}, {}, [{}]])
    assert out[0]["lastSeenUtc"] == "2011-01-01T00:01:00Z"
    assert out[1] == {} and out[2] == [{}]


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_response_is_walked_at_any_depth(depth):
    # As deep as the interpreter's json may decode one: from 3.14 only the
    # C stack bounds it.
    leaf = {"lastUpdate": 100, "csv": [[100, 1]]}
    response = leaf
    for _ in range(depth):
        response = {"products": [response]}
    out = kt.add_keepa_time_conversions(response)
    for _ in range(depth):
        assert list(out) == ["products"] and len(out["products"]) == 1
        out = out["products"][0]
    assert out == dict(leaf, lastUpdateUnixSeconds=(100 + OFFSET) * 60,
                       lastUpdateUnixMilliseconds=(100 + OFFSET) * 60000, lastUpdateUtc="2011-01-01T01:40:00Z",
                       csvUnixSeconds=[[(100 + OFFSET) * 60, 1]])
    assert leaf == {"lastUpdate": 100, "csv": [[100, 1]]}


def test_a_value_met_twice_is_walked_twice_and_one_that_holds_itself_ends_the_walk():
    shared = {"lastSeen": 1}
    out = kt.add_keepa_time_conversions({"a": shared, "b": [shared]})
    assert out["a"] == out["b"][0] == dict(shared, lastSeenUnixSeconds=(1 + OFFSET) * 60,
                                           lastSeenUnixMilliseconds=(1 + OFFSET) * 60000,
                                           lastSeenUtc="2011-01-01T00:01:00Z")
    assert out["a"] is not out["b"][0]

    cyclic = {"a": []}
    cyclic["a"].append(cyclic)
    with pytest.raises(RecursionError, match="while walking a Keepa response"):
        kt.add_keepa_time_conversions(cyclic)


def test_walk_tolerates_odd_leaves():
    class Minutes:
        def __str__(self):
            return " 3 "

    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    out = kt.add_keepa_time_conversions({"lastSeen": Minutes()})
    assert out["lastSeenUtc"] == "2011-01-01T00:03:00Z"
    with pytest.raises(RuntimeError):
        kt.add_keepa_time_conversions({"lastSeen": Broken()})
