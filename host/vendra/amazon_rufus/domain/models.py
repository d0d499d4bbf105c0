"""Value records of the Amazon Rufus integration.

Fields that carry the user's session (cookies, request headers) are left out
of the records' repr so that they never reach logs or error texts.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class ParsedCurlRufusRequest:
    """Request material read from a browser's Copy-as-cURL text."""

    url: str
    headers: dict[str, str] = field(default_factory=dict, repr=False)
    cookies: str = field(default="", repr=False)
    payload_template: dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        """The record kept as "curl_data" in the per-country browser state."""
        return {
            "url": self.url,
            "headers": dict(self.headers),
            "cookies": self.cookies,
            "payload_template": self.payload_template,
        }


@dataclass(frozen=True)
class SeedRequestRecord:
    """A Rufus streaming request captured in a signed-in browser tab."""

    request_url: str
    request_headers: dict[str, str] = field(default_factory=dict, repr=False)
    request_body: str = field(default="", repr=False)
    page_url: str = ""
    tab_id: str = ""
    asin: str = ""
    country: str = ""
    captured_at: int = 0
