"""Recording stand-ins for the Playwright objects the collector drives.

Every awaited operation of a page or locator is written to one shared log as a text such as
    locator("input[type='password']:visible").first.wait_for(state='visible', timeout=10000)
so a test compares the exact calls, selectors, time-outs and order with one list.

Results are scripted per call text prefix: `page.script["<target>.<op>"] = value`, where value
is returned as is, raised when it is an exception (instance or class), or called with the
call's arguments when it is callable. A list value is consumed one item per call (the last
item repeats). An asyncio future, given or returned, is awaited: the call waits on it, as a
Playwright call waits on the future its connection keeps. Unscripted: count() 0,
is_visible() False, inner_text()/inner_html() "", everything else None.

    page = FakePage()
    page.script['get_by_text("未登录").first.is_visible'] = True
    entry = FakeEntry(pages=[page])        # stands in for playwright's async_playwright
    collector._load_playwright = lambda: entry
"""

from __future__ import annotations

import asyncio
from typing import Any

_DEFAULTS = {"count": 0, "is_visible": False, "inner_text": "", "inner_html": ""}


def _render_args(args: tuple, kwargs: dict) -> str:
    parts = [repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()]
    return ", ".join(parts)


def _quote(text: str) -> str:
    return '"' + text.replace('"', '\\"') + '"'


class _Scripted:
    """Shared by pages and locators: log a call, answer it from the page's script."""

    def __init__(self, page: "FakePage", target: str) -> None:
        self._page = page
        self._target = target

    async def _call(self, op: str, *args: Any, **kwargs: Any) -> Any:
        await asyncio.sleep(0)
        answer = self._page._answer(self._target, op, args, kwargs)
        if isinstance(answer, asyncio.Future):
            return await answer
        return answer


class FakeLocator(_Scripted):
    @property
    def first(self) -> "FakeLocator":
        return FakeLocator(self._page, f"{self._target}.first")

    def nth(self, index: int) -> "FakeLocator":
        return FakeLocator(self._page, f"{self._target}.nth({index})")

    def filter(self, **kwargs: Any) -> "FakeLocator":
        return FakeLocator(self._page, f"{self._target}.filter({_render_args((), kwargs)})")

    def locator(self, selector: str) -> "FakeLocator":
        return FakeLocator(self._page, f"{self._target}.locator({_quote(selector)})")

    async def count(self) -> int:
        return await self._call("count")

    async def click(self, **kwargs: Any) -> None:
        return await self._call("click", **kwargs)

    async def fill(self, text: str, **kwargs: Any) -> None:
        return await self._call("fill", text, **kwargs)

    async def scroll_into_view_if_needed(self, **kwargs: Any) -> None:
        return await self._call("scroll_into_view_if_needed", **kwargs)

    async def wait_for(self, **kwargs: Any) -> None:
        return await self._call("wait_for", **kwargs)

    async def is_visible(self, **kwargs: Any) -> bool:
        return await self._call("is_visible", **kwargs)

    async def inner_text(self, **kwargs: Any) -> str:
        return await self._call("inner_text", **kwargs)

    async def inner_html(self, **kwargs: Any) -> str:
        return await self._call("inner_html", **kwargs)


class FakePage(_Scripted):
    def __init__(self, url: str = "about:blank") -> None:
        super().__init__(self, "page")
        self.url = url
        self.log: list[str] = []
        self.script: dict[str, Any] = {}
        self.handlers: list[tuple[str, Any]] = []
        # goto moves the page to its URL unless a test scripts a redirect here.
        self.redirects: dict[str, str] = {}

    def _answer(self, target: str, op: str, args: tuple, kwargs: dict) -> Any:
        key = f"{target}.{op}"
        self.log.append(f"{key}({_render_args(args, kwargs)})")
        if key not in self.script:
            return _DEFAULTS.get(op)
        value = self.script[key]
        if isinstance(value, list):
            value = value.pop(0) if len(value) > 1 else value[0]
        if isinstance(value, BaseException) or (isinstance(value, type) and issubclass(value, BaseException)):
            raise value
        if callable(value):
            return value(*args, **kwargs)
        return value

    # -------------------------------------------------------- page operations

    async def goto(self, url: str, **kwargs: Any) -> None:
        result = await self._call("goto", url, **kwargs)
        self.url = self.redirects.get(url, url)
        return result

    async def wait_for_timeout(self, ms: Any) -> None:
        return await self._call("wait_for_timeout", ms)

    async def wait_for_load_state(self, state: str, **kwargs: Any) -> None:
        return await self._call("wait_for_load_state", state, **kwargs)

    async def content(self) -> str:
        return await self._call("content") or "<html></html>"

    def locator(self, selector: str) -> FakeLocator:
        return FakeLocator(self, f"locator({_quote(selector)})")

    def get_by_text(self, text: str) -> FakeLocator:
        return FakeLocator(self, f"get_by_text({_quote(text)})")

    def on(self, event: str, handler: Any) -> None:
        self.log.append(f"page.on({event!r})")
        self.handlers.append((event, handler))

    def remove_listener(self, event: str, handler: Any) -> None:
        self.log.append(f"page.remove_listener({event!r})")
        self.handlers.remove((event, handler))


class FakeContext:
    def __init__(self, log: list[str], pages: list[FakePage], new_page: FakePage | None = None,
                 close_error: BaseException | None = None) -> None:
        self._log = log
        self.pages = list(pages)
        self._new_page = new_page or FakePage()
        self._close_error = close_error

    async def new_page(self) -> FakePage:
        self._log.append("context.new_page()")
        self.pages.append(self._new_page)
        return self._new_page

    async def close(self) -> None:
        self._log.append("context.close()")
        if self._close_error is not None:
            raise self._close_error


class FakeChromium:
    def __init__(self, entry: "FakeEntry") -> None:
        self._entry = entry

    async def launch_persistent_context(self, **kwargs: Any) -> FakeContext:
        entry = self._entry
        entry.log.append("chromium.launch_persistent_context")
        entry.launches.append(kwargs)
        if entry.on_launch is not None:
            entry.on_launch(kwargs)
        if entry.launch_error is not None:
            raise entry.launch_error
        entry.context = FakeContext(entry.log, entry.pages, entry.new_page, entry.close_error)
        return entry.context


class FakePlaywright:
    def __init__(self, entry: "FakeEntry") -> None:
        self._entry = entry
        self.chromium = FakeChromium(entry)

    async def stop(self) -> None:
        self._entry.log.append("playwright.stop()")
        if self._entry.stop_error is not None:
            raise self._entry.stop_error


class FakeEntry:
    """Stands in for `async_playwright`: `entry()` gives an object whose `start()` is awaited.

    `log` holds the session's calls in order: "start", "chromium.launch_persistent_context",
    "context.new_page()", "context.close()", "playwright.stop()".
    """

    def __init__(self, pages: list[FakePage] | None = None, *, new_page: FakePage | None = None,
                 launch_error: BaseException | None = None, close_error: BaseException | None = None,
                 stop_error: BaseException | None = None, on_launch: Any = None) -> None:
        self.log: list[str] = []
        self.launches: list[dict[str, Any]] = []
        self.pages = list(pages) if pages is not None else [FakePage()]
        self.new_page = new_page
        self.launch_error = launch_error
        self.close_error = close_error
        self.stop_error = stop_error
        self.on_launch = on_launch
        self.context: FakeContext | None = None

    def __call__(self) -> "FakeEntry":
        return self

    async def start(self) -> FakePlaywright:
        self.log.append("start")
        return FakePlaywright(self)


class AsyncRecorder:
    """Stands in for a coroutine method: records its arguments, returns or raises."""

    def __init__(self, result: Any = None, error: BaseException | None = None) -> None:
        self.calls: list[tuple[tuple, dict]] = []
        self.result, self.error = result, error

    async def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


class FakeDetector:
    """A captcha detector answering from a list (the last answer repeats)."""

    def __init__(self, *answers: Any) -> None:
        self.answers = list(answers) or [False]
        self.pages: list[Any] = []

    async def detect(self, page: Any) -> Any:
        self.pages.append(page)
        page_log = getattr(page, "log", None)
        if page_log is not None:
            page_log.append("captcha_detector.detect(page)")
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


def fake_collector(monkeypatch: Any, config_dir: Any, entry: FakeEntry | None = None,
                   detector: FakeDetector | None = None, **kwargs: Any) -> Any:
    """A collector over `config_dir` whose browser is `entry` (a FakeEntry) and detector `detector`."""
    from pathlib import Path

    from vendra.seller_sprite_legacy.scraping import scraper

    monkeypatch.setattr(scraper, "CONFIG_DIR", Path(config_dir))
    collector = scraper.SellerSpriteScraper(**kwargs)
    if entry is not None:
        collector._load_playwright = lambda: entry
    if detector is not None:
        collector.captcha_detector = detector
    return collector
