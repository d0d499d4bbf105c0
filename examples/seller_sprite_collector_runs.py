"""Tour of the collector's section runs and trend helpers without a browser.

A scripted page stands in for Chromium: submitting the reverse-ASIN form makes it hand the
site's JSON replies to the run's response listener, as the browser does. The host's real
recorder and archiver write the run folder into a temporary directory. Nothing is launched
and nothing leaves the machine.

    PYTHONPATH=host python examples/seller_sprite_collector_runs.py
"""

import asyncio
import json
import os
import tempfile
from pathlib import Path

os.environ["VENDRA_CONFIG_DIR"] = tempfile.mkdtemp(prefix="vendra-example-")

from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions  # noqa: E402
from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper  # noqa: E402

SITE = "https://www.sellersprite.com"


class Reply:
    def __init__(self, path, payload):
        self.url, self.status, self._payload = SITE + path, 200, payload

    async def json(self):
        return self._payload


class ScriptedPage:
    """Just enough of a browser page for the run: listeners, navigation and content."""

    def __init__(self, signed_in=True):
        self.url, self.signed_in, self.handlers, self.tasks = "about:blank", signed_in, [], []

    def on(self, event, handler):
        self.handlers.append(handler)

    def remove_listener(self, event, handler):
        self.handlers = [h for h in self.handlers if h is not handler]

    def send(self, *replies):
        for reply in replies:
            for handler in self.handlers:
                self.tasks.append(asyncio.ensure_future(handler(reply)))

    async def goto(self, url, wait_until, timeout):
        self.url = url

    async def wait_for_timeout(self, ms):
        await asyncio.gather(*self.tasks)

    async def content(self):
        return f"<html><body>result table of {self.url}</body></html>"


class Collector(SellerSpriteScraper):
    """Sign-in test and form filling answered by the script instead of the site."""

    async def _detect_logged_in(self, page):
        return page.signed_in

    async def _fill_keyword_reverse_form(self, page, options):
        items = [{"keyword": f"{options.asin} case"}, {"keyword": f"{options.asin} cover"}]
        page.send(Reply("/api/relation/reversing?asin=" + options.asin, {"data": {"items": items}}),
                  Reply("/api/high-frequency-words-new", {"data": {"words": ["case", "cover"]}}),
                  Reply("/api/relation/ta/monthly", {"months": [1, 2, 3]}))


class NoCaptcha:
    async def detect(self, page):
        return False


async def tour(run_dir):
    collector = Collector()
    collector.captcha_detector = NoCaptcha()
    options = SellerSpriteCollectOptions(asin="B0EXAMPLE1")

    print("reverse-ASIN run on a signed-in page:")
    result = await collector._collect_keyword_reverse_with_page(
        ScriptedPage(), options=options, run_dir=run_dir, account=None)
    for key, value in result.items():
        if key == "files":
            value = {k: os.path.relpath(v, run_dir) for k, v in value.items()}
        print(f"  {key}: {json.dumps(value, ensure_ascii=False)}")

    print("the same run on a signed-out page (no account given):")
    blocked = await collector._collect_keyword_reverse_with_page(
        ScriptedPage(signed_in=False), options=options, run_dir=run_dir, account=None)
    print("  errors:", json.dumps(blocked["errors"], ensure_ascii=False))
    print("  missing_sections:", blocked["missing_sections"])

    print("trend helpers:")
    print("  tabs for 'ppc, search, ppc':", collector._selected_trend_tabs("ppc, search, ppc"))
    print("  keywords of the reverse payload:", collector._keywords_from_payload(result["keyword_reverse"]))
    print("  slug of 'Wireless Earbuds (2024)':", collector._slug("Wireless Earbuds (2024)"))


with tempfile.TemporaryDirectory(prefix="vendra-run-") as folder:
    asyncio.run(tour(Path(folder)))
