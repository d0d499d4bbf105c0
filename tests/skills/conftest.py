import json
import os
from pathlib import Path

import pytest

from vendra.skills import packaging

ENV = ("VENDRA_SKILL_PROFILE", "VENDRA_CENTRAL_SKILLS_DIR", "VENDRA_BUILTIN_TEMPLATES_DIR",
       "LOCALAPPDATA")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path_factory):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    return home


def build(root: Path, files) -> Path:
    """Files (text content) and folders (None) below root."""
    root.mkdir(parents=True, exist_ok=True)
    for relative, content in files.items():
        path = root / relative
        if content is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(content, encoding="utf-8")
    return root


def write_manifest(root: Path, manifest) -> Path:
    root.mkdir(parents=True, exist_ok=True)
    path = root / "manifest.json"
    text = manifest if isinstance(manifest, str) else json.dumps(manifest, ensure_ascii=False)
    path.write_text(text, encoding="utf-8")
    return path


def entry(**flags):
    return {"tier": "core", "reason": "测试", **flags}


def snapshot(path: Path):
    """Every entry below path, with links as links and file contents."""
    found = []
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            full = Path(folder) / name
            if full.is_symlink():
                found.append((str(full.relative_to(path)), "link", os.readlink(full)))
            elif full.is_dir():
                found.append((str(full.relative_to(path)), "dir", None))
            else:
                found.append((str(full.relative_to(path)), "file", full.read_bytes()))
    return sorted(found)


@pytest.fixture
def mod():
    return packaging
