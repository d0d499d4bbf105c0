"""Error classes the host replaced, raised as Python's `raise` raises them.

Each module reads its host error class when it raises, so a host (or a
test) may have put anything in its place. Whatever that is, the outcome is
that of the same `raise` written in Python: the error itself when it is
one, the interpreter's TypeError when the value is no exception, and the
error of calling it when the call fails.
"""

from __future__ import annotations

import sys

import pytest

from vendra.amazon_rufus.services import copy_reader, relay_pass
from vendra.keepa.export import xlsx
from vendra.skills import packaging


class Shown(ValueError):
    pass


REPLACEMENTS = {
    "an exception class": Shown,
    "a class that is no exception": str,
    "a function giving no exception": lambda message: 42,
    "a function giving an exception": lambda message: Shown(message * 2),
    "a value that cannot be called": object(),
    "a class its message does not fit": int,
}


def outcome(call):
    try:
        call()
    except BaseException as error:
        cause = error.__cause__
        return type(error).__name__, str(error), cause and type(cause).__name__
    return None


def python_raise(replaced, message, cause=None):
    """`raise replaced(message) from cause`, inside the handler of cause."""
    try:
        raise cause or LookupError
    except BaseException:
        if cause is None:
            raise replaced(message)
        raise replaced(message) from cause


class Stores:
    def load(self, country):
        return None


def missing_library(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    xlsx.export_rows_to_xlsx(rows=[], output_path=tmp_path / "x.xlsx", scenario="product")


SITES = {
    "copy reader": (copy_reader, "InvalidRufusCurlError", "curl 不能为空", None,
                    lambda mp, tmp: copy_reader.RufusCopyReader().parse("  ")),
    "relay credentials": (relay_pass, "RufusSecretNotReadyError",
                          "未找到可用 Rufus 后端凭证，请先完成 Rufus 授权状态初始化。", None,
                          lambda mp, tmp: relay_pass.RufusRelayPassProvider(
                              browser_state_store=Stores()).load(country="US")),
    "skill manifest": (packaging, "SkillReleaseManifestError", "Skill 发版清单根节点必须是对象", None,
                       lambda mp, tmp: (tmp / "manifest.json").write_text("[]")
                       and packaging.load_release_manifest(tmp)),
    "workbook": (xlsx, "KeepaConfigError", "缺少 openpyxl 依赖，无法导出 XLSX", ModuleNotFoundError,
                 missing_library),
}


@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
@pytest.mark.parametrize("site", list(SITES))
def test_a_replaced_error_class_is_raised_as_python_raises_it(monkeypatch, tmp_path, site,
                                                              replacement):
    module, name, message, cause, call = SITES[site]
    replaced = REPLACEMENTS[replacement]
    monkeypatch.setattr(module, name, replaced)
    got = outcome(lambda: call(monkeypatch, tmp_path))
    expected = outcome(lambda: python_raise(replaced, message, cause and cause("openpyxl")))
    assert got == expected
