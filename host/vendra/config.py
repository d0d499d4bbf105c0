"""Host configuration: the per-user configuration folder."""

from __future__ import annotations

import os
from pathlib import Path


def _config_dir() -> Path:
    configured = os.environ.get("VENDRA_CONFIG_DIR", "").strip()
    if configured:
        return Path(configured).expanduser()
    return Path.home() / ".vendra"


CONFIG_DIR: Path = _config_dir()
