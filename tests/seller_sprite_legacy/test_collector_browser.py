"""The collector in real Chromium against the fake Seller Sprite site on loopback."""

import asyncio
import builtins
import stat
from pathlib import Path

import pytest

from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from ss_site import FakeSellerSprite
from ss_site.browser import make_collector, needs_chromium

pytestmark = needs_chromium

ACCOUNT = {"username": "seller@example.com", "password": "s3cret-pass"}
PROMPT = "已自动填写卖家精灵账号密码。如页面需要验证码或二次确认，请在浏览器中完成后回到终端按回车继续..."


def collector_for(site, config_dir, monkeypatch):
    collector = make_collector(site, config_dir, monkeypatch)
    collector.DEFAULT_WAIT_MS = 1000  # the loopback site settles within a second
    return collector


@pytest.fixture
def site():
    with FakeSellerSprite() as running:
        yield running


@pytest.fixture
def config_dir(tmp_path):
    return tmp_path / "config"


async def in_session(collector, body):
    """Runs body(page) inside the collector's own browser session."""
    session = collector._browser_page()
    page = await session.__aenter__()
    try:
        result = await body(page)
    except BaseException as error:
        await session.__aexit__(type(error), error, error.__traceback__)
        raise
    await session.__aexit__(None, None, None)
    return result


async def signed_in_on_tool_page(collector, page):
    await page.goto(collector.KEYWORD_MINING_URL, wait_until="domcontentloaded")
    return await collector._detect_logged_in(page)


def test_account_sign_in_persists_in_the_profile_across_collectors(site, config_dir, monkeypatch):
    prompts = []
    monkeypatch.setattr(builtins, "input", lambda prompt="": prompts.append(prompt) or "")
    first = collector_for(site, config_dir, monkeypatch)

    async def sign_in(page):
        before = await signed_in_on_tool_page(first, page)
        await first._login_with_account(page, ACCOUNT)
        return before, await signed_in_on_tool_page(first, page)

    assert asyncio.run(in_session(first, sign_in)) == (False, True)
    assert site.logins == [ACCOUNT] and prompts == []
    assert stat.S_IMODE(first.profile_dir.stat().st_mode) == 0o700

    second = collector_for(site, config_dir, monkeypatch)
    assert second.profile_dir == first.profile_dir

    async def already_signed_in(page):
        signed_in = await signed_in_on_tool_page(second, page)
        # The login page sends a signed-in browser on: no form, no prompt.
        await second._login_with_account(page, {"username": "other", "password": "x"})
        return signed_in

    assert asyncio.run(in_session(second, already_signed_in)) is True
    assert site.logins == [ACCOUNT] and prompts == []


def test_wrong_password_leaves_the_page_signed_out_after_the_prompt(site, config_dir, monkeypatch):
    prompts = []
    monkeypatch.setattr(builtins, "input", lambda prompt="": prompts.append(prompt) or "")
    collector = collector_for(site, config_dir, monkeypatch)

    async def body(page):
        await collector._login_with_account(page, {"username": ACCOUNT["username"]})
        return await signed_in_on_tool_page(collector, page)

    assert asyncio.run(in_session(collector, body)) is False
    assert site.logins == [{"username": ACCOUNT["username"], "password": ""}]
    assert prompts == [PROMPT]


def test_captcha_prompt_is_answered_while_the_user_works_in_the_browser(site, config_dir, monkeypatch):
    site.login_captcha = True
    collector = collector_for(site, config_dir, monkeypatch)
    prompts = []

    async def body(page):
        loop = asyncio.get_running_loop()

        def user_solves_captcha(prompt=""):
            # The prompt waits on a worker thread; the browser and the loop stay live meanwhile.
            prompts.append(prompt)
            async def solve():
                await page.click("#captcha-verify", timeout=5000)
                await page.wait_for_url(lambda url: "/w/user/login" not in url, timeout=5000)

            asyncio.run_coroutine_threadsafe(solve(), loop).result(10)
            return ""

        monkeypatch.setattr(builtins, "input", user_solves_captcha)
        await collector._login_with_account(page, ACCOUNT)
        return await signed_in_on_tool_page(collector, page)

    assert asyncio.run(in_session(collector, body)) is True
    assert prompts == [PROMPT]


def test_signed_out_page_and_captcha_marker(site, config_dir, monkeypatch):
    collector = collector_for(site, config_dir, monkeypatch)

    async def body(page):
        signed_in = await signed_in_on_tool_page(collector, page)
        captcha_before = await collector.captcha_detector.detect(page)
        site.captcha = True
        await page.goto(collector.KEYWORD_MINING_URL)
        return signed_in, captcha_before, await collector.captcha_detector.detect(page)

    assert asyncio.run(in_session(collector, body)) == (False, False, True)


def test_signed_out_login_status(site, config_dir, monkeypatch, tmp_path):
    collector = collector_for(site, config_dir, monkeypatch)
    result = collector.login_status(options=None, run_id="status-1", run_dir=tmp_path / "run")
    assert list(result) == ["profile_dir", "current_url", "logged_in", "files", "captcha_required"]
    assert result["profile_dir"] == str(collector.profile_dir)
    assert result["current_url"] == collector.KEYWORD_MINING_URL
    assert result["logged_in"] is False and not result["captcha_required"]
    run_dir = tmp_path / "run"
    assert result["files"] and all(run_dir in Path(p).parents for p in result["files"].values())


def test_search_forms_send_the_chosen_marketplace_period_and_text(site, config_dir, monkeypatch):
    collector = collector_for(site, config_dir, monkeypatch)

    async def body(page):
        await page.goto(collector.KEYWORD_MINING_URL)
        options = SellerSpriteCollectOptions(site="UK", period="30d", keyword="phone case")
        await collector._fill_keyword_form(page, options)
        await collector._set_frequency_phrase_count(page, 5)
        await collector._set_frequency_phrase_count(page, 2)
        await page.goto(collector.KEYWORD_REVERSE_URL)
        await collector._fill_keyword_reverse_form(page, SellerSpriteCollectOptions(site="ae", asin="B0TEST1234"))
        await page.wait_for_timeout(300)

    asyncio.run(in_session(collector, body))
    mining = [q for q in site.queries if q["endpoint"] == "/api/v3/keyword/list"]
    assert mining == [{"endpoint": "/api/v3/keyword/list", "site": "英国站", "period": "最近30天",
                       "q": "phone case", "phrase": ""}]
    assert [q["phrase"] for q in site.queries if q["endpoint"] == "/api/v3/words/frequency"][-2:] == ["5", "2"]
    reverse = [q for q in site.queries if "relation/reversing" in q["endpoint"]]
    assert [(q["site"], q["q"]) for q in reverse] == [("阿联酋", "B0TEST1234")]


def test_sync_entry_point_refuses_inside_a_running_loop_without_a_browser(site, config_dir, monkeypatch, tmp_path):
    collector = collector_for(site, config_dir, monkeypatch)
    entry = collector._load_playwright()

    async def main():
        collector.login_status(options=None, run_id="r", run_dir=tmp_path / "run")

    with pytest.raises(RuntimeError, match="running event loop"):
        asyncio.run(main())
    assert entry.launches == [] and not collector.profile_dir.exists()
