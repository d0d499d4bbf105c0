"""The collector end to end: real Chromium against the fake Seller Sprite site on loopback."""

import asyncio
import dataclasses
import json
from pathlib import Path

import pytest

from ss_site import FakeSellerSprite
from ss_site.browser import make_collector, needs_chromium
from ss_site.results import install_results
from vendra.seller_sprite_legacy.domain.exceptions import (
    SellerSpriteCaptchaRequiredError,
    SellerSpriteLoginRequiredError,
)
from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from vendra.seller_sprite_legacy.scraping import scraper as scraper_module

pytestmark = needs_chromium

ACCOUNT = {"username": "seller@example.com", "password": "s3cret-pass"}
REVERSE_KEYS = ["keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats"]


@pytest.fixture
def site():
    with FakeSellerSprite() as site:
        yield install_results(site)


def collector_for(site, config_dir, monkeypatch):
    collector = make_collector(site, config_dir, monkeypatch)
    # Short settle and payload waits: the fake site answers at once.
    collector.DEFAULT_WAIT_MS = 600
    return collector


def options(**fields):
    return dataclasses.replace(SellerSpriteCollectOptions(), **fields)


def read_json(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def assert_files_exist(files):
    for key, path in files.items():
        assert Path(path).is_file(), key


def test_reverse_asin_run_signs_in_from_a_fresh_profile(site, tmp_path, monkeypatch):
    collector = collector_for(site, tmp_path / "config", monkeypatch)
    run_dir = tmp_path / "run"
    result = collector.collect_keyword_reverse(
        options=options(asin="B0TEST1234", site="uk", trend_limit=2, trend_tabs="ppc, ppc"),
        run_id="run-1", run_dir=run_dir, account=ACCOUNT)

    assert list(result) == REVERSE_KEYS + ["trend_details", "files", "captcha_required",
                                           "missing_sections", "errors"]
    assert (result["captcha_required"], result["missing_sections"], result["errors"]) == (False, [], [])
    assert site.logins == [ACCOUNT]
    for key, endpoint in zip(REVERSE_KEYS, ["relation/reversing", "high-frequency-words-new",
                                            "relation/ta/monthly", "relation/stat-keywords"]):
        assert result[key]["query"]["endpoint"].endswith(endpoint)
        assert result[key]["query"]["q"] == "B0TEST1234"
        assert result[key]["query"]["site"] == "英国站"
        # The recorder's file holds what the result holds.
        assert read_json(result["files"][f"{key}_json"]) == result[key]
    assert_files_exist(result["files"])
    assert "B0TEST1234" in Path(result["files"]["keyword_reverse_html"]).read_text(encoding="utf-8")

    # Two rows, one tab each (the repeated tab is visited once), keywords from the payload.
    details = result["trend_details"]
    assert [d["keyword"] for d in details] == ["B0TEST1234 1", "B0TEST1234 2"]
    sections = [[t["section"] for t in d["tabs"]] for d in details]
    assert sections == [["trend_01_b0test1234_1_ppc"], ["trend_02_b0test1234_2_ppc"]]
    for detail in details:
        for n, tab in enumerate(detail["tabs"]):
            saved = read_json(tab["response_path"])
            assert saved["keyword"] == detail["keyword"] and saved["tab"] == tab["tab"]
            assert len(saved["responses"]) == tab["response_count"]
            kinds = [r["payload"]["kind"] for r in saved["responses"]]
            # Off-site, non-JSON and error-status text replies are left out.
            assert kinds == (["open", "tab"] if n == 0 else ["tab"])
            assert all(r["status"] == 200 and site.origin in r["url"] for r in saved["responses"])
            assert saved["responses"][-1]["payload"]["tab"] == tab["tab"]
            assert result["files"][tab["section"] + "_responses"] == tab["response_path"]
            assert detail["keyword"] in Path(result["files"][tab["section"] + "_html"]).read_text(encoding="utf-8")
    # The browser did fetch what was left out.
    fetched = {endpoint for endpoint, _, _ in site.trend_requests}
    assert {"offsite", "chart", "broken"} <= fetched
    # The page archive first, then the recorder's files (in capture order), then the drawers.
    keys = list(result["files"])
    assert keys[:2] == ["keyword_reverse_html", "keyword_reverse_meta"]
    assert sorted(keys[2:6]) == sorted(f"{key}_json" for key in REVERSE_KEYS)
    assert keys[6:] == [f"trend_0{n}_b0test1234_{n}_ppc{suffix}" for n in (1, 2)
                        for suffix in ("_html", "_responses")]


def test_collect_with_custom_phrase_count_and_a_dropped_endpoint(site, tmp_path, monkeypatch):
    collector = collector_for(site, tmp_path / "config", monkeypatch)
    result = collector.collect(options=options(keyword="wireless earbuds", frequency_phrase_count=4),
                               run_id="r", run_dir=tmp_path / "run", account=ACCOUNT)
    assert result["errors"] == [] and result["trend_details"] == []
    frequency = [q for q in site.queries if q["endpoint"].endswith("/frequency")]
    assert any(q["phrase"] == "4" for q in frequency)
    assert result["keyword_mining"]["query"]["q"] == "wireless earbuds"
    assert result["frequency"]["query"]["endpoint"].endswith("/frequency")
    assert_files_exist(result["files"])

    # The profile is signed in now; drop the keyword-list endpoint from the page.
    site.endpoints["keyword-miner"] = ["/api/v3/words/frequency"]
    result = collector.collect_keyword_mining(options=options(keyword="x"), run_id="r2",
                                              run_dir=tmp_path / "run2")
    assert list(result) == ["keyword_mining", "trend_details", "files", "captcha_required",
                            "missing_sections", "errors"]
    assert result["keyword_mining"] is None
    assert result["missing_sections"] == ["keyword_mining"]
    assert result["errors"] == [{"code": "SELLER_SPRITE_RESPONSE_MISSING", "message": "keyword_mining 响应未捕获"}]
    assert site.logins == [ACCOUNT]  # no second sign-in


def test_blocked_runs_captcha_and_signed_out(site, tmp_path, monkeypatch):
    collector = collector_for(site, tmp_path / "config", monkeypatch)
    # A fresh profile without an account: signed out, archived, nothing submitted.
    result = collector.collect_keyword_reverse(options=options(asin="B0X"), run_id="r",
                                               run_dir=tmp_path / "out")
    assert list(result) == REVERSE_KEYS + ["files", "captcha_required", "missing_sections", "errors"]
    assert result["errors"] == [{"code": SellerSpriteLoginRequiredError.code,
                                 "message": "卖家精灵未登录，请先执行 `vendra seller-sprite login`"}]
    assert result["captcha_required"] is False
    assert result["missing_sections"] == ["keyword_reverse", "reverse_frequency"]
    assert list(result["files"]) == ["keyword_reverse_html", "keyword_reverse_meta"]
    assert_files_exist(result["files"])
    assert site.queries == [] and site.logins == []

    # A captcha on the page: no sign-in is tried even with an account.
    site.captcha = True
    result = collector.collect(options=options(keyword="x"), run_id="r", run_dir=tmp_path / "cap",
                               account=ACCOUNT)
    assert result["captcha_required"] is True
    assert result["errors"] == [{"code": SellerSpriteCaptchaRequiredError.code, "message": "页面出现验证码"}]
    assert result["missing_sections"] == ["frequency", "keyword_mining"]
    assert "trend_details" not in result and site.logins == []
    assert "captcha-box" in Path(result["files"]["collect_html"]).read_text(encoding="utf-8")


def test_archive_login_status_login_and_async_twin_on_the_callers_loop(site, tmp_path, monkeypatch):
    collector = collector_for(site, tmp_path / "config", monkeypatch)
    status = collector.login_status(options=None, run_id="s", run_dir=tmp_path / "status")
    assert list(status) == ["profile_dir", "current_url", "logged_in", "files", "captcha_required"]
    assert status["profile_dir"] == str(collector.profile_dir)
    assert status["logged_in"] is False and status["captcha_required"] is False
    assert list(status["files"]) == ["login_status_html", "login_status_meta"]

    prompts = []
    monkeypatch.setattr(scraper_module, "input", prompts.append, raising=False)
    login = collector.login()
    assert prompts == ["请在打开的浏览器中完成卖家精灵登录，完成后回到终端按回车继续..."]
    assert list(login) == ["profile_dir", "current_url", "logged_in"]
    assert login["logged_in"] is False  # Enter pressed without signing in
    assert login["current_url"] == collector.KEYWORD_MINING_URL

    site.captcha = True
    archived = collector.archive_url(options=options(url=site.url("/v3/keyword-reverse")), run_id="a",
                                     run_dir=tmp_path / "archive")
    assert list(archived) == ["files", "captcha_required", "missing_sections", "errors"]
    assert archived["captcha_required"] is True
    assert (archived["missing_sections"], archived["errors"]) == ([], [])
    meta = read_json(archived["files"]["archive_meta"])
    assert meta["url"] == site.url("/v3/keyword-reverse")
    site.captcha = False

    async def main():
        # The synchronous operation refuses a running loop; the twin is awaited there.
        with pytest.raises(RuntimeError):
            collector.collect(options=options(), run_id="x", run_dir=tmp_path / "never")
        return await collector.collect_async(options=options(keyword="loop"), run_id="x",
                                             run_dir=tmp_path / "loop", account=ACCOUNT)

    result = asyncio.run(main())
    assert not (tmp_path / "never").exists()
    assert result["errors"] == [] and site.logins == [ACCOUNT]
    assert result["keyword_mining"]["data"]["items"][0]["keyword"] == "loop 1"
    assert_files_exist(result["files"])
