"""vendra.keepa."""
