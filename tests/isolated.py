"""A snippet run in an interpreter of its own.

A host object that misbehaves at a module's boundary could end the process
if the module mishandled it; such cases run here, so a crash fails one test
instead of ending the test run.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import vendra

HOST_DIR = Path(vendra.__file__).resolve().parent.parent
TESTS_DIR = Path(__file__).resolve().parent


def run_python(code: str, *, timeout: float = 120, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) with the running interpreter, the package and
    the tests' helpers importable; returns the finished process with its
    output as text."""
    paths = [str(HOST_DIR), str(TESTS_DIR), os.environ.get("PYTHONPATH", "")]
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if p))
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env, capture_output=True, text=True, timeout=timeout,
    )


def last_line(code: str, **kwargs) -> str:
    """The last line `code` prints; fails with the process's output when it
    does not exit cleanly."""
    run = run_python(code, **kwargs)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}"
    lines = run.stdout.strip().splitlines()
    assert lines, run.stderr[-3000:]
    return lines[-1]
