"""vendra.mcp."""
