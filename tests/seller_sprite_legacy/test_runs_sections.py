"""Section collection runs on a scripted page: layouts, error entries, sign-in, waits, files."""

import asyncio
import dataclasses
import pathlib
import time

import pytest

from ss_fakes.run_doubles import Archiver, Page, Recorder, Response, events
from vendra.seller_sprite_legacy.domain.exceptions import (
    SellerSpriteCaptchaRequiredError,
    SellerSpriteLoginRequiredError,
)
from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from vendra.seller_sprite_legacy.scraping import scraper as scraper_module

SS = "https://www.sellersprite.com"
MINING_URL = SS + "/v3/keyword-miner"
REVERSE_URL = SS + "/v3/keyword-reverse"

CAPTCHA = {"code": SellerSpriteCaptchaRequiredError.code, "message": "页面出现验证码"}
SIGNED_OUT = {"code": SellerSpriteLoginRequiredError.code,
              "message": "卖家精灵未登录，请先执行 `vendra seller-sprite login`"}


def missing(section):
    return {"code": "SELLER_SPRITE_RESPONSE_MISSING", "message": section + " 响应未捕获"}


REPLIES = {
    "frequency": Response(SS + "/api/v3/frequency/list", {"data": {"items": [{"keyword": "f"}]}}),
    "keyword_mining": Response(SS + "/api/v3/keyword/list", {"data": {"items": [{"keyword": "a"}, {"keywords": "b"}]}}),
    "reverse_monthly": Response(SS + "/api/relation/ta/monthly", {"m": 1}),
    "reverse_stats": Response(SS + "/api/relation/stat-keywords", {"s": 1}),
    "keyword_reverse": Response(SS + "/api/relation/reversing", {"data": {"items": [{"keyword": "r1"}]}}),
    "reverse_frequency": Response(SS + "/api/high-frequency-words-new", {"w": 1}),
}


class Detector:
    def __init__(self, log, answers):
        self.log, self.answers = log, list(answers)

    async def detect(self, page):
        self.log.append(("captcha?", page.url))
        return self.answers.pop(0)


class Scripted(scraper_module.SellerSpriteScraper):
    """The collector with its page-driving collaborators replaced by a script."""

    async def _detect_logged_in(self, page):
        self.log.append(("logged_in?", page.url))
        return self.logged_in.pop(0)

    async def _login_with_account(self, page, account):
        self.log.append(("login_with_account", account))
        page.url = SS + "/somewhere-else"

    async def _fill_keyword_form(self, page, options):
        self.log.append(("form", "keyword"))
        page.emit(*self.replies["keyword"])

    async def _fill_keyword_reverse_form(self, page, options):
        self.log.append(("form", "reverse"))
        page.emit(*self.replies["reverse"])

    async def _set_frequency_phrase_count(self, page, count):
        self.log.append(("phrase_count", count))

    async def _wait_for_payloads(self, recorder, sections, timeout_ms=None):
        self.log.append(("wait_for_payloads", list(sections), timeout_ms))
        await super()._wait_for_payloads(recorder, sections, timeout_ms=50)

    async def _collect_trend_details(self, page, *, options, run_dir, keywords=None):
        self.log.append(("trend", keywords, run_dir))
        return self.trend_result


@pytest.fixture
def log():
    return []


@pytest.fixture
def collector(log, monkeypatch):
    c = Scripted.__new__(Scripted)
    c.timeout_ms = 4321
    c.log = log
    c.logged_in = [True]
    c.captcha_detector = Detector(log, [False])
    c.replies = {"keyword": [REPLIES["frequency"], REPLIES["keyword_mining"]],
                 "reverse": [REPLIES[k] for k in ("reverse_monthly", "reverse_stats", "keyword_reverse",
                                                  "reverse_frequency")]}
    c.trend_result = {"trend_details": [{"keyword": "a", "tabs": []}], "files": {"trend_x": "t"}}
    c.archive_returns = {}
    monkeypatch.setattr(scraper_module, "SellerSpriteApiRecorder", lambda: Recorder(log))
    monkeypatch.setattr(scraper_module, "SellerSpriteArchiver",
                        lambda run_dir: Archiver(log, run_dir, c.archive_returns))
    Recorder.instances.clear()
    return c


def options(**fields):
    return dataclasses.replace(SellerSpriteCollectOptions(), **fields)


def run(collector, kind, page, opts, account=None, run_dir="/runs/r1"):
    if kind == "collect":
        coro = collector._collect_all_sections_with_page(page, options=opts, run_dir=run_dir, account=account)
    elif kind == "reverse":
        coro = collector._collect_keyword_reverse_with_page(page, options=opts, run_dir=run_dir, account=account)
    else:
        coro = collector._collect_section_with_page(page, options=opts, run_dir=run_dir, section=kind,
                                                    response_url_keyword=kind.split("_")[0])
    return asyncio.run(coro)


# What differs between the runs: page, listener pairs, form, phrase count,
# wait sections and budget, archive/save folder, trend source, required and
# result sections.
PLANS = {
    "frequency": dict(url=MINING_URL, pairs=[("frequency", "frequency")], form="keyword", phrase=True,
                      wait=(["frequency"], None), folder="frequency", trend=None,
                      required=["frequency"], keys=["frequency"]),
    "keyword_mining": dict(url=MINING_URL, pairs=[("keyword_mining", "keyword")], form="keyword", phrase=False,
                           wait=(["keyword_mining"], None), folder="keyword_mining", trend=["a", "b"],
                           required=["keyword_mining"], keys=["keyword_mining"]),
    "collect": dict(url=MINING_URL, pairs=[("frequency", "frequency"), ("keyword_mining", "keyword")],
                    form="keyword", phrase=True, wait=(["frequency", "keyword_mining"], None), folder="collect",
                    trend=["a", "b"], required=["frequency", "keyword_mining"],
                    keys=["frequency", "keyword_mining"]),
    "reverse": dict(url=REVERSE_URL,
                    pairs=[("reverse_monthly", "relation/ta/monthly"), ("reverse_stats", "relation/stat-keywords"),
                           ("keyword_reverse", "relation/reversing"),
                           ("reverse_frequency", "high-frequency-words-new")],
                    form="reverse", phrase=False, wait=(["keyword_reverse", "reverse_frequency"], 10000),
                    folder="keyword_reverse", trend=["r1"], required=["keyword_reverse", "reverse_frequency"],
                    keys=["keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats"]),
}


@pytest.mark.parametrize("kind", list(PLANS))
def test_success_run_follows_its_plan(collector, log, kind):
    plan = PLANS[kind]
    page = Page(log)
    result = run(collector, kind, page, options(trend_limit=2, frequency_phrase_count=5))

    assert list(result) == plan["keys"] + ["trend_details", "files", "captcha_required",
                                           "missing_sections", "errors"]
    for key in plan["keys"]:
        assert result[key] == REPLIES[key]._payload
    assert result["captcha_required"] is False
    assert result["missing_sections"] == [] and result["errors"] == []

    # Listener: attached before the first navigation, detached after the settle wait.
    (on, listener), = events(log, "on")
    assert getattr(listener, "__name__", "") == "_capture"
    steps = [e for e in log if e[0] in ("on", "goto", "form", "wait_for_payloads", "wait", "off", "archive_page")]
    assert steps == [
        ("on", listener), ("goto", plan["url"], "domcontentloaded", 4321), ("wait", 3000),
        ("form", plan["form"]), ("wait_for_payloads", *plan["wait"]), ("wait", 1000),
        ("off", listener), ("archive_page", plan["folder"]),
    ]
    assert page.handlers == []
    first_reply = collector.replies[plan["form"]][0].url
    captures = [e[1:3] for e in events(log, "capture") if e[3] == first_reply]
    assert captures == plan["pairs"]

    assert events(log, "phrase_count") == ([("phrase_count", 5)] if plan["phrase"] else [])
    recorder = Recorder.instances[0]
    assert recorder.saved_to == pathlib.Path("/runs/r1") / plan["folder"]
    assert events(log, "archiver") == [("archiver", "/runs/r1")]
    if plan["trend"] is None:
        assert events(log, "trend") == [] and result["trend_details"] == []
    else:
        assert events(log, "trend") == [("trend", plan["trend"], "/runs/r1")]
        assert result["trend_details"] == [{"keyword": "a", "tabs": []}]
        assert list(result["files"])[-1] == "trend_x"
        # The trend step runs after the save.
        assert log.index(events(log, "save_all")[0]) < log.index(events(log, "trend")[0])


BLOCKED = [
    # run, captcha answers, signed-in answers, account, entry, sign-in attempted
    ("collect", [True], [False], {"username": "u", "password": "p"}, CAPTCHA, False),
    ("collect", [True], [True], None, CAPTCHA, False),
    ("collect", [False], [False], None, SIGNED_OUT, False),
    ("collect", [False], [False], {}, SIGNED_OUT, False),
    ("reverse", [False, False], [False, False], {"username": "u", "password": "p"}, SIGNED_OUT, True),
    ("reverse", [False, True], [False, True], {"username": "u", "password": "p"}, CAPTCHA, True),
    ("keyword_mining", [False], [False], None, SIGNED_OUT, False),
    ("frequency", [True], [True], None, CAPTCHA, False),
]


@pytest.mark.parametrize("kind, captcha, logged_in, account, entry, signs_in", BLOCKED)
def test_blocked_run(collector, log, kind, captcha, logged_in, account, entry, signs_in):
    plan = PLANS[kind]
    collector.captcha_detector = Detector(log, captcha)
    collector.logged_in = logged_in
    collector.archive_returns = {plan["folder"]: {"z_html": "p", "a_meta": "m"}}
    page = Page(log)
    result = run(collector, kind, page, options(trend_limit=3), account=account)

    assert list(result) == plan["keys"] + ["files", "captcha_required", "missing_sections", "errors"]
    assert all(result[key] is None for key in plan["keys"])
    assert result["files"] == {"z_html": "p", "a_meta": "m"}
    assert list(result["files"]) == ["z_html", "a_meta"]
    assert result["captcha_required"] is captcha[-1]
    assert result["missing_sections"] == plan["required"]
    assert result["errors"] == [entry]
    assert list(result["errors"][0]) == ["code", "message"]

    assert bool(events(log, "login_with_account")) == signs_in
    # Both checks always run; a sign-in reopens the run's own page.
    assert [e[1] for e in events(log, "goto")] == [plan["url"]] * (2 if signs_in else 1)
    assert len(events(log, "captcha?")) == len(events(log, "logged_in?")) == (2 if signs_in else 1)
    assert events(log, "form", "wait_for_payloads", "save_all", "trend") == []
    assert page.handlers == [] and len(events(log, "off")) == 1


def test_sign_in_then_collects_on_the_reopened_page(collector, log):
    collector.captcha_detector = Detector(log, [False, False])
    collector.logged_in = [False, True]
    account = {"username": "seller@example.com", "password": "pw"}
    result = run(collector, "reverse", Page(log), options(), account=account)
    assert result["errors"] == []
    order = [e[0] for e in log if e[0] in ("goto", "captcha?", "logged_in?", "login_with_account", "form")]
    assert order == ["goto", "captcha?", "logged_in?", "login_with_account", "goto", "captcha?", "logged_in?", "form"]
    assert events(log, "login_with_account") == [("login_with_account", account)]
    assert [e[1] for e in events(log, "goto")] == [REVERSE_URL, REVERSE_URL]


def test_missing_sections_are_entries_in_required_order(collector, log):
    collector.replies = {"reverse": [REPLIES["reverse_monthly"]]}
    result = run(collector, "reverse", Page(log), options())
    assert result["missing_sections"] == ["keyword_reverse", "reverse_frequency"]
    assert result["errors"] == [missing("keyword_reverse"), missing("reverse_frequency")]
    assert result["reverse_monthly"] == {"m": 1} and result["reverse_stats"] is None
    assert result["keyword_reverse"] is None
    # Required sections are read for the check, then all four for the result.
    assert Recorder.instances[0].get_calls[-6:] == [
        "keyword_reverse", "reverse_frequency",
        "keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats"]

    log.clear()
    collector.logged_in = [True]
    collector.captcha_detector = Detector(log, [False])
    collector.replies = {"keyword": [Response(SS + "/api/frequency", {"ok": 1}), Response(SS + "/api/keyword", {})]}
    result = run(collector, "collect", Page(log), options())
    assert result["keyword_mining"] == {}
    assert result["missing_sections"] == ["keyword_mining"]
    assert result["errors"] == [missing("keyword_mining")]
    # An empty payload gives the trend step no keywords.
    assert events(log, "trend") == []  # trend_limit 0


def test_files_merge_keeps_first_places_and_takes_later_values(collector, log):
    collector.archive_returns = {"collect": {"a": 1, "shared": "archive", "b": 2}}
    recorder_factory = scraper_module.SellerSpriteApiRecorder

    def recorder():
        r = recorder_factory()
        r.save_result = {"shared": "recorder", "c": 3}
        return r

    scraper_module.SellerSpriteApiRecorder = recorder
    collector.trend_result = {"trend_details": None, "files": {"b": "trend", "t": 4}}
    result = run(collector, "collect", Page(log), options(trend_limit=1))
    assert list(result["files"].items()) == [("a", 1), ("shared", "recorder"), ("b", "trend"), ("c", 3), ("t", 4)]
    # The trend step's own None reaches the result; only a step that never ran gives [].
    assert result["trend_details"] is None

    collector.logged_in, collector.captcha_detector = [True], Detector(log, [False])
    collector.trend_result = {"trend_details": {"not": "a list"}, "files": {}}
    with pytest.raises(TypeError):
        run(collector, "collect", Page(log), options(trend_limit=1))


class LimitTrap:
    """Options whose trend limit must not be read."""

    frequency_phrase_count = 2
    trend_tabs = "all"

    @property
    def trend_limit(self):
        raise AssertionError("trend_limit read")


def test_frequency_run_never_reads_the_trend_limit(collector, log):
    result = run(collector, "frequency", Page(log), LimitTrap())
    assert result["trend_details"] == [] and events(log, "phrase_count") == [("phrase_count", 2)]


def test_failures_propagate_and_leave_the_listener(collector, log):
    boom = RuntimeError("form failed")

    async def broken_form(page, options):
        raise boom

    collector._fill_keyword_form = broken_form
    page = Page(log)
    with pytest.raises(RuntimeError) as info:
        run(collector, "collect", page, options())
    assert info.value is boom
    assert len(page.handlers) == 1 and events(log, "archive_page") == []


def test_argument_checks_never_show_the_account(collector, log):
    page = Page(log)
    secret = ["hunter2-secret"]
    with pytest.raises(TypeError) as info:
        collector._collect_all_sections_with_page(page, options=options(), run_dir="r", account=secret)
    assert "hunter2" not in str(info.value)
    with pytest.raises(TypeError, match="account"):
        collector._collect_keyword_reverse_with_page(page, options=options(), run_dir="r")
    with pytest.raises(TypeError):
        collector._collect_all_sections_with_page(page, options(), "r", None)
    with pytest.raises(TypeError) as info:
        collector._collect_all_sections_with_page(page, options=options(), run_dir="r", account=None,
                                                  password="hunter2-secret")
    assert "hunter2" not in str(info.value)
    with pytest.raises(TypeError):
        collector._collect_section_with_page(page, options=options(), run_dir="r", section=1,
                                             response_url_keyword="k")
    with pytest.raises(TypeError):
        collector._collect_section(options=options(), run_dir="r", section="frequency", response_url_keyword=None)
    assert log == []


# ---------------------------------------------------------------- payload wait


class SlowRecorder:
    def __init__(self, ready_after=None):
        self.calls, self.ready_after, self.start = [], ready_after, time.monotonic()

    def get_payload(self, section):
        self.calls.append(section)
        if self.ready_after is not None and time.monotonic() - self.start >= self.ready_after:
            return {"x": 1}
        return {} if section == "empty" else None


@pytest.fixture
def waiter():
    c = scraper_module.SellerSpriteScraper.__new__(scraper_module.SellerSpriteScraper)
    c.DEFAULT_WAIT_MS = 300
    return c


@pytest.mark.parametrize(
    "sections, budget, low, high",
    [
        (["a"], None, 0.3, 0.7),    # none: the collector's default
        (["a"], 0, 0.3, 0.7),       # zero: the default too
        (["a"], 500, 0.5, 0.9),
        (["empty"], 200, 0.2, 0.6),  # an empty payload is not present
        ([], 5000, 0.0, 0.1),       # nothing to wait for
        (["a"], -1, 0.0, 0.1),      # past the deadline at once
    ],
)
def test_wait_for_payloads_budgets(waiter, sections, budget, low, high):
    recorder = SlowRecorder()
    started = time.monotonic()
    asyncio.run(waiter._wait_for_payloads(recorder, sections, budget))
    assert low <= time.monotonic() - started < high
    if budget == -1:
        assert recorder.calls == []


def test_wait_for_payloads_ends_at_the_poll_after_arrival(waiter):
    recorder = SlowRecorder(ready_after=0.25)
    started = time.monotonic()
    asyncio.run(waiter._wait_for_payloads(recorder, ["a", "b"], timeout_ms=5000))
    assert 0.25 <= time.monotonic() - started < 0.7
    # Checked in order, stopping at the first one missing.
    assert recorder.calls[:2] == ["a", "a"] and recorder.calls[-2:] == ["a", "b"]
    with pytest.raises(TypeError):
        waiter._wait_for_payloads(recorder, ("a",))
    with pytest.raises(TypeError):
        waiter._wait_for_payloads(recorder, ["a"], "100")
