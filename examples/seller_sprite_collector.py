"""Tour of the Seller Sprite browser collector without a browser.

The collector drives Chromium through Playwright; here a small page object that prints each
call stands in for the browser page, so the search-form and sign-in steps show what they
would do on the site. Nothing is launched and nothing leaves the machine.

    PYTHONPATH=host python examples/seller_sprite_collector.py
"""

import asyncio
import os
import tempfile

os.environ["VENDRA_CONFIG_DIR"] = tempfile.mkdtemp(prefix="vendra-example-")

from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions  # noqa: E402
from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper  # noqa: E402


class PrintingLocator:
    def __init__(self, text):
        self.text = text

    @property
    def first(self):
        return PrintingLocator(self.text + ".first")

    def filter(self, has_text):
        return PrintingLocator(f"{self.text}.filter(has_text={has_text!r})")

    async def _say(self, op, *args, **kwargs):
        shown = ", ".join([repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()])
        print(f"  {self.text}.{op}({shown})")

    async def click(self, **kwargs):
        await self._say("click", **kwargs)

    async def fill(self, text):
        await self._say("fill", text)

    async def is_visible(self, **kwargs):
        await self._say("is_visible", **kwargs)
        return self.text.startswith("get_by_text('游客')")


class PrintingPage:
    url = "https://www.sellersprite.com/v3/keyword-miner"

    def locator(self, selector):
        return PrintingLocator(f"locator({selector!r})")

    def get_by_text(self, text):
        return PrintingLocator(f"get_by_text({text!r})")

    async def wait_for_timeout(self, ms):
        print(f"  page.wait_for_timeout({ms})")

    async def wait_for_load_state(self, state, timeout):
        print(f"  page.wait_for_load_state({state!r}, timeout={timeout})")


async def tour():
    collector = SellerSpriteScraper(headless=True, timeout_ms=60000)
    print("collector:", {k: str(v) for k, v in vars(collector).items() if k != "captcha_detector"})
    print("pages:", collector.KEYWORD_MINING_URL, collector.KEYWORD_REVERSE_URL, collector.LOGIN_URL)
    page = PrintingPage()
    options = SellerSpriteCollectOptions(site="UK", period="30d", keyword="phone case",
                                         frequency_phrase_count=3)
    print("keyword-mining form:")
    await collector._fill_keyword_form(page, options)
    print("phrase count 3:")
    await collector._set_frequency_phrase_count(page, options.frequency_phrase_count)
    print("sign-in test (a guest page):")
    print("  ->", await collector._detect_logged_in(page))


asyncio.run(tour())

collector = SellerSpriteScraper()
try:
    collector.collect(options=None, run_id=7, run_dir="unused", account={"username": "u", "password": "p"})
except TypeError as error:
    print("argument check before any browser starts:", error)
