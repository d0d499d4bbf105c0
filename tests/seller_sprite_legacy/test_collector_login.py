"""Sign-in detection and account login, against recording fake pages."""

import asyncio
import builtins
import threading

import pytest

from vendra.seller_sprite_legacy.scraping import scraper
from ss_fakes import FakeDetector, FakePage, fake_collector

PASSWORD_INPUT = "input[type='password']:visible"
USER_INPUT = (
    "input[placeholder*='手机号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='邮箱']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='账号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='用户名']:visible:not([readonly]):not([disabled]), "
    "input[type='email']:visible:not([readonly]):not([disabled]), "
    "input[type='text']:visible:not([readonly]):not([disabled])"
)
LOGIN_BUTTON = ("button:visible:has-text('登录'), button:visible:has-text('登 录'), "
                "button:visible:has-text('立即登录')")
PROMPT = "已自动填写卖家精灵账号密码。如页面需要验证码或二次确认，请在浏览器中完成后回到终端按回车继续..."
ACCOUNT = {"username": "seller@example.com", "password": "hunter2-secret"}

SIGNED_OUT = 'get_by_text("未登录").first.is_visible'
GUEST = 'get_by_text("游客").first.is_visible'
DETECT_STEPS = [
    "page.wait_for_load_state('networkidle', timeout=10000)",
    "page.wait_for_timeout(1000)",
]


@pytest.fixture
def collector(monkeypatch, tmp_path):
    return fake_collector(monkeypatch, tmp_path, detector=FakeDetector(False))


@pytest.fixture
def answers(monkeypatch):
    """Console input answered by the test: records prompts and the reading thread."""
    seen = []

    def fake_input(prompt=""):
        seen.append((prompt, threading.current_thread() is threading.main_thread()))
        return "typed text is discarded"

    monkeypatch.setattr(builtins, "input", fake_input)
    return seen


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "script, expected",
    [({}, False), ({'get_by_text("x").first.is_visible': True}, True),
     ({'get_by_text("x").first.is_visible': TimeoutError("gone")}, False),
     ({'get_by_text("x").first.is_visible': 1}, True)],
)
def test_has_visible_text_asks_the_first_match_with_a_one_second_budget(collector, script, expected):
    page = FakePage()
    page.script.update(script)
    assert run(collector._has_visible_text(page, "x")) is expected
    assert page.log == ['get_by_text("x").first.is_visible(timeout=1000)']


def test_has_visible_text_lets_cancellation_through_and_checks_its_text(collector):
    page = FakePage()
    page.script['get_by_text("x").first.is_visible'] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        run(collector._has_visible_text(page, "x"))
    with pytest.raises(TypeError):
        collector._has_visible_text(page, None)
    assert page.log == ['get_by_text("x").first.is_visible(timeout=1000)']


@pytest.mark.parametrize(
    "url, visible, expected, texts_asked",
    [("https://s.example/v3/keyword-miner", {}, True, [SIGNED_OUT, GUEST]),
     ("https://s.example/w/user/login?callback=/v3", {}, False, []),
     ("https://s.example/x?next=/w/user/login", {}, False, []),
     ("https://s.example/v3/keyword-miner", {SIGNED_OUT: True}, False, [SIGNED_OUT]),
     ("https://s.example/v3/keyword-miner", {GUEST: True}, False, [SIGNED_OUT, GUEST]),
     ("https://s.example/W/User/Login", {}, True, [SIGNED_OUT, GUEST])],
)
def test_detect_logged_in(collector, url, visible, expected, texts_asked):
    page = FakePage(url)
    page.script.update(visible)
    assert run(collector._detect_logged_in(page)) is expected
    assert page.log == DETECT_STEPS + [f"{t}(timeout=1000)" for t in texts_asked]


def test_detect_logged_in_ignores_a_page_that_never_goes_quiet(collector):
    page = FakePage("https://s.example/v3/keyword-miner")
    page.script["page.wait_for_load_state"] = TimeoutError("Timeout 10000ms exceeded")
    assert run(collector._detect_logged_in(page)) is True
    page.script["page.wait_for_load_state"] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        run(collector._detect_logged_in(page))


def test_detect_logged_in_asks_through_the_object(collector):
    asked = []

    async def visible(page, text):
        asked.append(text)
        return text == "游客"

    collector._has_visible_text = visible
    assert run(collector._detect_logged_in(FakePage("https://s.example/"))) is False
    assert asked == ["未登录", "游客"]


def fill_log(username, password):
    return [
        f'locator("{PASSWORD_INPUT}").first.wait_for(state=\'visible\', timeout=10000)',
        f'locator("{USER_INPUT}").first.fill({username!r})',
        f'locator("{PASSWORD_INPUT}").first.fill({password!r})',
        f'locator("{LOGIN_BUTTON}").first.click()',
    ]


@pytest.mark.parametrize(
    "account, username, password",
    [(ACCOUNT, ACCOUNT["username"], ACCOUNT["password"]),
     ({"username": "u"}, "u", ""),
     ({"username": None, "password": "", "extra": "ignored"}, "", "")],
)
def test_fill_login_form(collector, account, username, password):
    page = FakePage()
    run(collector._fill_login_form(page, account))
    assert page.log == fill_log(username, password)


def test_missing_password_field_ends_the_fill_with_the_library_error(collector):
    page = FakePage()
    timeout = TimeoutError("Timeout 10000ms exceeded")
    page.script[f'locator("{PASSWORD_INPUT}").first.wait_for'] = timeout
    with pytest.raises(TimeoutError) as info:
        run(collector._fill_login_form(page, ACCOUNT))
    assert info.value is timeout and len(page.log) == 1


def login_prefix(collector):
    return [
        f"page.goto({collector.LOGIN_URL!r}, wait_until='domcontentloaded', timeout={collector.timeout_ms})",
        "page.wait_for_timeout(3000)",
    ]


def test_login_when_the_site_already_signed_in_touches_nothing(collector, answers):
    page = FakePage()
    page.redirects[collector.LOGIN_URL] = "https://s.example/v3/keyword-miner"
    collector.timeout_ms = 4321
    run(collector._login_with_account(page, ACCOUNT))
    assert page.log == login_prefix(collector) + DETECT_STEPS + [
        f"{SIGNED_OUT}(timeout=1000)", f"{GUEST}(timeout=1000)"]
    assert answers == []


@pytest.mark.parametrize(
    "captcha, signed_in_after, prompted",
    [(False, True, False), (False, False, True), (True, True, True), (True, False, True)],
)
def test_login_prompts_for_a_captcha_or_a_page_still_signed_out(
        collector, answers, captcha, signed_in_after, prompted):
    page = FakePage("about:blank")
    # The login page stays on its URL (signed out); after the submit the site sends it on.
    page.script["page.wait_for_timeout"] = lambda ms: None
    checks = []

    async def detect(p):
        checks.append(p.url)
        return len(checks) > 1 and signed_in_after

    collector._detect_logged_in = detect
    collector.captcha_detector = FakeDetector(captcha)
    run(collector._login_with_account(page, ACCOUNT))
    submitted = page.log[len(login_prefix(collector)):]
    assert submitted[:4] == fill_log(ACCOUNT["username"], ACCOUNT["password"])
    assert submitted[4:6] == ["page.wait_for_timeout(3000)", "captcha_detector.detect(page)"]
    assert len(checks) == (1 if captcha else 2)  # a captcha skips the second test
    assert answers == ([(PROMPT, False)] if prompted else [])  # read on a worker thread


def test_prompt_keeps_the_event_loop_running(collector, monkeypatch):
    collector._detect_logged_in = lambda page: asyncio.sleep(0, False)
    ticked = threading.Event()

    def wait_for_loop(prompt):
        # Returns only if the loop went on while this thread waited.
        if not ticked.wait(5):
            raise AssertionError("event loop blocked by the prompt")
        return ""

    monkeypatch.setattr(builtins, "input", wait_for_loop)

    async def main():
        async def tick():
            await asyncio.sleep(0.05)
            ticked.set()

        ticker = asyncio.ensure_future(tick())
        await collector._login_with_account(FakePage(), ACCOUNT)
        await ticker

    run(main())


def test_module_input_override_is_looked_up_at_the_call(collector, monkeypatch):
    collector._detect_logged_in = lambda page: asyncio.sleep(0, False)
    lines = []
    monkeypatch.setattr(scraper, "input", lambda prompt: lines.append(prompt) or "", raising=False)
    run(collector._login_with_account(FakePage(), ACCOUNT))
    assert lines == [PROMPT]


def test_end_of_input_ends_the_sign_in(collector, monkeypatch):
    collector._detect_logged_in = lambda page: asyncio.sleep(0, False)

    def closed(prompt):
        raise EOFError

    monkeypatch.setattr(builtins, "input", closed)
    with pytest.raises(EOFError):
        run(collector._login_with_account(FakePage(), ACCOUNT))


@pytest.mark.parametrize("method", ["_login_with_account", "_fill_login_form"])
@pytest.mark.parametrize("account", [None, [("username", "u")], "user:hunter2-secret"])
def test_account_must_be_a_record(collector, method, account):
    page = FakePage()
    with pytest.raises(TypeError) as info:
        getattr(collector, method)(page, account)
    assert "hunter2" not in str(info.value)
    assert page.log == []


def test_argument_errors_never_show_the_password(collector):
    for call in (lambda: collector._login_with_account(FakePage(), ACCOUNT, "extra"),
                 lambda: collector._login_with_account(ACCOUNT),
                 lambda: collector._fill_login_form(FakePage(), account=ACCOUNT, other=ACCOUNT)):
        with pytest.raises(TypeError) as info:
            call()
        assert "hunter2" not in str(info.value)
