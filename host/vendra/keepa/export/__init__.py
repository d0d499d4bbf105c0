"""vendra.keepa.export."""
