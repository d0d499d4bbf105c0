"""Keepa minutes converted, and a decoded Keepa response walked."""

import json

from vendra.keepa.time import (
    add_keepa_time_conversions,
    keepa_minutes_to_unix_milliseconds,
    keepa_minutes_to_unix_seconds,
    keepa_minutes_to_utc_iso,
)

minutes = 7_000_000
print("minutes:", minutes)
print("unix seconds:", keepa_minutes_to_unix_seconds(minutes))
print("unix milliseconds:", keepa_minutes_to_unix_milliseconds(minutes))
print("UTC:", keepa_minutes_to_utc_iso(minutes))

response = {
    "timestamp": 1765700000000,
    "tokensLeft": 299,
    "products": [
        {
            "asin": "B0EXAMPLE1",
            "lastUpdate": 7_894_000,
            "lastPriceChange": -1,
            "listedSince": "4200000",
            "csv": [[7_890_000, 2599, 7_893_000, 2399], None],
        }
    ],
}
print(json.dumps(add_keepa_time_conversions(response), indent=2))
