"""vendra.asin_data.services."""
