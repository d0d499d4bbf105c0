"""Pruning a copied templates tree and the packager's data list."""

import os
from pathlib import Path

import pytest

from skills.conftest import build, entry, snapshot, write_manifest
from vendra.skills import packaging
from vendra.skills.packaging import SkillReleaseManifestError

JUNK = {
    ".DS_Store": "x",
    "a/.DS_Store": "x",
    "a/x.pyc": "x",
    "a/deep/er/y.pyo": "x",
    "a/x.tar.pyc": "x",
    "a/__pycache__/m.cpython-311.pyc": "x",
    "a/__pycache__/keep-looking.txt": "x",
    "a/deep/__pycache__/__pycache__/z.txt": "x",
    "b/__pycache__": "a file named like the cache folder",
}
KEPT = {
    "a/X.PYC": "x",
    "a/.pyc": "x",
    "a/x.py": "print()",
    "a/README.md": "# a",
    "a/deep/er/notes.txt": "x",
    "a/z.pyc/inside.md": "x",
    "b/SKILL.md": "x",
    "manifest.json": "{}",
}


def test_junk_removal(tmp_path):
    root = build(tmp_path, {**JUNK, **KEPT})
    packaging._remove_packaging_junk(root)
    files = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
    assert files == set(KEPT)
    assert (root / "a" / "z.pyc").is_dir()
    assert not list(root.rglob("__pycache__"))


def test_junk_removal_never_follows_links(tmp_path):
    outside = build(tmp_path / "outside", {"cache/m.pyc": "x", "cache/keep.md": "x",
                                           "stale.pyc": "x", ".DS_Store": "x"})
    before = snapshot(outside)
    root = build(tmp_path / "root", {"a/SKILL.md": "x"})
    os.symlink(outside / "cache", root / "a" / "__pycache__")
    os.symlink(outside / "stale.pyc", root / "a" / "linked.pyc")
    os.symlink(outside / ".DS_Store", root / ".DS_Store")
    os.symlink(outside, root / "a" / "outside-folder")
    os.symlink(tmp_path / "gone.pyc", root / "a" / "broken.pyc")
    packaging._remove_packaging_junk(root)
    assert snapshot(outside) == before
    assert sorted(p.name for p in (root / "a").iterdir()) == [
        "SKILL.md", "broken.pyc", "outside-folder"]
    assert (root / "a" / "outside-folder").is_symlink()


def test_tree_below_a_junk_named_folder_keeps_its_files(tmp_path):
    root = build(tmp_path / "__pycache__" / "templates",
                 {"a/SKILL.md": "x", "a/data/VERSION.json": "{}", "a/x.pyc": "x"})
    packaging._remove_packaging_junk(root)
    assert sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()) == [
        "a/SKILL.md", "a/data/VERSION.json"]
    assert packaging._is_packable_file(root / "a" / "SKILL.md") is False
    assert packaging._is_packable_file(root / "a" / "SKILL.md", root=root) is True


@pytest.mark.parametrize(
    "name, packable",
    [("x.md", True), (".DS_Store", False), ("x.pyc", False), ("x.pyo", False),
     ("X.PYC", True), (".pyc", True), ("x.pyc.", True), ("x.tar.pyc", False)],
)
def test_packable_names(tmp_path, name, packable):
    path = tmp_path / name
    path.write_text("x")
    assert packaging._is_packable_file(path) is packable


def test_packable_kinds(tmp_path):
    build(tmp_path, {"folder": None, "file.md": "x"})
    os.symlink(tmp_path / "file.md", tmp_path / "file-link")
    os.symlink(tmp_path / "folder", tmp_path / "folder-link")
    os.symlink(tmp_path / "gone", tmp_path / "broken")
    os.mkfifo(tmp_path / "pipe")
    kinds = {name: packaging._is_packable_file(tmp_path / name)
             for name in ("folder", "file.md", "file-link", "folder-link", "broken", "pipe")}
    assert kinds == {"folder": False, "file.md": True, "file-link": True,
                     "folder-link": False, "broken": False, "pipe": False}
    assert packaging._is_packable_file(str(tmp_path / "missing")) is False


def test_remove_tree(tmp_path):
    outside = build(tmp_path / "outside", {"keep/file.md": "x", "f.txt": "x"})
    before = snapshot(outside)
    doomed = build(tmp_path / "doomed", {"a/b/c.txt": "x", "d.txt": "x", "e": None})
    os.symlink(outside / "keep", doomed / "a" / "folder-link")
    os.symlink(outside / "f.txt", doomed / "file-link")
    os.symlink(tmp_path / "gone", doomed / "a" / "b" / "broken")
    os.symlink(outside, tmp_path / "top-link")
    packaging._remove_tree(tmp_path / "top-link")
    assert not (tmp_path / "top-link").is_symlink() and snapshot(outside) == before
    packaging._remove_tree(doomed)
    assert not doomed.exists()
    assert snapshot(outside) == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: packaging.prune_templates_dir(p, "dev", "x"),
         "prune_templates_dir() takes 1 positional argument but 3 were given"),
        (lambda p: packaging.prune_templates_dir(p, profile="dev"),
         "prune_templates_dir() missing 1 required keyword-only argument: 'artifact'"),
        (lambda p: packaging.collect_skill_datas("dev"), "collect_skill_datas() takes 0 positional arguments but 1 was given"),
        (lambda p: packaging._is_packable_file(p, p), "_is_packable_file() takes 1 positional argument but 2 were given"),
        (lambda p: packaging._remove_tree(), "_remove_tree() missing 1 required positional argument: 'path'"),
    ],
)
def test_calls_are_bound_as_python_binds_them(tmp_path, call, message):
    build(tmp_path, {**JUNK, **KEPT})
    before = snapshot(tmp_path)
    with pytest.raises(TypeError) as info:
        call(tmp_path)
    assert str(info.value) == message
    assert snapshot(tmp_path) == before


# ------------------------------------------------------------- pruning


def source_with(tmp_path, admitted, others=()):
    source = tmp_path / "source"
    skills = {name: entry(binary=True) for name in admitted}
    skills.update({name: entry(binary=False) for name in others})
    write_manifest(source, {"skills": skills})
    build(source, {name: None for name in (*admitted, *others)})
    return source


def test_prune_for_a_release(tmp_path):
    source = source_with(tmp_path, ["a", "c", "d"], ["b"])
    outside = build(tmp_path / "outside", {"x/SKILL.md": "x", "y/SKILL.md": "y"})
    before = snapshot(outside)
    target = build(tmp_path / "target", {
        "a/SKILL.md": "x", "a/__pycache__/m.pyc": "x", "a/tools/t.pyc": "x",
        "b/SKILL.md": "x", "c/docs/guide.md": "x", "notes.txt": "kept", ".DS_Store": "x",
        "manifest.json": "not even JSON",
    })
    os.symlink(outside / "x", target / "not-admitted-link")
    os.symlink(outside / "y", target / "d")
    names = packaging.prune_templates_dir(target, profile="binary-minimal", artifact="binary",
                                          manifest_templates_dir=source)
    assert names == ["a", "c", "d"]
    assert sorted(p.name for p in target.iterdir()) == ["a", "c", "d", "manifest.json",
                                                        "notes.txt"]
    assert [str(p.relative_to(target)) for p in sorted(target.rglob("*")) if p.is_file()] == [
        "a/SKILL.md", "c/docs/guide.md", "manifest.json", "notes.txt"]
    assert (target / "d").is_symlink()
    assert snapshot(outside) == before


def test_prune_leaves_out_admitted_names_the_target_lacks(tmp_path):
    source = source_with(tmp_path, ["a", "d"])
    target = build(tmp_path / "target", {"a": None, "b": None})
    assert packaging.prune_templates_dir(target, profile="binary-minimal", artifact="binary",
                                         manifest_templates_dir=source) == ["a"]


def test_prune_missing_target_reads_nothing(tmp_path):
    assert packaging.prune_templates_dir(tmp_path / "missing", profile="binary-minimal",
                                         artifact="binary",
                                         manifest_templates_dir=tmp_path / "no-source") == []


def test_prune_for_dev_only_removes_junk(tmp_path, monkeypatch):
    outside = build(tmp_path / "outside", {"o": None})
    target = build(tmp_path / "target", {"b/x.pyc": "x", "a/y.md": "x", "B/z.md": "x"})
    os.symlink(outside / "o", target / "c-link")
    monkeypatch.setenv("VENDRA_SKILL_PROFILE", "internal")
    assert packaging.prune_templates_dir(target, artifact="anything",
                                         manifest_templates_dir=tmp_path / "none") == [
        "B", "a", "b", "c-link"]
    assert not (target / "b" / "x.pyc").exists()
    assert (target / "a" / "y.md").exists()


def test_prune_profile_comes_from_the_environment(tmp_path, monkeypatch):
    source = source_with(tmp_path, ["a"], ["b"])
    target = build(tmp_path / "target", {"a": None, "b": None})
    monkeypatch.setenv("VENDRA_SKILL_PROFILE", " binary-minimal ")
    assert packaging.prune_templates_dir(target, profile="", artifact="binary",
                                         manifest_templates_dir=source) == ["a"]


def test_prune_errors_come_after_junk_removal(tmp_path):
    target = build(tmp_path / "target", {"a/SKILL.md": "x", "a/x.pyc": "x", "b": None})
    source = tmp_path / "source"
    source.mkdir()
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging.prune_templates_dir(target, profile="binary-minimal", artifact="binary",
                                      manifest_templates_dir=source)
    assert str(caught.value) == f"未找到 Skill 发版清单: {source / 'manifest.json'}"
    assert not (target / "a" / "x.pyc").exists()
    assert (target / "a" / "SKILL.md").exists() and (target / "b").is_dir()
    write_manifest(source, {"skills": {"a": entry(binary=True)}})
    build(source, {"a": None})
    with pytest.raises(SkillReleaseManifestError, match="不支持产物类型 'wheel'"):
        packaging.prune_templates_dir(target, profile="binary-full", artifact="wheel",
                                      manifest_templates_dir=source)
    assert (target / "b").is_dir()


def test_prune_uses_the_builtin_source_by_default(tmp_path, monkeypatch):
    source = source_with(tmp_path, ["a"], ["b"])
    monkeypatch.setenv("VENDRA_BUILTIN_TEMPLATES_DIR", str(source))
    target = build(tmp_path / "target", {"a": None, "b": None})
    assert packaging.prune_templates_dir(target, profile="binary-minimal",
                                         artifact="binary") == ["a"]


# ------------------------------------------------------------- collection


def test_collection(tmp_path):
    root = build(tmp_path / "templates", {
        "a/SKILL.md": "x",
        "a/docs/x.md": "x",
        "a/b/c.txt": "x",
        "a/b.txt": "x",
        "a/.DS_Store": "x",
        "a/m.pyc": "x",
        "a/__pycache__/n.txt": "x",
        "a/.hidden/h.md": "x",
        "b/SKILL.md": "x",
        "c/SKILL.md": "not admitted",
    })
    write_manifest(root, {"default": {"binary": True}, "skills": {"c": entry(binary=False)}})
    os.symlink(root / "a" / "docs", root / "a" / "docs-link")
    os.symlink(root / "a" / "SKILL.md", root / "a" / "alias.md")
    base = Path("vendra") / "skills" / "templates"
    assert packaging.collect_skill_datas(templates_dir=root) == [
        (str(root / "a/.hidden/h.md"), str(base / "a/.hidden")),
        (str(root / "a/SKILL.md"), str(base / "a")),
        (str(root / "a/alias.md"), str(base / "a")),
        (str(root / "a/b/c.txt"), str(base / "a/b")),
        (str(root / "a/b.txt"), str(base / "a")),
        (str(root / "a/docs/x.md"), str(base / "a/docs")),
        (str(root / "b/SKILL.md"), str(base / "b")),
        (str(root / "manifest.json"), str(base)),
    ]


def test_collection_never_follows_a_link_out_of_the_tree(tmp_path):
    private = build(tmp_path / "private", {"id_rsa": "secret", "skill/SKILL.md": "x"})
    root = build(tmp_path / "templates", {"a/SKILL.md": "x"})
    write_manifest(root, {"default": {"binary": True}, "skills": {}})
    os.symlink(private / "id_rsa", root / "a" / "key.txt")
    os.symlink(private / "skill", root / "outside-skill")
    os.symlink(root / "a", root / "inside-alias")
    pairs = packaging.collect_skill_datas(profile="binary-minimal", templates_dir=root)
    assert [source for source, _ in pairs] == [
        str(root / "a/SKILL.md"), str(root / "inside-alias/SKILL.md"), str(root / "manifest.json")]


def test_collection_profiles(tmp_path, monkeypatch):
    root = build(tmp_path / "templates", {"a/SKILL.md": "x", "b/SKILL.md": "x"})
    write_manifest(root, {"skills": {"a": entry(binary=True), "b": entry(binary_full=True)}})
    monkeypatch.setenv("VENDRA_SKILL_PROFILE", "binary-full")
    assert [s for s, _ in packaging.collect_skill_datas(templates_dir=root)][:-1] == [
        str(root / "a/SKILL.md")]
    assert [s for s, _ in packaging.collect_skill_datas(profile="binary-full",
                                                        templates_dir=root)][:-1] == [
        str(root / "b/SKILL.md")]
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging.collect_skill_datas(profile="python-release", templates_dir=root)
    assert str(caught.value) == "profile 'python-release' 不支持产物类型 'binary'"


def test_collection_for_dev_without_manifest(tmp_path):
    root = build(tmp_path / "templates", {"a/SKILL.md": "x", "a/x.pyc": "x", "b/d/e.md": "x"})
    assert packaging.collect_skill_datas(profile="dev", templates_dir=str(root)) == [
        (str(root / "a/SKILL.md"), os.path.join("vendra", "skills", "templates", "a")),
        (str(root / "b/d/e.md"), os.path.join("vendra", "skills", "templates", "b", "d")),
    ]


def test_unreadable_folders_are_skipped(tmp_path, monkeypatch):
    root = build(tmp_path / "templates", {"a/SKILL.md": "x", "a/locked/x.pyc": "x",
                                          "a/locked/deeper/y.md": "x"})
    real_scandir = os.scandir

    def scandir(path):
        if Path(path).name == "locked":
            raise PermissionError(13, "Permission denied", str(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    packaging._remove_packaging_junk(root)
    assert packaging.collect_skill_datas(profile="dev", templates_dir=root) == [
        (str(root / "a/SKILL.md"), os.path.join("vendra", "skills", "templates", "a"))]
    assert (root / "a" / "locked" / "x.pyc").exists()


def test_removal_failures_reach_the_caller(tmp_path, monkeypatch):
    target = build(tmp_path / "target", {"a/x.md": "x", "b/y.md": "x"})
    real_rmdir = os.rmdir

    def rmdir(path):
        if Path(path).name == "b":
            raise PermissionError(13, "Permission denied", str(path))
        return real_rmdir(path)

    monkeypatch.setattr(os, "rmdir", rmdir)
    with pytest.raises(PermissionError):
        packaging.prune_templates_dir(target, profile="binary-minimal", artifact="binary",
                                      manifest_templates_dir=source_with(tmp_path, ["a"]))
    assert (target / "a" / "x.md").exists() and not (target / "b" / "y.md").exists()
