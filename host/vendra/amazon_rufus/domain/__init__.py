"""Records and errors of the Amazon Rufus integration."""

from vendra.amazon_rufus.domain.exceptions import (
    AmazonRufusError,
    InvalidRufusCurlError,
    RufusSecretNotReadyError,
    UnsupportedRufusCountryError,
)
from vendra.amazon_rufus.domain.models import ParsedCurlRufusRequest, SeedRequestRecord

__all__ = [
    "AmazonRufusError",
    "InvalidRufusCurlError",
    "ParsedCurlRufusRequest",
    "RufusSecretNotReadyError",
    "SeedRequestRecord",
    "UnsupportedRufusCountryError",
]
