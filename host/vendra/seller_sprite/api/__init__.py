"""vendra.seller_sprite.api."""
