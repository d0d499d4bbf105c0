"""Writes pages, page elements and JSON files of one collector run into its run folder."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any


class SellerSpriteArchiver:
    """Archives under `run_dir/<section>/`; every call returns the written files by key."""

    def __init__(self, run_dir: Any) -> None:
        self.run_dir = Path(run_dir)

    def _folder(self, section: str) -> Path:
        folder = self.run_dir / section
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    async def archive_page(self, page: Any, *, section: str) -> dict[str, str]:
        html = await page.content()
        folder = self._folder(section)
        html_path = folder / "page.html"
        html_path.write_text(html, encoding="utf-8")
        meta_path = folder / "page.json"
        meta_path.write_text(json.dumps({"url": page.url}, ensure_ascii=False), encoding="utf-8")
        return {f"{section}_html": str(html_path), f"{section}_meta": str(meta_path)}

    async def archive_locator(self, locator: Any, *, section: str) -> dict[str, str]:
        html = await locator.inner_html()
        folder = self._folder(section)
        html_path = folder / "element.html"
        html_path.write_text(html, encoding="utf-8")
        return {f"{section}_html": str(html_path)}

    def save_json(self, *, section: str, filename: str, payload: Any) -> str:
        path = self._folder(section) / filename
        path.write_text(json.dumps(payload, ensure_ascii=False, indent=2), encoding="utf-8")
        return str(path)
