"""Runs every benchmark in this folder (bench_*.py), one after another.

    python bench/run.py            # all of them
    python bench/run.py keepa      # those whose file name contains "keepa"

Each benchmark is a plain script with a main() that prints its own figures.
Benchmarks are not part of the test run.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path


def main(argv: list[str]) -> int:
    here = Path(__file__).resolve().parent
    wanted = argv[1:]
    for path in sorted(here.glob("bench_*.py")):
        if wanted and not any(w in path.stem for w in wanted):
            continue
        print(f"== {path.stem}", flush=True)
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.main()
        print(flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
