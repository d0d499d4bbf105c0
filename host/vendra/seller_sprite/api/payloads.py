"""Request values of the Seller Sprite API: category lists, monthly tables, markets."""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any

from vendra.seller_sprite.domain.exceptions import SellerSpriteConfigError

# Seller Sprite's own market ids, by Amazon marketplace code.
MARKET_IDS: dict[str, int] = {
    "US": 1,
    "JP": 2,
    "UK": 3,
    "GB": 3,
    "DE": 4,
    "FR": 5,
    "IT": 6,
    "ES": 7,
    "CA": 8,
    "MX": 9,
    "IN": 10,
    "AU": 11,
    "BR": 12,
    "AE": 13,
}

_MONTH_RE = re.compile(r"^\s*(\d{4})[-/.]?(\d{1,2})\s*$", re.ASCII)


def csv(value: Any) -> list[str]:
    """The values of a comma-separated text or of a list, in order."""
    if value is None:
        return []
    if isinstance(value, str):
        return [part.strip() for part in value.replace("，", ",").split(",") if part.strip()]
    if isinstance(value, (list, tuple)):
        return [item if isinstance(item, str) else str(item) for item in value if item is not None]
    return [str(value)]


def month_name(value: Any) -> str:
    """The monthly table name ("YYYYMM") of a month text, date or datetime."""
    if isinstance(value, (_dt.date, _dt.datetime)):
        return f"{value.year:04d}{value.month:02d}"
    text = "" if value is None else str(value).strip()
    match = _MONTH_RE.match(text)
    if match and 1 <= int(match.group(2)) <= 12:
        return f"{match.group(1)}{int(match.group(2)):02d}"
    return text


def market_id(value: Any) -> int:
    """Seller Sprite's market id of a marketplace code (or of a market id)."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    text = "" if value is None else str(value).strip()
    if text.isascii() and text.isdigit():
        return int(text)
    try:
        return MARKET_IDS[text.upper()]
    except KeyError:
        raise SellerSpriteConfigError(f"不支持的卖家精灵站点：{text}") from None
