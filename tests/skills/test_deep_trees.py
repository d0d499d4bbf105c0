"""The packaging walks over deep trees, on small thread stacks, in Python's order.

A recursive Python walk of a tree some hundreds of folders deep returns on a
thread with a small stack (the interpreter keeps Python frames off the C
stack); the module's walks must do as well, never end the process. Each
deep case runs in an interpreter of its own beside a recursive Python twin
of the same operation (skills/recursive_twins.py) on the same kind of
thread.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from isolated import last_line
from skills import recursive_twins as twins
from skills.conftest import build
from vendra.skills import packaging

DEEP = '''
import os, sys, tempfile, threading
from pathlib import Path
from vendra.skills import packaging
from skills import recursive_twins as twins

OPERATION, DEPTH, SMALL_STACK, LIMIT = {operation!r}, {depth}, {small_stack}, {limit}
if LIMIT:
    sys.setrecursionlimit(LIMIT)

def tree(base):
    """templates/a/x/x/... DEPTH folders below a, junk and a kept file at the bottom.
    One-character names keep the deepest path within the platform's limit."""
    root = Path(base) / "t"
    folder = root / "a"
    os.makedirs(folder)
    for _ in range(DEPTH):
        folder = folder / "x"
        os.mkdir(folder)
    (folder / "k.md").write_text("kept")
    (folder / "j.pyc").write_text("junk")
    os.mkdir(folder / "__pycache__")
    (folder / "__pycache__" / "c.pyc").write_text("junk")
    return root

def left(root):
    """What is left below root, relative, walked without recursion."""
    found, pending = [], [str(root)]
    while pending:
        with os.scandir(pending.pop()) as entries:
            for entry in entries:
                found.append(os.path.relpath(entry.path, root))
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
    return sorted(found)

OPERATIONS = {{
    "_remove_tree": (lambda root: packaging._remove_tree(root / "a"),
                     lambda root: twins.remove_tree(root / "a")),
    "_remove_packaging_junk": (packaging._remove_packaging_junk, twins.remove_junk),
    "prune_templates_dir": (
        lambda root: packaging.prune_templates_dir(root, profile="dev", artifact="binary"),
        twins.prune_for_dev),
    "collect_skill_datas": (
        lambda root: [(os.path.relpath(source, root), target) for source, target in
                      packaging.collect_skill_datas(profile="dev", templates_dir=root)],
        lambda root: [(os.path.relpath(source, root), target) for source, target in
                      twins.collect_for_dev(root)]),
}}

def outcome(operation, base):
    root = tree(base)
    box = []
    def run():
        try:
            box.append(("ok", operation(root)))
        except BaseException as error:
            box.append(("raise", type(error).__name__))
    if SMALL_STACK:
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        threading.stack_size(0)
    else:
        run()
    return box[0], left(root)

base = tempfile.mkdtemp()
module, python = OPERATIONS[OPERATION]
got = outcome(module, os.path.join(base, "m"))
expected = outcome(python, os.path.join(base, "p"))
assert expected[0][0] == "ok", expected  # the twin itself walks it
print("same" if got == expected else f"module: {{got!r:.300}}\\npython: {{expected!r:.300}}")
'''


@pytest.mark.parametrize(
    "operation, depth, small_stack, limit",
    [
        ("_remove_tree", 900, True, None),
        ("_remove_packaging_junk", 900, True, None),
        ("prune_templates_dir", 900, True, None),
        ("collect_skill_datas", 900, True, None),
        # A raised recursion limit lets nothing but the stack bound a walk.
        ("_remove_tree", 1800, False, 10**6),
    ],
)
def test_deep_trees_walk_as_python_does(operation, depth, small_stack, limit):
    code = DEEP.format(operation=operation, depth=depth, small_stack=small_stack, limit=limit)
    assert last_line(code) == "same"


# ---------------------------------------------------------------- order of the host calls


class Listing:
    """A folder's listing in reverse name order, so that a walk visibly
    follows the listing rather than the names."""

    def __init__(self, entries):
        self.entries = sorted(entries, key=lambda entry: entry.name, reverse=True)

    def __enter__(self):
        return iter(self.entries)

    def __exit__(self, *exc_info):
        return None


@pytest.fixture
def host_calls(monkeypatch, tmp_path):
    """The file-system calls made, each with its path relative to tmp_path."""
    calls = []
    real = {name: getattr(os, name) for name in ("scandir", "unlink", "rmdir")}
    real_path = {name: getattr(os.path, name) for name in ("islink", "exists", "isdir", "isfile")}

    def recorded(name, call):
        def record(path, *args, **kwargs):
            calls.append((name, os.path.relpath(os.fspath(path), tmp_path)))
            return call(path, *args, **kwargs)
        return record

    def scandir(path):
        with real["scandir"](path) as entries:
            return Listing(entries)

    monkeypatch.setattr(os, "scandir", recorded("scandir", scandir))
    for name in ("unlink", "rmdir"):
        monkeypatch.setattr(os, name, recorded(name, real[name]))
    for name, call in real_path.items():
        monkeypatch.setattr(os.path, name, recorded(name, call))
    return calls


def branched(base: Path) -> Path:
    root = build(base / "t", {
        "a/SKILL.md": "x", "a/x.pyc": "x", "a/docs/b.md": "x", "a/docs/c/d.md": "x",
        "a/docs/c/__pycache__/e.pyc": "x", "a/__pycache__/f.pyc": "x", "a/z/y.pyo": "x",
        "b/g.md": "x", "b/h/__pycache__": "a file", "b/h/i/j.md": "x",
    })
    os.symlink(root / "b" / "h", root / "a" / "link")
    os.symlink(root / "a" / "SKILL.md", root / "b" / "file-link")
    return root


@pytest.mark.parametrize(
    "module, python",
    [
        (lambda root: packaging._remove_tree(root / "a"), lambda root: twins.remove_tree(root / "a")),
        (packaging._remove_packaging_junk, twins.remove_junk),
        (lambda root: packaging.collect_skill_datas(profile="dev", templates_dir=root),
         twins.collect_for_dev),
    ],
    ids=["_remove_tree", "_remove_packaging_junk", "collect_skill_datas"],
)
def test_walks_make_the_calls_of_a_recursive_walk_in_its_order(tmp_path, host_calls, module,
                                                              python):
    def run(operation, name):
        root = branched(tmp_path / name)
        del host_calls[:]
        result = operation(root)
        calls = [(call, path.replace(name + os.sep, "", 1)) for call, path in host_calls]
        if isinstance(result, list):
            result = [tuple(os.path.relpath(p, root) if i == 0 else p for i, p in enumerate(pair))
                      for pair in result]
        return result, calls

    got = run(module, "m")
    expected = run(python, "p")
    assert got == expected
    assert expected[1]  # the twin went through the recorded calls
