"""Errors shared by the clients of remote services."""

from __future__ import annotations

from typing import Any


class RemoteError(Exception):
    """A remote service call failed; ``code`` tells the kind."""

    code = "REMOTE_ERROR"

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def to_dict(self) -> dict[str, Any]:
        return {"code": self.code, "message": self.message}
