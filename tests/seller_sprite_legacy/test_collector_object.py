"""The collector class: constants, constructor, module loading and the browser library."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from vendra.seller_sprite_legacy.domain.exceptions import SellerSpriteDependencyError
from vendra.seller_sprite_legacy.scraping import scraper
from ss_fakes import fake_collector

Scraper = scraper.SellerSpriteScraper

DEPENDENCY_MESSAGE = (
    "缺少 playwright 依赖，请安装 `pip install vendra` 并执行 "
    "`python -m playwright install chromium --no-shell`"
)


def test_class_is_plain_python_with_its_constants_in_order():
    assert Scraper.__bases__ == (object,)
    assert Scraper.__module__ == "vendra.seller_sprite_legacy.scraping.scraper"
    assert Scraper.__doc__ == "基于 Playwright 的卖家精灵采集器。"
    names = [n for n in vars(Scraper) if n.isupper()]
    assert names[2:] == [
        "KEYWORD_MINING_URL", "KEYWORD_REVERSE_URL", "LOGIN_URL", "DEFAULT_TIMEOUT_MS",
        "DEFAULT_WAIT_MS", "SITE_LABELS", "PERIOD_LABELS", "TREND_TABS", "TREND_ARCHIVE_SELECTOR",
    ]
    origin = Scraper.SELLER_SPRITE_ORIGIN
    assert origin.startswith("https://") and origin.count("/") == 2
    assert Scraper.SELLER_SPRITE_DOMAIN == origin.split("//")[1].removeprefix("www.").lower()
    assert Scraper.KEYWORD_MINING_URL == origin + "/v3/keyword-miner"
    assert Scraper.KEYWORD_REVERSE_URL == origin + "/v3/keyword-reverse"
    assert Scraper.LOGIN_URL == origin + "/w/user/login?callback=/v3/keyword-miner"
    assert (Scraper.DEFAULT_TIMEOUT_MS, Scraper.DEFAULT_WAIT_MS) == (120000, 3000)
    assert list(Scraper.SITE_LABELS) == ["us", "jp", "uk", "de", "fr", "it", "es", "ca", "mx",
                                         "in", "br", "au", "ae"]
    assert [label for label in Scraper.SITE_LABELS.values() if not label.endswith("站")] == ["阿联酋"]
    assert Scraper.SITE_LABELS["au"] == "澳洲站"
    assert Scraper.PERIOD_LABELS == {"30d": "最近30天"}
    assert list(Scraper.TREND_TABS.items()) == [
        ("search", "搜索趋势"), ("google", "Google Trends"), ("aba", "ABA集中度"),
        ("ppc", "PPC竞价"), ("market", "市场分析"),
    ]
    assert Scraper.TREND_ARCHIVE_SELECTOR == "#search-anlysis-drawer-echarts-trends"


def test_constructor_defaults_and_attribute_order(monkeypatch, tmp_path):
    collector = fake_collector(monkeypatch, tmp_path / "config")
    assert list(vars(collector)) == ["headless", "timeout_ms", "profile_dir", "captcha_detector"]
    assert collector.headless is False
    assert collector.timeout_ms == 120000
    assert collector.profile_dir == tmp_path / "config" / "seller_sprite" / "browser_profile"
    assert type(collector.captcha_detector).__name__ == "SellerSpriteCaptchaDetector"
    assert not (tmp_path / "config").exists()  # the session creates the folder, not the constructor


@pytest.mark.parametrize(
    "kwargs, headless, timeout",
    [({"headless": 1, "timeout_ms": 5000}, True, 5000), ({"timeout_ms": 0}, False, 0),
     ({"timeout_ms": 2500.9}, False, 2500), ({"headless": "", "timeout_ms": True}, False, 1),
     ({"timeout_ms": -5}, False, -5)],
)
def test_constructor_converts_its_options(monkeypatch, tmp_path, kwargs, headless, timeout):
    collector = fake_collector(monkeypatch, tmp_path, **kwargs)
    assert collector.headless is headless
    assert collector.timeout_ms == timeout and type(collector.timeout_ms) is int


def test_default_timeout_is_read_from_the_class(monkeypatch, tmp_path):
    monkeypatch.setattr(Scraper, "DEFAULT_TIMEOUT_MS", 777)
    assert fake_collector(monkeypatch, tmp_path).timeout_ms == 777


@pytest.mark.parametrize(
    "call, message",
    [(lambda: Scraper(True), "takes 1 positional argument but 2 were given"),
     (lambda: Scraper(head=True), "unexpected keyword argument 'head'"),
     (lambda: Scraper(timeout_ms="5000"), "timeout_ms must be a number"),
     (lambda: Scraper(timeout_ms=None), "timeout_ms must be a number")],
)
def test_constructor_refuses_wrong_arguments(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_each_collector_gets_its_own_detector(monkeypatch, tmp_path):
    one, two = fake_collector(monkeypatch, tmp_path), fake_collector(monkeypatch, tmp_path)
    assert one.captcha_detector is not two.captcha_detector


def test_load_playwright_returns_the_uncalled_entry_point():
    from playwright.async_api import async_playwright

    assert Scraper()._load_playwright() is async_playwright


class _Blocker:
    """A meta-path finder that fails the import of playwright.async_api with `error`."""

    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "playwright.async_api":
            raise self.error
        return None


@pytest.fixture
def block_playwright(monkeypatch):
    def block(error):
        monkeypatch.delitem(sys.modules, "playwright.async_api", raising=False)
        monkeypatch.setattr(sys, "meta_path", [_Blocker(error), *sys.meta_path])

    return block


def test_missing_library_is_the_dependency_error_with_its_cause(block_playwright, monkeypatch, tmp_path):
    missing = ModuleNotFoundError("No module named 'playwright'", name="playwright")
    block_playwright(missing)
    collector = fake_collector(monkeypatch, tmp_path / "config")
    with pytest.raises(SellerSpriteDependencyError) as info:
        collector._browser_page()
    assert str(info.value) == DEPENDENCY_MESSAGE
    assert info.value.__cause__ is missing

    run_dir = tmp_path / "run"
    with pytest.raises(SellerSpriteDependencyError):
        collector.collect_frequency(options=None, run_id="r1", run_dir=run_dir)
    with pytest.raises(SellerSpriteDependencyError):
        collector.login()
    assert not (tmp_path / "config").exists() and not run_dir.exists()


@pytest.mark.parametrize(
    "error",
    [ModuleNotFoundError("No module named 'greenlet'", name="greenlet"), ImportError("broken build")],
)
def test_other_import_failures_pass_unchanged(block_playwright, error):
    block_playwright(error)
    with pytest.raises(type(error)) as info:
        Scraper()._load_playwright()
    assert info.value is error


def test_module_loads_without_the_browser_library(tmp_path):
    code = textwrap.dedent(
        """
        import sys
        sys.modules["playwright"] = None
        from vendra.seller_sprite_legacy.scraping import scraper
        assert "playwright.async_api" not in sys.modules
        print(scraper.SellerSpriteScraper().timeout_ms)
        """
    )
    env = dict(os.environ, VENDRA_CONFIG_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "120000"


def test_module_load_fails_without_a_host_module(tmp_path):
    code = textwrap.dedent(
        """
        import sys
        sys.modules["vendra.seller_sprite_legacy.scraping.captcha"] = None
        try:
            from vendra.seller_sprite_legacy.scraping import scraper
        except ImportError as error:
            print("ImportError")
        """
    )
    env = dict(os.environ, VENDRA_CONFIG_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.stdout.strip() == "ImportError", done.stderr
