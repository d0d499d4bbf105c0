"""vendra.seller_sprite_legacy.scraping."""
