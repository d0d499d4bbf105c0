"""Trend step against hostile collaborators: overridden methods and text
subclasses may misbehave, but the interpreter must survive them.

Each case runs in a child interpreter so that a crash shows as a failed test
instead of ending the whole test session.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import vendra

ROOT = Path(__file__).resolve().parents[2]
# The child imports the same vendra as this process: the installed package, or
# the source tree's host/ when the tests run from a developer build.
PACKAGE_PARENT = Path(vendra.__file__).resolve().parents[1]


def run_child(source):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_PARENT), str(ROOT / "tests")]),
               PYTHONMALLOC="debug")
    return subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, env=env, timeout=60)


def test_tab_list_changed_by_a_collaborator_mid_drawer():
    # An override hands back a list it keeps; the archiver empties it while the
    # drawer's tabs are being walked. The tabs chosen at selection are visited.
    child = run_child("""
        import asyncio, dataclasses, gc
        from ss_fakes.run_doubles import Archiver, Page
        from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
        from vendra.seller_sprite_legacy.scraping import scraper as m

        log = []

        class Keeping(m.SellerSpriteScraper):
            def _selected_trend_tabs(self, text):
                self.tabs = [("search", "搜索趋势"), ("ppc", "PPC竞价"), ("aba", "ABA集中度")]
                return self.tabs

        class Emptying(Archiver):
            async def archive_locator(self, locator, *, section):
                collector.tabs.clear()
                collector.tabs.extend([("k" * 10, str(i)) for i in range(1000)])
                collector.tabs.clear()
                gc.collect()
                return {}

        m.SellerSpriteArchiver = lambda run_dir: Emptying(log, run_dir)
        collector = Keeping.__new__(Keeping)
        page = Page(log)
        page.script[("count", ".icon-historical-trend:visible")] = lambda loc: 1
        opts = dataclasses.replace(SellerSpriteCollectOptions(), trend_limit=1)
        result = asyncio.run(collector._collect_trend_details(page, options=opts, run_dir="/r", keywords=["k"]))
        print([tab["section"] for tab in result["trend_details"][0]["tabs"]])
    """)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "['trend_01_k_search', 'trend_01_k_ppc', 'trend_01_k_aba']"


def test_row_text_subclass_with_odd_line_methods():
    # The row text is read as the text it holds, whatever its class claims.
    child = run_child("""
        import asyncio
        from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper

        class Odd(str):
            def strip(self, *args):
                return 5

        class Lines(str):
            def splitlines(self, *args):
                return [Odd("x"), 7]

            def strip(self, *args):
                return 5

        class Row:
            async def inner_text(self, timeout=None):
                return Lines("12\\n  AC \\n  Blue Lamp \\n9")

        class Icon:
            def locator(self, selector):
                return Row()

        collector = SellerSpriteScraper.__new__(SellerSpriteScraper)
        print(asyncio.run(collector._keyword_from_trend_icon(Icon(), 0)))
    """)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "Blue Lamp"
