"""vendra.shared."""
