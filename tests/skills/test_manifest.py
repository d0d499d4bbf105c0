"""Release manifest, build profiles, admission and the two folders."""

import json
import os
from pathlib import Path

import pytest

from skills.conftest import build, entry, write_manifest
from vendra.skills import packaging
from vendra.skills.packaging import SkillReleaseManifestError


def test_constants():
    assert packaging.MANIFEST_FILENAME == "manifest.json"
    assert packaging.PROFILE_ENV == "VENDRA_SKILL_PROFILE"
    assert packaging.DEFAULT_PROFILE == "dev"
    assert packaging.RELEASE_PROFILE == "python-release"
    assert packaging._PROFILE_KEYS == {
        "python-release": {"sdist": "source", "wheel": "wheel"},
        "binary-minimal": {"binary": "binary"},
        "binary-full": {"binary": "binary_full"},
    }
    assert issubclass(SkillReleaseManifestError, ValueError)
    assert SkillReleaseManifestError.__doc__ == "Skill 发版清单错误。"


@pytest.mark.parametrize(
    "value, default, expected",
    [
        ("  binary-full \t", "dev", "binary-full"),
        ("   ", "dev", "dev"),
        (None, "dev", "dev"),
        (None, "internal", "internal"),
        (None, " spaced ", " spaced "),
        ("Dev", "dev", "Dev"),
    ],
)
def test_current_profile(monkeypatch, value, default, expected):
    if value is not None:
        monkeypatch.setenv("VENDRA_SKILL_PROFILE", value)
    assert packaging.current_profile(default) == expected
    if default == "dev":
        assert packaging.current_profile() == expected


@pytest.mark.parametrize(
    "profile, artifact, key",
    [
        ("python-release", "sdist", "source"),
        ("python-release", "wheel", "wheel"),
        ("binary-minimal", "binary", "binary"),
        ("binary-full", "binary", "binary_full"),
        ("dev", "anything", None),
        ("internal", "", None),
    ],
)
def test_profile_key(profile, artifact, key):
    assert packaging._profile_key(profile, artifact) == key


@pytest.mark.parametrize(
    "profile, artifact, message",
    [
        ("nightly", "binary", "未知 Skill 构建 profile: nightly"),
        ("Dev", "binary", "未知 Skill 构建 profile: Dev"),
        (" dev", "binary", "未知 Skill 构建 profile:  dev"),
        ("python-release", "binary", "profile 'python-release' 不支持产物类型 'binary'"),
        ("binary-full", "it's", "profile 'binary-full' 不支持产物类型 \"it's\""),
        ("binary-full", "a\\b\n", "profile 'binary-full' 不支持产物类型 'a\\\\b\\n'"),
        ("binary-full", "轮子", "profile 'binary-full' 不支持产物类型 '轮子'"),
    ],
)
def test_profile_key_errors(profile, artifact, message):
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging._profile_key(profile, artifact)
    assert str(caught.value) == message


DEFAULT_BINARY = {
    "default": {"binary": True},
    "skills": {
        "off": entry(binary=False),
        "null": entry(binary=None),
        "silent": entry(),
        "listed": ["binary"],
        "text-false": entry(binary="false"),
        "zero": entry(binary=0),
        "empty-text": entry(binary=""),
    },
}


@pytest.mark.parametrize(
    "name, allowed",
    [
        ("off", False),
        ("null", False),
        ("silent", True),
        ("absent", True),
        ("listed", True),
        ("text-false", True),
        ("zero", False),
        ("empty-text", False),
    ],
)
def test_admission_against_default(name, allowed):
    result = packaging.skill_allowed(name, profile="binary-minimal", artifact="binary",
                                     manifest=DEFAULT_BINARY)
    assert result is allowed


def test_admission_without_default(tmp_path):
    manifest = {"skills": {"a": entry(wheel=True)}}
    allowed = lambda name, artifact: packaging.skill_allowed(  # noqa: E731
        name, profile="python-release", artifact=artifact, manifest=manifest)
    assert allowed("a", "wheel") is True
    assert allowed("a", "sdist") is False
    assert allowed("b", "wheel") is False


def test_empty_manifest_argument_reads_the_file(tmp_path):
    write_manifest(tmp_path, {"skills": {"a": entry(binary_full=1)}})
    for manifest in (None, {}):
        assert packaging.skill_allowed("a", profile="binary-full", artifact="binary",
                                       manifest=manifest, templates_dir=tmp_path) is True


def test_unrestricted_profiles_need_no_manifest(tmp_path):
    build(tmp_path, {"a": None, "b": None})
    for profile in ("dev", "internal"):
        assert packaging.skill_allowed("x", profile=profile, artifact="?",
                                       templates_dir=tmp_path) is True
        assert packaging.selected_skill_names(profile=profile, artifact="?",
                                              templates_dir=tmp_path) == ["a", "b"]


def test_missing_manifest_is_reported_before_the_profile(tmp_path):
    with pytest.raises(SkillReleaseManifestError, match="^未找到 Skill 发版清单: "):
        packaging.skill_allowed("a", profile="nightly", artifact="binary", templates_dir=tmp_path)


@pytest.mark.parametrize(
    "manifest, message",
    [
        ({"skills": {}, "default": []}, "Skill 发版清单 default 必须是对象"),
        ({"skills": [], "default": {}}, "Skill 发版清单必须包含 skills 对象"),
    ],
)
def test_unreadable_flag_tables(manifest, message):
    with pytest.raises(SkillReleaseManifestError, match=message):
        packaging.skill_allowed("a", profile="binary-minimal", artifact="binary",
                                manifest=manifest)


@pytest.mark.parametrize(
    "call",
    [
        lambda: packaging.skill_allowed(1, profile="dev", artifact="x"),
        lambda: packaging.skill_allowed("a", profile=None, artifact="x"),
        lambda: packaging.skill_allowed("a", profile="dev", artifact=b"x"),
        lambda: packaging.skill_allowed("a", profile="dev", artifact="x", manifest=[1]),
        lambda: packaging.selected_skill_names(profile=3, artifact="x"),
        lambda: packaging.selected_skill_names(profile="dev"),
        lambda: packaging.current_profile(None),
        lambda: packaging._profile_key("dev", None),
        lambda: packaging.list_template_dirs(12),
    ],
)
def test_wrong_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: packaging.skill_allowed("a", "dev", "x"), "skill_allowed() takes 1 positional argument but 3 were given"),
        (lambda: packaging.skill_allowed("a", profile="dev"),
         "skill_allowed() missing 1 required keyword-only argument: 'artifact'"),
        (lambda: packaging.selected_skill_names("dev", artifact="x"),
         "selected_skill_names() takes 0 positional arguments but 1 positional argument "
         "(and 1 keyword-only argument) were given"),
        (lambda: packaging._profile_key("dev"), "_profile_key() missing 1 required positional argument: 'artifact'"),
        (lambda: packaging.get_central_skills_dir(None), "get_central_skills_dir() takes 0 positional arguments but 1 was given"),
    ],
)
def test_calls_are_bound_as_python_binds_them(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_one_parameter_by_position_or_name(tmp_path):
    build(tmp_path, {"a": None})
    write_manifest(tmp_path, {"skills": {"a": entry()}})
    assert packaging.current_profile(default="internal") == "internal"
    assert packaging.list_template_dirs(templates_dir=tmp_path) == [tmp_path / "a"]
    assert packaging.load_release_manifest(templates_dir=tmp_path)["skills"] == {"a": entry()}
    assert packaging.validate_release_manifest(templates_dir=tmp_path) == packaging.validate_release_manifest(tmp_path)


# ------------------------------------------------------------- selection


def test_selection_reads_the_manifest_once(tmp_path, monkeypatch):
    build(tmp_path, {name: None for name in "abcdef"})
    write_manifest(tmp_path, {"default": {"binary": True}, "skills": {"b": entry(binary=False)}})
    loads = []
    real = packaging.load_release_manifest
    monkeypatch.setattr(packaging, "load_release_manifest",
                        lambda root=None: loads.append(root) or real(root))
    names = packaging.selected_skill_names(profile="binary-minimal", artifact="binary",
                                           templates_dir=tmp_path)
    assert names == ["a", "c", "d", "e", "f"]
    assert loads == [tmp_path]


def test_selection_profile_comes_from_the_environment(tmp_path, monkeypatch):
    build(tmp_path, {"a": None, "b": None})
    write_manifest(tmp_path, {"skills": {"a": entry(binary_full=True), "b": entry(binary=True)}})
    monkeypatch.setenv("VENDRA_SKILL_PROFILE", "binary-full")
    for profile in (None, ""):
        assert packaging.selected_skill_names(profile=profile, artifact="binary",
                                              templates_dir=tmp_path) == ["a"]


def test_selection_with_no_folders(tmp_path):
    write_manifest(tmp_path, {"skills": {}})
    assert packaging.selected_skill_names(profile="binary-minimal", artifact="binary",
                                          templates_dir=tmp_path) == []
    assert packaging.selected_skill_names(profile="nightly", artifact="binary",
                                          templates_dir=tmp_path) == []
    (tmp_path / "manifest.json").unlink()
    with pytest.raises(SkillReleaseManifestError, match="未找到"):
        packaging.selected_skill_names(profile="nightly", artifact="binary",
                                       templates_dir=tmp_path)


def test_selection_raises_on_its_first_admission(tmp_path):
    build(tmp_path, {"a": None})
    write_manifest(tmp_path, {"skills": {}})
    with pytest.raises(SkillReleaseManifestError, match="^未知 Skill 构建 profile: nightly$"):
        packaging.selected_skill_names(profile="nightly", artifact="binary",
                                       templates_dir=tmp_path)


# ------------------------------------------------------------- listing


def test_list_template_dirs(tmp_path):
    outside = build(tmp_path / "outside", {"linked": None})
    root = build(tmp_path / "root", {"B": None, "a": None, "c": None, ".hidden": None,
                                     "file.txt": "x", "manifest.json": "{}"})
    os.symlink(outside / "linked", root / "link-to-folder")
    os.symlink(tmp_path / "nowhere", root / "broken")
    os.symlink(root / "file.txt", root / "link-to-file")
    names = [path.name for path in packaging.list_template_dirs(root)]
    assert names == [".hidden", "B", "a", "c", "link-to-folder"]
    assert packaging.list_template_dirs(root)[0] == root / ".hidden"
    assert packaging.list_template_dirs(tmp_path / "missing") == []
    assert packaging.list_template_dirs(str(root))[1] == root / "B"


def test_list_template_dirs_on_windows_ignores_case(tmp_path, monkeypatch):
    build(tmp_path, {"B": None, "a": None, "c": None})
    monkeypatch.setattr("sys.platform", "win32")
    assert [p.name for p in packaging.list_template_dirs(tmp_path)] == ["a", "B", "c"]


# ------------------------------------------------------------- loading


@pytest.mark.parametrize(
    "text, message, with_path",
    [
        ('{"skills": {"a": ', "Skill 发版清单 JSON 无效: ", True),
        ('\ufeff{"skills": {}}', "Skill 发版清单 JSON 无效: ", True),
        ("", "Skill 发版清单 JSON 无效: ", True),
        ('[{"skills": {}}]', "Skill 发版清单根节点必须是对象", False),
        ('"skills"', "Skill 发版清单根节点必须是对象", False),
        ('{"skills": []}', "Skill 发版清单必须包含 skills 对象", False),
        ('{"default": {}}', "Skill 发版清单必须包含 skills 对象", False),
        ('{"skills": null}', "Skill 发版清单必须包含 skills 对象", False),
    ],
)
def test_manifest_errors(tmp_path, text, message, with_path):
    path = write_manifest(tmp_path, text)
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging.load_release_manifest(tmp_path)
    assert str(caught.value) == (message + str(path) if with_path else message)
    if with_path:
        assert isinstance(caught.value.__cause__, json.JSONDecodeError)


def test_missing_manifest(tmp_path):
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging.load_release_manifest(tmp_path)
    assert str(caught.value) == f"未找到 Skill 发版清单: {tmp_path / 'manifest.json'}"
    os.symlink(tmp_path / "gone.json", tmp_path / "manifest.json")
    with pytest.raises(SkillReleaseManifestError, match="未找到 Skill 发版清单"):
        packaging.load_release_manifest(str(tmp_path))


def test_manifest_is_returned_whole(tmp_path):
    write_manifest(tmp_path, '{"skills": {"a": 1, "a": {"tier": "x"}}, "extra": [1], '
                             '"default": "not examined"}')
    assert packaging.load_release_manifest(tmp_path) == {
        "skills": {"a": {"tier": "x"}}, "extra": [1], "default": "not examined"}


def test_platform_read_errors_are_not_converted(tmp_path):
    (tmp_path / "manifest.json").mkdir()
    with pytest.raises(OSError):
        packaging.load_release_manifest(tmp_path)
    (tmp_path / "manifest.json").rmdir()
    (tmp_path / "manifest.json").write_bytes(b'{"skills": {"\xff": 1}}')
    with pytest.raises(UnicodeDecodeError):
        packaging.load_release_manifest(tmp_path)


def test_null_root_is_the_builtin_one(tmp_path, monkeypatch):
    write_manifest(tmp_path, {"skills": {"a": entry()}})
    build(tmp_path, {"a": None})
    monkeypatch.setenv("VENDRA_BUILTIN_TEMPLATES_DIR", f"  {tmp_path}  ")
    assert packaging.load_release_manifest()["skills"] == {"a": entry()}
    assert packaging.list_template_dirs() == [tmp_path / "a"]
    assert packaging.validate_release_manifest() == []


# ------------------------------------------------------------- validation


def test_validation_order(tmp_path):
    build(tmp_path, {"a": None, "b": None, "c": None})
    write_manifest(tmp_path, {"skills": {
        "d": entry(),
        "c": {"tier": " ", "reason": "", "wheel": True},
        "a": {"reason": None, "tier": "\t"},
    }})
    assert packaging.validate_release_manifest(tmp_path) == [
        "模板目录未在 manifest 声明: b",
        "manifest 声明了不存在的模板目录: d",
        "a: tier 不能为空",
        "c: reason 不能为空",
        "c: tier 不能为空",
        "c: 发版准入 Skill 必须包含 SKILL.md",
        "c: 发版准入 Skill 必须包含 data/VERSION.json",
    ]


@pytest.mark.parametrize(
    "skill_entry, files, problems",
    [
        ("text", {}, ["s: manifest 条目必须是对象"]),
        (["list"], {}, ["s: manifest 条目必须是对象"]),
        ({}, {}, ["s: reason 不能为空", "s: tier 不能为空"]),
        ({"tier": 0, "reason": False}, {}, []),
        (entry(binary=False, source=0), {}, []),
        (entry(source="yes"), {"s/SKILL.md": "x"},
         ["s: 发版准入 Skill 必须包含 data/VERSION.json"]),
        (entry(binary_full=True), {"s/SKILL.md": None, "s/data/VERSION.json": None}, []),
        (entry(wheel=True), {"s/skill.md": "x", "s/VERSION.json": "{}"},
         ["s: 发版准入 Skill 必须包含 SKILL.md", "s: 发版准入 Skill 必须包含 data/VERSION.json"]),
    ],
)
def test_validation_of_one_entry(tmp_path, skill_entry, files, problems):
    build(tmp_path, {"s": None, **files})
    write_manifest(tmp_path, {"default": {"wheel": True}, "skills": {"s": skill_entry}})
    assert packaging.validate_release_manifest(tmp_path) == problems


def test_validation_follows_links_to_existing_files(tmp_path):
    shared = build(tmp_path / "shared", {"SKILL.md": "x"})
    root = build(tmp_path / "root", {"s/data": None})
    os.symlink(shared / "SKILL.md", root / "s" / "SKILL.md")
    os.symlink(shared / "gone.json", root / "s" / "data" / "VERSION.json")
    write_manifest(root, {"skills": {"s": entry(binary=True)}})
    assert packaging.validate_release_manifest(root) == [
        "s: 发版准入 Skill 必须包含 data/VERSION.json"]


def test_validation_needs_the_manifest(tmp_path):
    build(tmp_path, {"a": None})
    with pytest.raises(SkillReleaseManifestError, match="未找到"):
        packaging.validate_release_manifest(tmp_path)


def test_shipped_templates_pass_the_release_check(monkeypatch):
    root = packaging.get_builtin_templates_dir()
    assert root == Path(packaging.__file__).resolve().parent / "templates"
    assert packaging.validate_release_manifest() == []
    assert packaging.selected_skill_names(profile="python-release", artifact="wheel")


# ------------------------------------------------------------- folders


def test_central_skills_dir(monkeypatch, clean_env):
    home = clean_env
    assert packaging.get_central_skills_dir() == home / ".vendra" / "skills"
    monkeypatch.setenv("VENDRA_CENTRAL_SKILLS_DIR", "  ~/custom/skills  ")
    assert packaging.get_central_skills_dir() == home / "custom" / "skills"
    monkeypatch.setenv("VENDRA_CENTRAL_SKILLS_DIR", "relative/skills")
    assert packaging.get_central_skills_dir() == Path("relative/skills")
    monkeypatch.setenv("VENDRA_CENTRAL_SKILLS_DIR", " \t")
    assert packaging.get_central_skills_dir() == home / ".vendra" / "skills"
    assert not (home / ".vendra").exists()


def test_central_skills_dir_on_windows(monkeypatch, clean_env, tmp_path):
    monkeypatch.setattr("sys.platform", "win32")
    monkeypatch.setenv("LOCALAPPDATA", f" {tmp_path / 'Local'} ")
    assert packaging.get_central_skills_dir() == tmp_path / "Local" / "vendra" / "skills"
    monkeypatch.setenv("LOCALAPPDATA", "  ")
    assert packaging.get_central_skills_dir() == clean_env / "vendra" / "skills"
    monkeypatch.setenv("VENDRA_CENTRAL_SKILLS_DIR", "~/x")
    assert packaging.get_central_skills_dir() == clean_env / "x"


def test_builtin_templates_dir(monkeypatch, clean_env, tmp_path):
    beside_module = Path(os.path.realpath(packaging.__file__)).parent / "templates"
    monkeypatch.setenv("VENDRA_BUILTIN_TEMPLATES_DIR", "~/not/there")
    assert packaging.get_builtin_templates_dir() == clean_env / "not" / "there"
    monkeypatch.delenv("VENDRA_BUILTIN_TEMPLATES_DIR")

    # A one-file bundle's unpack folder is used when it holds the templates.
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    monkeypatch.setattr("sys.frozen", True, raising=False)
    monkeypatch.setattr("sys._MEIPASS", str(bundle), raising=False)
    assert packaging.get_builtin_templates_dir() == beside_module
    build(bundle, {"vendra/skills/templates": None})
    assert packaging.get_builtin_templates_dir() == bundle / "vendra" / "skills" / "templates"
    monkeypatch.setattr("sys._MEIPASS", "", raising=False)
    assert packaging.get_builtin_templates_dir() == beside_module


def test_builtin_templates_dir_resolves_the_module_file(monkeypatch, tmp_path):
    real = build(tmp_path / "real", {"packaging.so": "x"})
    os.symlink(real, tmp_path / "via-link")
    monkeypatch.setattr(packaging, "__file__", str(tmp_path / "via-link" / "packaging.so"))
    assert packaging.get_builtin_templates_dir() == real / "templates"


def test_random_manifests_give_a_result_or_the_manifest_error(tmp_path):
    import random

    rng = random.Random(5)
    leaves = [None, True, False, 0, 1, 2.5, "", " ", "x", [], {}, ["binary"]]

    def value(depth=0):
        roll = rng.random()
        if depth > 2 or roll < 0.5:
            return rng.choice(leaves)
        if roll < 0.8:
            keys = ["source", "wheel", "binary", "binary_full", "tier", "reason", "a", "b"]
            return {rng.choice(keys): value(depth + 1) for _ in range(rng.randint(0, 4))}
        return [value(depth + 1) for _ in range(rng.randint(0, 3))]

    build(tmp_path, {"a": None, "b": None})
    for _ in range(300):
        manifest = {"skills": value(), "default": value()} if rng.random() < 0.8 else value()
        write_manifest(tmp_path, manifest)
        for call in (
            lambda: packaging.validate_release_manifest(tmp_path),
            lambda: packaging.selected_skill_names(profile="binary-full", artifact="binary",
                                                   templates_dir=tmp_path),
        ):
            try:
                result = call()
            except SkillReleaseManifestError:
                continue
            assert isinstance(result, list) and all(isinstance(x, str) for x in result)
