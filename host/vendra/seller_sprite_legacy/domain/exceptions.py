"""Errors of the legacy Seller Sprite browser collector."""

from __future__ import annotations


class SellerSpriteLegacyError(Exception):
    """Base of the collector's errors."""

    code = "SELLER_SPRITE_ERROR"


class SellerSpriteDependencyError(SellerSpriteLegacyError):
    """The browser automation library is not installed."""

    code = "SELLER_SPRITE_DEPENDENCY_MISSING"


class SellerSpriteCaptchaRequiredError(SellerSpriteLegacyError):
    """The Seller Sprite page asks for a captcha."""

    code = "SELLER_SPRITE_CAPTCHA_REQUIRED"


class SellerSpriteLoginRequiredError(SellerSpriteLegacyError):
    """The browser profile is not signed in to Seller Sprite."""

    code = "SELLER_SPRITE_LOGIN_REQUIRED"
