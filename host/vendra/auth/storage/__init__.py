"""vendra.auth.storage."""
