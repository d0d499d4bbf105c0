"""Settings of the Xiyou integration."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

DEFAULT_TOKEN_MEMO_TTL_SECONDS = 300


def _env(name: str) -> str | None:
    value = os.environ.get(name, "").strip()
    return value or None


@dataclass
class XiyouSettings:
    credential_latest_url: str | None = None
    credential_api_key: str | None = field(default=None, repr=False)
    token_memo_ttl_seconds: float = DEFAULT_TOKEN_MEMO_TTL_SECONDS

    @classmethod
    def from_env(cls) -> "XiyouSettings":
        ttl = _env("VENDRA_XIYOU_TOKEN_MEMO_TTL_SECONDS")
        return cls(
            credential_latest_url=_env("VENDRA_XIYOU_CREDENTIAL_LATEST_URL"),
            credential_api_key=_env("VENDRA_XIYOU_CREDENTIAL_API_KEY"),
            token_memo_ttl_seconds=float(ttl) if ttl else DEFAULT_TOKEN_MEMO_TTL_SECONDS,
        )
