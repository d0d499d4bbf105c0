"""Runs that open their own browser session: the one-section run, archive, login and status."""

import asyncio
import dataclasses
from pathlib import Path

import pytest

from ss_fakes.run_doubles import Archiver, Page, events
from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from vendra.seller_sprite_legacy.scraping import scraper as scraper_module

MINING_URL = "https://www.sellersprite.com/v3/keyword-miner"
LOGIN_URL = "https://www.sellersprite.com/w/user/login?callback=/v3/keyword-miner"
PROMPT = "请在打开的浏览器中完成卖家精灵登录，完成后回到终端按回车继续..."


class Session:
    def __init__(self, log, page):
        self.log, self.page = log, page

    async def __aenter__(self):
        self.log.append(("enter",))
        return self.page

    async def __aexit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))


class Detector:
    def __init__(self, log, answer):
        self.log, self.answer = log, answer

    async def detect(self, page):
        self.log.append(("captcha?", page.url))
        return self.answer


@pytest.fixture
def log():
    return []


@pytest.fixture
def page(log):
    return Page(log)


@pytest.fixture
def collector(log, page, monkeypatch, tmp_path):
    cls = scraper_module.SellerSpriteScraper
    c = cls.__new__(cls)
    c.timeout_ms = 777
    c.profile_dir = tmp_path / "profile"
    c.captcha_detector = Detector(log, False)
    c._browser_page = lambda: Session(log, page)
    signed_in = [True]

    async def detect_logged_in(p):
        log.append(("logged_in?", p.url))
        return signed_in[0]

    c._detect_logged_in = detect_logged_in
    c.signed_in = signed_in
    monkeypatch.setattr(scraper_module, "SellerSpriteArchiver", lambda run_dir: Archiver(log, run_dir))
    return c


def test_one_section_run_inside_its_session(collector, log):
    seen = []

    async def run(page, **kwargs):
        seen.append((page, kwargs))
        log.append(("run",))
        return {"frequency": None}

    collector._collect_section_with_page = run
    opts = SellerSpriteCollectOptions()
    result = asyncio.run(collector._collect_section(options=opts, run_dir="d", section="frequency",
                                                    response_url_keyword="frequency"))
    assert result == {"frequency": None}
    assert seen == [(seen[0][0], {"options": opts, "run_dir": "d", "section": "frequency",
                                  "response_url_keyword": "frequency"})]
    assert log == [("enter",), ("run",), ("exit", None)]

    boom = RuntimeError("navigation timed out")

    async def failing(page, **kwargs):
        raise boom

    collector._collect_section_with_page = failing
    log.clear()
    with pytest.raises(RuntimeError) as info:
        asyncio.run(collector._collect_section(options=opts, run_dir="d", section="frequency",
                                               response_url_keyword="frequency"))
    assert info.value is boom and log == [("enter",), ("exit", RuntimeError)]
    with pytest.raises(TypeError):
        collector._collect_section(options=opts, run_dir="d", section="frequency")


def test_archive_url_run(collector, log):
    collector.captcha_detector = Detector(log, True)
    opts = dataclasses.replace(SellerSpriteCollectOptions(), url="https://example.com/p?q=1")
    result = asyncio.run(collector.archive_url_async(options=opts, run_id="r", run_dir="/runs/a"))
    assert list(result) == ["files", "captcha_required", "missing_sections", "errors"]
    assert result == {"files": {"archive_html": "archive/page.html"}, "captcha_required": True,
                      "missing_sections": [], "errors": []}
    assert log == [
        ("enter",), ("archiver", "/runs/a"), ("goto", "https://example.com/p?q=1", "domcontentloaded", 777),
        ("wait", 3000), ("captcha?", "https://example.com/p?q=1"), ("archive_page", "archive"),
        ("exit", None),
    ]


def test_login_status_run_reads_no_options(collector, log, page):
    collector.signed_in[0] = False
    result = asyncio.run(collector.login_status_async(options=object(), run_id="r", run_dir="/runs/s"))
    assert list(result) == ["profile_dir", "current_url", "logged_in", "files", "captcha_required"]
    assert result == {"profile_dir": str(collector.profile_dir), "current_url": MINING_URL,
                      "logged_in": False, "files": {"login_status_html": "login_status/page.html"},
                      "captcha_required": False}
    assert [e[0] for e in log] == ["enter", "archiver", "goto", "wait", "captcha?", "archive_page",
                                   "logged_in?", "exit"]


def test_login_run_prompts_then_reports(collector, log, page, monkeypatch):
    def prompt(text):
        log.append(("prompt", text))
        return "typed text is ignored"

    monkeypatch.setattr(scraper_module, "input", prompt, raising=False)
    collector.signed_in[0] = True
    result = asyncio.run(collector.login_async())
    assert list(result) == ["profile_dir", "current_url", "logged_in"]
    assert result == {"profile_dir": str(collector.profile_dir), "current_url": MINING_URL, "logged_in": True}
    assert log == [
        ("enter",), ("goto", LOGIN_URL, "domcontentloaded", 777), ("wait", 3000), ("prompt", PROMPT),
        ("goto", MINING_URL, "domcontentloaded", 777), ("wait", 3000), ("logged_in?", MINING_URL),
        ("exit", None),
    ]
    with pytest.raises(TypeError):
        collector.login_async(1)
    with pytest.raises(TypeError):
        collector.login_async(account={})


def test_end_of_input_ends_the_login_run_after_closing(collector, log, monkeypatch):
    def closed(text):
        raise EOFError

    monkeypatch.setattr(scraper_module, "input", closed, raising=False)
    with pytest.raises(EOFError):
        asyncio.run(collector.login_async())
    assert log[-1] == ("exit", EOFError)
    assert events(log, "logged_in?") == []


@pytest.mark.parametrize("method", ["archive_url_async", "login_status_async"])
@pytest.mark.parametrize("kwargs", [
    dict(options=None, run_id=5, run_dir="d"),
    dict(options=None, run_id=None, run_dir="d"),
    dict(options=None, run_dir="d"),
    dict(options=None, run_id="r", run_dir="d", account={}),
])
def test_argument_errors_come_before_the_session(collector, log, method, kwargs):
    with pytest.raises(TypeError):
        getattr(collector, method)(**kwargs)
    with pytest.raises(TypeError):
        getattr(collector, method)(None, "r", "d")
    assert log == []


def test_runs_reach_no_file_through_run_id(collector, log, tmp_path):
    # run_id is checked and otherwise unused: two ids give the same run.
    outcomes = []
    for run_id in ("first", "second"):
        log.clear()
        opts = dataclasses.replace(SellerSpriteCollectOptions(), url="https://example.com/")
        outcomes.append((asyncio.run(collector.archive_url_async(options=opts, run_id=run_id,
                                                                 run_dir=tmp_path)), list(log)))
    assert outcomes[0] == outcomes[1]
    assert not any("first" in str(e) or "second" in str(e) for e in outcomes[0][1])
    assert Path(tmp_path).is_dir()
