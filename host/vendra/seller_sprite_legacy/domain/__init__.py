"""vendra.seller_sprite_legacy.domain: options record and errors of the browser collector."""
