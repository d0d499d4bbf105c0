"""Real Playwright with Debian's Chromium for the collector's browser tests.

Playwright cannot download its own browser here, so the collector's `_load_playwright`
is overridden on the test's collector object with an entry point whose Chromium launches
SYSTEM_CHROMIUM; everything else the collector passes to the launch is kept.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Any

import pytest

SYSTEM_CHROMIUM = os.environ.get("VENDRA_TEST_CHROMIUM", "/usr/bin/chromium")

needs_chromium = pytest.mark.skipif(
    not (Path(SYSTEM_CHROMIUM).exists() or shutil.which(SYSTEM_CHROMIUM)),
    reason="system Chromium not installed",
)


class _ChromiumType:
    def __init__(self, chromium: Any) -> None:
        self._chromium = chromium
        self.launches: list[dict[str, Any]] = []

    async def launch_persistent_context(self, **options: Any) -> Any:
        self.launches.append(dict(options))
        options.setdefault("executable_path", SYSTEM_CHROMIUM)
        return await self._chromium.launch_persistent_context(**options)


class _Instance:
    def __init__(self, playwright: Any, launches: list[dict[str, Any]]) -> None:
        self._playwright = playwright
        self.chromium = _ChromiumType(playwright.chromium)
        self.chromium.launches = launches

    async def stop(self) -> None:
        await self._playwright.stop()


class SystemChromium:
    """A stand-in for `async_playwright`: calling it gives an object whose `start()` is awaited."""

    def __init__(self) -> None:
        self.launches: list[dict[str, Any]] = []
        self.stops = 0

    def __call__(self) -> "SystemChromium._Starter":
        return SystemChromium._Starter(self)

    class _Starter:
        def __init__(self, owner: "SystemChromium") -> None:
            self._owner = owner

        async def start(self) -> _Instance:
            from playwright.async_api import async_playwright

            return _Instance(await async_playwright().start(), self._owner.launches)


def use_system_chromium(collector: Any) -> SystemChromium:
    """Makes `collector` launch the system Chromium; returns the entry point (it records launches)."""
    entry = SystemChromium()
    collector._load_playwright = lambda: entry
    return entry


def make_collector(site: Any, config_dir: Path, monkeypatch: Any, **kwargs: Any) -> Any:
    """A headless collector over `config_dir`, pointed at `site`, launching the system Chromium."""
    from vendra.seller_sprite_legacy.scraping import scraper
    from ss_site import point_collector

    monkeypatch.setattr(scraper, "CONFIG_DIR", Path(config_dir))
    kwargs.setdefault("headless", True)
    kwargs.setdefault("timeout_ms", 15000)
    collector = scraper.SellerSpriteScraper(**kwargs)
    point_collector(collector, site)
    use_system_chromium(collector)
    return collector
