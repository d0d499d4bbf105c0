"""Errors of the Seller Sprite integration."""

from __future__ import annotations


class SellerSpriteError(Exception):
    """Base of the Seller Sprite integration's errors."""

    code = "SELLER_SPRITE_ERROR"


class SellerSpriteConfigError(SellerSpriteError):
    """Seller Sprite is not configured for this request (account, category, ...)."""

    code = "SELLER_SPRITE_CONFIG_ERROR"


class SellerSpriteDependencyError(SellerSpriteError):
    """An optional library that the Seller Sprite integration needs is missing."""

    code = "SELLER_SPRITE_DEPENDENCY_MISSING"
