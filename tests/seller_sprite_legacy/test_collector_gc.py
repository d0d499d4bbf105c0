"""A run dropped while it waits is collected like a Python coroutine, and closes its browser.

With Playwright the page's connection keeps the future of every pending call; the future's
callback leads to the task, the task to the run's coroutine, and the coroutine's suspended
frames back to the page. The garbage collector can free that cycle only if it sees every
reference those frames hold. Freeing it closes the coroutine: GeneratorExit reaches the
pending call, and the session's exit closes the context and stops the library.
"""

import asyncio
import gc
import weakref

import pytest

from ss_fakes import FakeDetector, FakeEntry, FakePage, fake_collector
from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions

LOGIN_URL = "https://www.sellersprite.com/w/user/login?callback=/v3/keyword-miner"
SIGNED_OUT = 'get_by_text("未登录").first.is_visible'
ACCOUNT = {"username": "seller", "password": "pw"}
TREND = {"trend_limit": 1, "trend_tabs": "search"}


def always(*args, **kwargs):
    return True


# name: (twin, call that never finishes, which of its calls, signed out, account, options).
# Each leaves the run suspended in a different stack of frames.
CASES = {
    "collect: first navigation": ("collect_async", "page.goto", always, False, None, {}),
    "collect: trend tab wait": ("collect_async", "page.wait_for_timeout",
                                lambda ms: ms == 2000, False, None, TREND),
    "collect: trend row read": ("collect_async",
                                'locator(".icon-historical-trend:visible").nth(0)'
                                '.locator("xpath=ancestor::tr[1]").inner_text',
                                always, False, None, TREND),
    "mining: visible-text check": ("collect_keyword_mining_async", SIGNED_OUT, always, False,
                                   None, {}),
    "frequency: dropdown wait": ("collect_frequency_async", "page.wait_for_timeout",
                                 lambda ms: ms == 500, False, None, {}),
    "reverse: account sign-in form": ("collect_keyword_reverse_async",
                                      "locator(\"input[type='password']:visible\").first.wait_for",
                                      always, True, ACCOUNT, {}),
    "archive: navigation": ("archive_url_async", "page.goto", always, False, None,
                            {"url": "https://www.sellersprite.com/v2/x"}),
    "login: sign-in page": ("login_async", "page.goto", lambda url, **kw: url == LOGIN_URL,
                            False, None, None),
    "status: load-state wait": ("login_status_async", "page.wait_for_load_state", always, False,
                                None, {}),
}


def start_hanging_run(monkeypatch, tmp_path, twin, call, which, signed_out, account, options):
    """Starts the twin on its own loop, runs it until `call` waits, closes the loop."""
    page = FakePage()

    def hang(*args, **kwargs):
        if page.pending is not None or not which(*args, **kwargs):
            return None
        page.pending = asyncio.get_running_loop().create_future()  # never resolved
        return page.pending

    page.pending = None
    page.script[call] = hang
    page.script['locator(".icon-historical-trend:visible").count'] = 1
    page.script.setdefault(SIGNED_OUT, signed_out)
    entry = FakeEntry([page])
    collector = fake_collector(monkeypatch, tmp_path / "cfg", entry, FakeDetector())
    collector.DEFAULT_WAIT_MS = 1  # the payload wait polls real time
    kwargs = {}
    if options is not None:
        kwargs = {"options": SellerSpriteCollectOptions(**options), "run_id": "r1",
                  "run_dir": tmp_path / "run"}
    if account is not None:
        kwargs["account"] = account

    loop = asyncio.new_event_loop()
    task = loop.create_task(getattr(collector, twin)(**kwargs))

    async def until_waiting():
        while page.pending is None:
            if task.done():
                task.result()  # a run that ended early shows why
                raise AssertionError("the run ended before the waiting call")
            await asyncio.sleep(0.005)

    loop.run_until_complete(asyncio.wait_for(until_waiting(), 10))
    loop.close()
    return task, page, entry.log


@pytest.mark.parametrize("case", CASES)
def test_dropped_pending_run_is_freed_and_closes_its_browser(monkeypatch, tmp_path, case):
    task, page, log = start_hanging_run(monkeypatch, tmp_path, *CASES[case])
    assert not task.done() and "context.close()" not in log
    task_ref, page_ref = weakref.ref(task), weakref.ref(page)
    del task, page

    assert task_ref() is not None  # page -> pending future -> task: only the collector frees it
    gc.collect()
    assert task_ref() is None and page_ref() is None
    assert log[-2:] == ["context.close()", "playwright.stop()"]
