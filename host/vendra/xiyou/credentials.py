"""The Xiyou website credential handed out by the Corvo backend."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


def normalize_authorization(value: Any) -> str | None:
    """The authorization value as sent to Xiyou: trimmed, None when empty."""
    if value is None:
        return None
    text = str(value).strip()
    return text or None


@dataclass(frozen=True)
class XiyouCredential:
    authorization: str | None = field(default=None, repr=False)
    cookie: str | None = field(default=None, repr=False)
    source: str = "env"
    operator: str | None = None
    updated_at: str | None = None
    expires_at: str | None = None
    version: Any = None
    headers: dict[str, str] = field(default_factory=dict, repr=False)

    def request_headers(self) -> dict[str, str]:
        headers = dict(self.headers)
        if self.authorization:
            headers["authorization"] = self.authorization
        if self.cookie:
            headers["cookie"] = self.cookie
        return headers
