"""Amazon Rufus request material: a copied cURL text, then the stored credentials.

Run from the source tree after building:
    PYTHONPATH=host python examples/rufus_material.py
Nothing is sent anywhere; the browser state is kept in a temporary folder.
"""

from __future__ import annotations

import json
import tempfile

from vendra.amazon_rufus.domain.exceptions import InvalidRufusCurlError
from vendra.amazon_rufus.services.browser_state_store import RufusBrowserStateStore
from vendra.amazon_rufus.services.copy_reader import RufusCopyReader
from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider

BASH = r"""curl 'https://www.amazon.com/rufus/cl/streaming?requestId=demo' \
  -H 'accept: text/event-stream' \
  -H 'content-type: application/json' \
  -b 'session-id=000-0000000-0000000; i18n-prefs=USD' \
  --data-raw $'{"question":"what\'s the battery life\u0021","asin":"B0DEMO0001"}'"""

CMD = (
    'curl ^"https://www.amazon.com/rufus/cl/streaming?requestId=demo^" ^\r\n'
    '  -H ^"content-type: application/json^" ^\r\n'
    '  -b ^"session-id=000-0000000-0000000^" ^\r\n'
    '  --data-raw ^"^{^\\^"question^\\^":^\\^"^能^防^水^吗^？^\\^"^}^"'
)


def show(title: str, value: object) -> None:
    print(f"{title}: {json.dumps(value, ensure_ascii=False)}")


def main() -> None:
    reader = RufusCopyReader()
    for name, text in (("bash", BASH), ("cmd", CMD)):
        parsed = reader.parse(text)
        print(f"[{name}] {parsed.url}")
        show("  headers", parsed.headers)
        show("  payload", parsed.payload_template)
    try:
        reader.parse("curl https://www.example.com/rufus/cl/streaming -b sid=1")
    except InvalidRufusCurlError as error:
        print(f"[rejected] {error}")

    with tempfile.TemporaryDirectory() as folder:
        store = RufusBrowserStateStore(folder)
        copied = reader.parse(BASH)
        store.save("US", {
            "curl_data": copied.to_dict(),
            "seed_request": {"asin": "b0demo0001", "country": "us", "captured_at": 1700000000},
        })
        secret = RufusRelayPassProvider(browser_state_store=store).load(country="us")
        print(f"[credentials] {secret!r}")
        print(f"  cookie header of {len(secret.cookies)} characters (not shown)")
        print(f"  seed request body: {secret.seed_request.request_body}")


if __name__ == "__main__":
    main()
