"""vendra.seller_sprite.domain."""

from vendra.seller_sprite.domain.exceptions import (
    SellerSpriteConfigError,
    SellerSpriteDependencyError,
    SellerSpriteError,
)

__all__ = ["SellerSpriteConfigError", "SellerSpriteDependencyError", "SellerSpriteError"]
