"""vendra.xiyou.domain."""
