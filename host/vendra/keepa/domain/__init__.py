"""Keepa integration: records and errors."""

from vendra.keepa.domain.exceptions import KeepaConfigError, KeepaError
from vendra.keepa.domain.models import KeepaExportResult

__all__ = ["KeepaConfigError", "KeepaError", "KeepaExportResult"]
