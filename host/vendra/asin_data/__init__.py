"""vendra.asin_data."""
