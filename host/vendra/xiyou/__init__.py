"""vendra.xiyou."""
