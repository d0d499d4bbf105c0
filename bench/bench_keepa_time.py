"""The Keepa response walk against a plain Python walk with the same rules.

A decoded response of 100 products, each with full csv histories, is walked
by the module and by the reference below; both results must be equal.
"""

from __future__ import annotations

import random
import time
from datetime import datetime, timezone

from vendra.keepa import time as keepa_time

OFFSET = 21564000
SKIP = {"timestamp", "requesttime", "processingtimeinms", "refillin", "refillrate",
        "tokensleft", "tokensconsumed"}
EXACT = {"lastupdate", "lastpricechange", "lastratingupdate", "laststockupdate",
         "lastoffersupdate", "tracking since", "trackingsince", "listedsince", "lastseen"}


def parse(value):
    if isinstance(value, bool):
        raise ValueError("Keepa time cannot be a boolean")
    if isinstance(value, (int, float)):
        return float(value)
    text = str(value).strip()
    if not text:
        raise ValueError("Keepa time cannot be empty")
    return float(text)


def to_seconds(value):
    return int((parse(value) + OFFSET) * 60)


def to_millis(value):
    return int((parse(value) + OFFSET) * 60000)


def to_utc(value):
    return datetime.fromtimestamp(to_seconds(value), tz=timezone.utc).isoformat().replace("+00:00", "Z")


def is_minute(value):
    if isinstance(value, bool):
        return False
    try:
        m = parse(value)
    except (ValueError, TypeError):
        return False
    return 0 <= m <= 20000000


def should_convert(key, value):
    if not isinstance(key, str):
        raise TypeError("key must be a str")
    if not is_minute(value):
        return False
    n = key.replace("_", "").replace("-", "").lower()
    if n in SKIP:
        return False
    if n in EXACT:
        return True
    return n.endswith("lastseen") or n.endswith("lastupdate")


def is_pair_series(value):
    return isinstance(value, list) and len(value) >= 2 and len(value) % 2 == 0 and is_minute(value[0])


def convert_series(series):
    if not is_pair_series(series):
        return series
    return [to_seconds(v) if i % 2 == 0 and is_minute(v) else v for i, v in enumerate(series)]


def walk(value):
    if isinstance(value, list):
        return [walk(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, item in value.items():
        out[key] = walk(item)
        if should_convert(key, item):
            out[key + "UnixSeconds"] = to_seconds(item)
            out[key + "UnixMilliseconds"] = to_millis(item)
            out[key + "Utc"] = to_utc(item)
        elif key == "csv" and isinstance(item, list) and any(is_pair_series(e) for e in item):
            out["csvUnixSeconds"] = [convert_series(e) for e in item]
    return out


def make_response(products=100, points=300, seed=7):
    rnd = random.Random(seed)
    items = []
    for p in range(products):
        csv = []
        for _ in range(18):
            series = []
            t = rnd.randint(3_000_000, 6_000_000)
            for _ in range(points):
                t += rnd.randint(1, 2000)
                series += [t, rnd.choice([-1, rnd.randint(100, 99999)])]
            csv.append(series if rnd.random() > 0.1 else None)
        items.append({
            "asin": f"B0{p:08d}",
            "title": f"Product {p}",
            "lastUpdate": rnd.randint(6_000_000, 7_000_000),
            "lastPriceChange": rnd.randint(6_000_000, 7_000_000),
            "listedSince": rnd.randint(1_000_000, 5_000_000),
            "trackingSince": rnd.randint(1_000_000, 5_000_000),
            "lastRatingUpdate": -1,
            "categories": [rnd.randint(1, 10**9) for _ in range(5)],
            "offers": [{"offerId": i, "lastSeen": rnd.randint(6_000_000, 7_000_000),
                        "offerCSV": [rnd.randint(6_000_000, 7_000_000), 100, 0] * 10}
                       for i in range(5)],
            "stats": {"current": [rnd.randint(-1, 5000) for _ in range(30)],
                      "avg": [rnd.randint(-1, 5000) for _ in range(30)]},
            "csv": csv,
        })
    return {"timestamp": 1700000000000, "tokensLeft": 1200, "processingTimeInMs": 12,
            "products": items}


def best_of(fn, arg, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    response = make_response()
    assert keepa_time.add_keepa_time_conversions(response) == walk(response)
    native = best_of(keepa_time.add_keepa_time_conversions, response)
    python = best_of(walk, response)
    print(f"products: 100, csv points per product: {18 * 300}")
    print(f"module walk:      {native * 1000:8.2f} ms")
    print(f"plain Python walk: {python * 1000:8.2f} ms")
    print(f"speed-up: {python / native:.1f}x (target: at least 5x)")


if __name__ == "__main__":
    main()
