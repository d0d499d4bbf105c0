"""Errors of the Keepa integration."""

from __future__ import annotations

from typing import Any


class KeepaError(Exception):
    """A Keepa operation failed; ``code`` tells the kind."""

    code = "KEEPA_ERROR"

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def to_dict(self) -> dict[str, Any]:
        return {"code": self.code, "message": self.message}


class KeepaConfigError(KeepaError):
    """Keepa cannot run as configured (missing key, missing optional dependency)."""

    code = "KEEPA_CONFIG_ERROR"
