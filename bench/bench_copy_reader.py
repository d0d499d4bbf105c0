"""The Copy-as-cURL reader on a real-shaped Rufus request, per pasted text.

A bash-form text as Chromium copies it (about 1.6 KB: a dozen headers, the
cookie option and a JSON body) is read many times by RufusCopyReader.parse,
and, for scale, split by shlex with the body decoded by json: a pure-Python
floor that does only part of the reader's work.
"""

from __future__ import annotations

import json
import shlex
import time

from vendra.amazon_rufus.services.copy_reader import RufusCopyReader

COOKIE = "; ".join(
    [
        "session-id=131-1234567-7654321",
        "session-id-time=2082787201l",
        "i18n-prefs=USD",
        "lc-main=en_US",
        "ubid-main=130-0000000-0000000",
        "at-main=Atza|IwEBIJ" + "x" * 180,
        "sess-at-main=" + "y" * 44,
        "sst-main=Sst1|" + "z" * 120,
        "session-token=" + "t" * 200,
        "csm-hit=tb:s-ABCDEF|1700000000000&t:1700000000000&adb:adblk_no",
    ]
)
BODY = {
    "question": "这款手机壳适合 iPhone 15 吗？Does it fit the 15 Pro?",
    "asin": "B0C1234567",
    "conversationId": "c0ffee00-1234-5678-9abc-def012345678",
    "turn": 3,
    "context": {"marketplaceId": "ATVPDKIKX0DER", "locale": "en_US", "device": "desktop"},
}
HEADERS = [
    "accept: text/event-stream",
    "accept-language: zh-CN,zh;q=0.9,en;q=0.8",
    "content-type: application/json",
    "device-memory: 8",
    "dpr: 2",
    "ect: 4g",
    "origin: https://www.amazon.com",
    "referer: https://www.amazon.com/dp/B0C1234567",
    'sec-ch-ua: "Chromium";v="131", "Not_A Brand";v="24"',
    "sec-ch-ua-mobile: ?0",
    "user-agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36",
    "x-amz-rufus-csrf: hZ1/abcdefghijklmnopqrstuvwxyz0123456789==",
]


def quoted(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


TEXT = " \\\n  ".join(
    ["curl " + quoted("https://www.amazon.com/rufus/cl/streaming?requestId=abc&x=%2F")]
    + ["-H " + quoted(h) for h in HEADERS]
    + ["-b " + quoted(COOKIE), "--data-raw " + quoted(json.dumps(BODY, ensure_ascii=False))]
)


def floor(text: str) -> dict:
    words = shlex.split(text.replace("\\\n", " "))
    return json.loads(words[words.index("--data-raw") + 1])


def best_per_call(fn, calls: int, rounds: int = 3) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn(TEXT)
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main() -> None:
    reader = RufusCopyReader()
    parsed = reader.parse(TEXT)
    assert parsed.payload_template == BODY and len(parsed.headers) == len(HEADERS)
    calls = 5000
    module = best_per_call(reader.parse, calls)
    python = best_per_call(floor, calls)
    print(f"copy_reader: {len(TEXT)} characters, {calls} texts, best of 3")
    print(f"  RufusCopyReader.parse:      {module * 1e6:8.1f} us per text")
    print(f"  shlex.split + json.loads:   {python * 1e6:8.1f} us per text")
    print(f"  reader / shlex floor:       {module / python:.3f}")


if __name__ == "__main__":
    main()
