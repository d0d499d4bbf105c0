"""Settings of the Seller Sprite integration."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any

from vendra.seller_sprite.domain.exceptions import SellerSpriteConfigError

DEFAULT_ACCOUNT_NAME = "default"
DEFAULT_ACCOUNT_CACHE_TTL_SECONDS = 300.0


def _env(name: str) -> str | None:
    value = os.environ.get(name, "").strip()
    return value or None


@dataclass
class SellerSpriteSettings:
    """What the Seller Sprite integration reads from the environment.

    ``accounts`` is the account pool: records with "name", "username" and
    "password". ``username``/``password`` form the single environment account.
    """

    account_name: str = DEFAULT_ACCOUNT_NAME
    accounts: list[dict[str, Any]] = field(default_factory=list, repr=False)
    username: str = ""
    password: str = field(default="", repr=False)
    account_cache_ttl_seconds: float = DEFAULT_ACCOUNT_CACHE_TTL_SECONDS


def _account_pool(text: str | None) -> list[dict[str, Any]]:
    if not text:
        return []
    try:
        pool = json.loads(text)
    except ValueError as exc:
        raise SellerSpriteConfigError("VENDRA_SELLER_SPRITE_ACCOUNTS 不是有效的 JSON") from exc
    if not isinstance(pool, list) or not all(isinstance(entry, dict) for entry in pool):
        raise SellerSpriteConfigError("VENDRA_SELLER_SPRITE_ACCOUNTS 必须是账号对象的列表")
    return pool


def load_settings() -> SellerSpriteSettings:
    ttl = _env("VENDRA_SELLER_SPRITE_ACCOUNT_CACHE_TTL_SECONDS")
    try:
        ttl_seconds = float(ttl) if ttl else DEFAULT_ACCOUNT_CACHE_TTL_SECONDS
    except ValueError as exc:
        raise SellerSpriteConfigError("VENDRA_SELLER_SPRITE_ACCOUNT_CACHE_TTL_SECONDS 必须是数字") from exc
    return SellerSpriteSettings(
        account_name=_env("VENDRA_SELLER_SPRITE_ACCOUNT_NAME") or DEFAULT_ACCOUNT_NAME,
        accounts=_account_pool(_env("VENDRA_SELLER_SPRITE_ACCOUNTS")),
        username=_env("VENDRA_SELLER_SPRITE_USERNAME") or "",
        password=_env("VENDRA_SELLER_SPRITE_PASSWORD") or "",
        account_cache_ttl_seconds=ttl_seconds,
    )
