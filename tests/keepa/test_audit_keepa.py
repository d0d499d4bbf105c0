"""Second-look checks: odd text objects and texts a workbook file cannot hold."""

import openpyxl
import pytest

from vendra.keepa import time as kt
from vendra.keepa.export import xlsx


class OwnStrip(str):
    """A text whose own strip() hands back something that is not a text."""

    def strip(self, *chars):
        return 5


def test_minutes_text_is_trimmed_as_a_text():
    assert kt._parse_keepa_time(OwnStrip(" 7 ")) == 7.0
    assert kt.keepa_minutes_to_unix_seconds(OwnStrip(" 7 ")) == (7 + 21564000) * 60
    with pytest.raises(ValueError, match="Keepa time cannot be empty"):
        kt._parse_keepa_time(OwnStrip("   "))
    assert kt.add_keepa_time_conversions({"lastSeen": OwnStrip("1")})["lastSeenUnixSeconds"] == (
        (1 + 21564000) * 60
    )


# ---------------------------------------------------------------- the workbook


def export(path, rows, **options):
    options.setdefault("scenario", "product")
    return xlsx.export_rows_to_xlsx(rows=rows, output_path=path, **options)


# Each of these once produced a file that no reader could open (the XML of the
# sheet or of the workbook held a character XML does not allow).
UNWRITABLE = [
    ("cell surrogate", dict(rows=[{"title": "a\ud800b"}])),
    ("cell noncharacter", dict(rows=[{"title": "\ufffe"}])),
    ("json surrogate", dict(rows=[{"stats": ["\udc80"]}])),
    ("text row surrogate", dict(rows=["B0\udfff"])),
    ("field surrogate", dict(rows=[{"\ud800": 1}])),
    ("extra sheet surrogate", dict(rows=[], extra_sheets={"\ud800": [1]})),
    ("extra sheet control", dict(rows=[], extra_sheets={"a\x01": [1]})),
    ("extra sheet noncharacter", dict(rows=[], extra_sheets={"\uffff": [1]})),
    ("title control", dict(rows=[], params={"keyword": "k\x1f"})),
    ("title surrogate", dict(rows=[], params={"keyword": "\udbff"})),
]


@pytest.mark.parametrize("options", [c[1] for c in UNWRITABLE], ids=[c[0] for c in UNWRITABLE])
def test_text_a_workbook_cannot_hold_fails_and_keeps_the_old_file(tmp_path, options):
    path = tmp_path / "keep.xlsx"
    export(path, [{"asin": "OLD"}])
    before = path.read_bytes()
    with pytest.raises(ValueError, match=r"U\+[0-9A-F]{4}"):
        export(path, **options)
    assert path.read_bytes() == before
    assert not list(tmp_path.glob("*.tmp"))


def test_allowed_unusual_characters_still_write(tmp_path):
    text = "tab\there\nline😀\U0010ffff\ufffd\ue000"
    result = export(tmp_path / "ok.xlsx", [{"title": text}], extra_sheets={"😀\t": [{"a": 1}]})
    book = openpyxl.load_workbook(result.path)
    assert book.worksheets[0]["A2"].value == text
    assert book.sheetnames[1] == "😀\t"


class Shown(str):
    """A text that shows itself as a formula when turned into a str."""

    def __str__(self):
        return "=1+1"


def test_text_subclass_shown_as_formula_stays_text(tmp_path):
    result = export(tmp_path / "f.xlsx", [{"title": Shown("x"), Shown("y"): 1}])
    sheet = openpyxl.load_workbook(result.path).worksheets[0]
    assert sheet["A2"].data_type == "s"
    assert sheet["B1"].data_type == "s"
