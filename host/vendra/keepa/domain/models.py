"""Records of the Keepa integration."""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Any


@dataclass(frozen=True)
class KeepaExportResult:
    """A written export file: absolute path, file name and file URI."""

    path: str
    filename: str
    url: str

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)
