"""Records of the legacy Seller Sprite browser collector."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class SellerSpriteCollectOptions:
    """What one collector run collects."""

    site: str = "us"
    period: str = "30d"
    keyword: str = ""
    asin: str = ""
    url: str = ""
    frequency_phrase_count: int = 1
    trend_limit: int = 0
    trend_tabs: str = "all"
