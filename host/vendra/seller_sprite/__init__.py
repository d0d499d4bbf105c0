"""vendra.seller_sprite."""
