"""Messages and problem texts keep names that have no UTF-8 form as they are."""

import os
import sys

import pytest

from skills.conftest import entry, write_manifest
from vendra.skills import packaging
from vendra.skills.packaging import SkillReleaseManifestError


def test_unknown_profile_with_a_lone_surrogate():
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging._profile_key("x\ud800", "binary")
    assert str(caught.value) == "未知 Skill 构建 profile: x\ud800"


@pytest.mark.skipif(sys.platform == "darwin", reason="file names are always UTF-8 there")
def test_folder_names_that_are_not_utf8(tmp_path):
    odd = os.fsdecode(b"b\xff")
    (tmp_path / odd).mkdir()
    (tmp_path / "a").mkdir()
    write_manifest(tmp_path, {"skills": {"a": entry()}})
    assert packaging.validate_release_manifest(tmp_path) == ["模板目录未在 manifest 声明: " + odd]

    root = tmp_path / odd
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == "未找到 Skill 发版清单: " + str(root / "manifest.json")
    write_manifest(root, "{")
    with pytest.raises(SkillReleaseManifestError) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == "Skill 发版清单 JSON 无效: " + str(root / "manifest.json")
