"""Skill packaging on a small templates tree in a temporary folder.

Run from the source tree after building:
    PYTHONPATH=host python examples/skills_packaging.py
"""

from __future__ import annotations

import json
import shutil
import tempfile
from pathlib import Path

from vendra.skills import packaging

MANIFEST = {
    "default": {"source": False, "wheel": False, "binary": False, "binary_full": False},
    "skills": {
        "market-research": {"tier": "core", "reason": "市场调研流程", "source": True,
                            "wheel": True, "binary": True, "binary_full": True},
        "keepa-export": {"tier": "extra", "reason": "Keepa 导出说明", "binary_full": True},
        "internal-notes": {"tier": "internal", "reason": "仅内部使用"},
    },
}
FILES = {
    "market-research/SKILL.md": "# 市场调研\n",
    "market-research/data/VERSION.json": '{"version": "1.0.0"}\n',
    "market-research/__pycache__/helper.cpython-311.pyc": "",
    "market-research/.DS_Store": "",
    "keepa-export/SKILL.md": "# Keepa 导出\n",
    "keepa-export/data/VERSION.json": '{"version": "0.3.0"}\n',
    "internal-notes/README.md": "not released\n",
}


def make_tree(root: Path) -> None:
    for relative, text in FILES.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (root / "manifest.json").write_text(json.dumps(MANIFEST, ensure_ascii=False), "utf-8")


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "templates"
        make_tree(source)
        print("release check:", packaging.validate_release_manifest(source) or "no problems")
        for profile, artifact in (("python-release", "wheel"), ("binary-minimal", "binary"),
                                  ("binary-full", "binary"), ("dev", "wheel")):
            names = packaging.selected_skill_names(profile=profile, artifact=artifact,
                                                   templates_dir=source)
            print(f"{profile:>15} / {artifact:<6} -> {names}")

        target = Path(folder) / "build" / "templates"
        shutil.copytree(source, target)
        kept = packaging.prune_templates_dir(target, profile="python-release", artifact="wheel",
                                             manifest_templates_dir=source)
        print("pruned wheel tree keeps:", kept)
        print("  files:", sorted(str(p.relative_to(target)) for p in target.rglob("*")
                                 if p.is_file()))

        print("binary-full data files:")
        for src, dest in packaging.collect_skill_datas(profile="binary-full",
                                                       templates_dir=source):
            print(f"  {Path(src).relative_to(source)} -> {dest}")


if __name__ == "__main__":
    main()
