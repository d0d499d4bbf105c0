"""vendra.amazon_rufus.runtime."""
