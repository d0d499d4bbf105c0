"""vendra.amazon_rufus.services."""
