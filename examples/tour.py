"""A short tour of vendra's native modules on bundled sample data.

Runs every example script in this folder in turn; each prints what the
modules return. Nothing here reaches the network, a browser or the keychain.

    python examples/tour.py
"""

from __future__ import annotations

import runpy
import sys
from pathlib import Path


def main() -> int:
    here = Path(__file__).resolve().parent
    failed = []
    for path in sorted(here.glob("*.py")):
        if path.name == Path(__file__).name:
            continue
        print(f"\n=== {path.stem} ===", flush=True)
        try:
            runpy.run_path(str(path), run_name="__main__")
        except Exception as exc:  # keep touring; report at the end
            failed.append(path.stem)
            print(f"!! {path.stem} failed: {exc!r}", flush=True)
    if failed:
        print("\nfailed examples: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
