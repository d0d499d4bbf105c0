"""vendra.skills."""
