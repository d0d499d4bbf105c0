"""The trend step on a scripted page: drawers, tabs, captured replies and archives."""

import asyncio
import dataclasses

import pytest

from ss_fakes.run_doubles import Archiver, Page, Response, events
from vendra.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
from vendra.seller_sprite_legacy.scraping import scraper as scraper_module

ICONS = ".icon-historical-trend:visible"
TABS = ".el-tabs__item:visible"
DRAWER = "#search-anlysis-drawer-echarts-trends"
SS = "https://www.sellersprite.com"


@pytest.fixture
def log(monkeypatch):
    log = []
    monkeypatch.setattr(scraper_module, "SellerSpriteArchiver", lambda run_dir: Archiver(log, run_dir))
    return log


@pytest.fixture
def scraper():
    cls = scraper_module.SellerSpriteScraper
    return cls.__new__(cls)


def drawer_page(log, icons=3, rows=None):
    """A result table with `icons` trend icons; opening a drawer and showing
    a tab each send one Seller Sprite reply and one from elsewhere."""
    page = Page(log)
    page.script[("count", ICONS)] = lambda loc: icons

    def open_drawer(loc):
        page.emit(Response(f"{SS}/v2/open?icon={loc.index}", {"icon": loc.index}),
                  Response(f"https://cdn.example.com/open?{loc.index}", {"skip": True}))

    def show_tab(loc, timeout=None):
        page.emit(Response(f"{SS}/v2/tab?label={loc.has_text}", {"tab": loc.has_text}),
                  Response(f"{SS}/v2/not-json", body_error=ValueError("html")))

    page.script[("click", ICONS)] = lambda loc: open_drawer(loc)
    page.script[("click", TABS)] = show_tab
    rows = rows or {}
    page.script[("inner_text", "xpath=ancestor::tr[1]")] = lambda loc, timeout: rows[loc.parent.index]
    return page


def run(scraper, page, *, keywords=None, **options):
    opts = dataclasses.replace(SellerSpriteCollectOptions(), **options)
    return asyncio.run(scraper._collect_trend_details(page, options=opts, run_dir="/runs/r1", keywords=keywords))


def test_drawers_tabs_files_and_handlers(scraper, log):
    page = drawer_page(log, icons=3, rows={2: "3\nAC\n  Gamma Ray  \n1,200"})
    result = run(scraper, page, keywords=["alpha", "beta"], trend_limit=5, trend_tabs="ppc, search ,ppc")

    assert list(result) == ["trend_details", "files"]
    details = result["trend_details"]
    assert [d["keyword"] for d in details] == ["alpha", "beta", "Gamma Ray"]
    first = details[0]
    assert list(first) == ["keyword", "tabs"]
    assert first["tabs"] == [
        {"tab": "PPC竞价", "section": "trend_01_alpha_ppc", "response_count": 2,
         "response_path": "trend_01_alpha_ppc/responses.json"},
        {"tab": "搜索趋势", "section": "trend_01_alpha_search", "response_count": 1,
         "response_path": "trend_01_alpha_search/responses.json"},
    ]
    assert [t["section"] for t in details[2]["tabs"]] == ["trend_03_gamma_ray_ppc", "trend_03_gamma_ray_search"]
    assert list(result["files"]) == [
        f"trend_0{i}_{slug}_{tab}{suffix}"
        for i, slug in ((1, "alpha"), (2, "beta"), (3, "gamma_ray"))
        for tab in ("ppc", "search")
        for suffix in ("_html", "_responses")
    ]

    # The first tab's file starts with the replies of the drawer's opening;
    # other domains and bodies that are no JSON are left out.
    saved = events(log, "save_json")
    assert saved[0][1:] == ("trend_01_alpha_ppc", "responses.json", {
        "keyword": "alpha", "tab": "PPC竞价", "responses": [
            {"url": f"{SS}/v2/open?icon=0", "status": 200, "payload": {"icon": 0}},
            {"url": f"{SS}/v2/tab?label=PPC竞价", "status": 200, "payload": {"tab": "PPC竞价"}},
        ]})
    assert [r["url"] for r in saved[1][3]["responses"]] == [f"{SS}/v2/tab?label=搜索趋势"]

    # One handler at a time, each a new object detached by identity.
    assert page.max_handlers == 1 and page.handlers == []
    toggles = events(log, "on", "off")
    assert [kind for kind, _ in toggles] == ["on", "off"] * 9
    assert len({id(h) for _, h in toggles}) == 9
    assert [getattr(h, "__name__", "") for kind, h in toggles if kind == "on"][:3] == [
        "_capture_open", "_capture", "_capture"]

    # One drawer's steps, in order, with their time-outs.
    drawer_steps = [e for e in log if e[0] not in ("save_json", "archiver")][:16]
    assert drawer_steps == [
        ("count", ICONS, {}),
        ("on", toggles[0][1]),
        ("scroll", f"{ICONS} [nth=0]", {"timeout": 10000}),
        ("click", f"{ICONS} [nth=0]", {}),
        ("wait", 1500),
        ("off", toggles[0][1]),
        ("on", toggles[2][1]),
        ("click", f"{TABS} [has_text=PPC竞价] [first]", {"timeout": 10000}),
        ("wait", 2000),
        ("off", toggles[2][1]),
        ("archive_locator", "trend_01_alpha_ppc", f"{DRAWER} [first]"),
        ("on", toggles[4][1]),
        ("click", f"{TABS} [has_text=搜索趋势] [first]", {"timeout": 10000}),
        ("wait", 2000),
        ("off", toggles[4][1]),
        ("archive_locator", "trend_01_alpha_search", f"{DRAWER} [first]"),
    ]
    closing = [e for e in log if e[0] in ("click", "wait_for") and DRAWER in e[1]]
    assert closing[:2] == [
        ("click", f"{DRAWER} [first] >> .close-btn [first]", {"timeout": 10000}),
        ("wait_for", f"{DRAWER} [first]", {"state": "hidden", "timeout": 10000}),
    ]
    assert len(closing) == 6
    # The third icon's keyword came from its row, read with a 3000 ms budget.
    assert ("inner_text", f"{ICONS} [nth=2] >> xpath=ancestor::tr[1]", {"timeout": 3000}) in log


@pytest.mark.parametrize("icons, limit, opened", [(3, 5, 3), (10, 2, 2), (0, 4, 0), (4, -1, 0)])
def test_limit_is_the_smaller_of_limit_and_visible_icons(scraper, log, icons, limit, opened):
    page = drawer_page(log, icons=icons, rows={i: f"kw {i}" for i in range(icons)})
    result = run(scraper, page, trend_limit=limit, trend_tabs="market")
    assert len(result["trend_details"]) == opened
    assert len(events(log, "scroll")) == opened
    if not opened:
        assert result == {"trend_details": [], "files": {}}
    else:
        assert result["trend_details"][0] == {"keyword": "kw 0", "tabs": [{
            "tab": "市场分析", "section": "trend_01_kw_0_market", "response_count": 2,
            "response_path": "trend_01_kw_0_market/responses.json"}]}


def test_icon_number_is_padded_to_two_digits_only(scraper, log):
    page = drawer_page(log, icons=100)
    result = run(scraper, page, keywords=["k"] * 100, trend_limit=100, trend_tabs="aba")
    sections = [d["tabs"][0]["section"] for d in result["trend_details"]]
    assert sections[0] == "trend_01_k_aba" and sections[8] == "trend_09_k_aba"
    assert sections[9] == "trend_10_k_aba" and sections[99] == "trend_100_k_aba"


def test_argument_and_step_errors(scraper, log):
    page = drawer_page(log, icons=2)
    with pytest.raises(TypeError):
        scraper._collect_trend_details(page, options=SellerSpriteCollectOptions(), run_dir="r", keywords=("a",))
    # A tab list that is no text fails before any icon is counted.
    with pytest.raises(TypeError):
        run(scraper, page, trend_limit=2, trend_tabs=None)
    assert events(log, "count") == []
    # A keyword that is no text fails when its first section is named, after the click.
    with pytest.raises(TypeError):
        run(scraper, page, keywords=[7], trend_limit=1, trend_tabs="ppc")
    assert events(log, "click")[-1][1].startswith(TABS)

    def stuck(loc, timeout=None):
        raise TimeoutError("tab not clickable")

    page = drawer_page([], icons=1)
    page.script[("click", TABS)] = stuck
    with pytest.raises(TimeoutError):
        run(scraper, page, keywords=["a"], trend_limit=1, trend_tabs="all")
    assert len(page.handlers) == 1  # left attached: the session closes the page
