"""Keeps the Seller Sprite site's JSON responses of one collector run, by section."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any


class SellerSpriteApiRecorder:
    """Collects the decoded JSON body of responses whose URL holds a section's keyword.

    The latest matching response wins; a response whose body is not JSON (the
    HTML page itself, a redirect) is skipped.
    """

    def __init__(self) -> None:
        self.payloads: dict[str, Any] = {}
        self.urls: dict[str, str] = {}

    async def capture_json_response(self, response: Any, *, section: str, url_keyword: str) -> None:
        url = str(response.url)
        if url_keyword not in url:
            return
        try:
            payload = await response.json()
        except Exception:
            return
        self.payloads[section] = payload
        self.urls[section] = url

    def get_payload(self, section: str) -> Any:
        return self.payloads.get(section)

    def save_all(self, folder: Any) -> dict[str, str]:
        """Writes each kept payload as <section>.json under `folder`; returns {"<section>_json": path}."""
        target = Path(folder)
        target.mkdir(parents=True, exist_ok=True)
        files: dict[str, str] = {}
        for section, payload in self.payloads.items():
            path = target / f"{section}.json"
            path.write_text(json.dumps(payload, ensure_ascii=False, indent=2), encoding="utf-8")
            files[f"{section}_json"] = str(path)
        return files
