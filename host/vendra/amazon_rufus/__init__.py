"""vendra.amazon_rufus."""
