"""Errors of the Amazon Rufus integration, each carrying one user-facing message."""

from __future__ import annotations


class AmazonRufusError(Exception):
    """Base of the Rufus integration's errors."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class InvalidRufusCurlError(AmazonRufusError):
    """The pasted Copy-as-cURL text is not a usable Rufus streaming request."""


class RufusSecretNotReadyError(AmazonRufusError):
    """No usable Rufus credentials are stored for the marketplace yet."""


class UnsupportedRufusCountryError(AmazonRufusError, ValueError):
    """The marketplace code names no Amazon storefront that Rufus serves."""
