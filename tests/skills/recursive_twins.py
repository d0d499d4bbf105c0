"""The packaging walks written as plain recursive Python.

Each twin makes the same host calls in the same order as the module's walk
(a listing per folder, each folder's entries before its subfolders, links
never entered), so a test can hold the module's results, errors and calls
against what Python code does on the same interpreter and thread.
"""

from __future__ import annotations

import os
from pathlib import Path

from vendra.skills import packaging


def listing(folder):
    with os.scandir(folder) as entries:
        return list(entries)


def walk(folder, only=None, found=None):
    found = [] if found is None else found
    try:
        entries = listing(folder)
    except OSError:
        return found
    subfolders = []
    for entry in entries:
        path = folder.joinpath(entry.name)
        if only is None or (entry.name == only and os.path.exists(path)):
            found.append(path)
        try:
            is_folder = entry.is_dir(follow_symlinks=False)
        except OSError:
            is_folder = False
        if is_folder:
            subfolders.append(path)
    for sub in subfolders:
        walk(sub, only, found)
    return found


def remove_tree(path):
    if os.path.islink(path):
        os.unlink(path)
        return
    for entry in listing(path):
        if entry.is_symlink():
            os.unlink(entry.path)
        elif entry.is_dir(follow_symlinks=False):
            remove_tree(entry.path)
        else:
            os.unlink(entry.path)
    os.rmdir(path)


def remove_junk(root):
    root = Path(root)
    for match in walk(root, "__pycache__"):
        if os.path.isdir(match):
            remove_tree(match)
    for entry in walk(root):
        if os.path.isfile(entry) and not packaging._is_packable_file(entry, root=root):
            os.unlink(entry)


def prune_for_dev(root):
    remove_junk(root)
    return [folder.name for folder in packaging.list_template_dirs(root)]


def inside(path, real_root):
    return os.path.commonpath((real_root, os.path.realpath(path))) == real_root


def collect_for_dev(root):
    """The data list of a templates root for the profile "dev"."""
    root = Path(root)
    names = [folder.name for folder in packaging.list_template_dirs(root)]
    real_root = os.path.realpath(root)
    base = Path("vendra", "skills", "templates")
    pairs = []
    for name in names:
        files = [entry for entry in walk(root.joinpath(name))
                 if packaging._is_packable_file(entry, root=root) and inside(entry, real_root)]
        for file in sorted(files, key=lambda path: path.parts):
            pairs.append((str(file), str(base.joinpath(file.parent.relative_to(root)))))
    manifest = root.joinpath("manifest.json")
    if os.path.exists(manifest) and inside(manifest, real_root):
        pairs.append((str(manifest), str(base)))
    return pairs
