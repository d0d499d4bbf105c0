"""Per-country browser state of the Rufus authorisation set-up.

One JSON record per marketplace under the configuration folder, written
owner-only because it holds the signed-in browser's cookies. The record may
carry the browser's storage state (Playwright's format), the copied request
("curl_data"), the request's URL, headers and payload template, and the
streaming request captured in a browser tab ("seed_request").
"""

from __future__ import annotations

import json
import os
import time
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit


class RufusBrowserStateStore:
    def __init__(self, root: str | os.PathLike[str] | None = None) -> None:
        if root is None:
            from vendra.config import CONFIG_DIR

            root = Path(CONFIG_DIR) / "amazon_rufus" / "browser_state"
        self.root = Path(root)

    def path_for(self, country: str) -> Path:
        code = (country or "").strip().upper()
        if not code.isalpha():
            raise ValueError(f"无效的站点代码: {country!r}")
        return self.root / f"{code}.json"

    def load(self, country: str) -> dict[str, Any] | None:
        path = self.path_for(country)
        try:
            text = path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return None
        try:
            record = json.loads(text)
        except json.JSONDecodeError:
            return None
        return record if isinstance(record, dict) else None

    def save(self, country: str, record: dict[str, Any]) -> Path:
        path = self.path_for(country)
        path.parent.mkdir(parents=True, exist_ok=True)
        data = json.dumps(record, ensure_ascii=False, indent=2)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(data)
        os.chmod(path, 0o600)
        return path

    def build_cookie_header(self, storage_state: dict[str, Any], base_url: str) -> str:
        """The Cookie header that the browser would send to ``base_url``."""
        host = (urlsplit(base_url).hostname or "").rstrip(".")
        now = time.time()
        pairs: list[str] = []
        for cookie in storage_state.get("cookies") or []:
            if not isinstance(cookie, dict):
                continue
            name, value = cookie.get("name"), cookie.get("value")
            if not isinstance(name, str) or not name or not isinstance(value, str):
                continue
            domain = str(cookie.get("domain") or "").lstrip(".").lower()
            if not domain or not (host == domain or host.endswith("." + domain)):
                continue
            expires = cookie.get("expires")
            if isinstance(expires, (int, float)) and 0 < expires < now:
                continue
            pairs.append(f"{name}={value}")
        return "; ".join(pairs)
