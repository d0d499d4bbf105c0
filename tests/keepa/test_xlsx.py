"""Keepa XLSX export: workbooks written to a temporary folder and read back."""

import json
import random
import sys

import openpyxl
import pytest

from deep_values import wrapped
from vendra.keepa import query_digest
from vendra.keepa.domain.exceptions import KeepaConfigError
from vendra.keepa.domain.models import KeepaExportResult
from vendra.keepa.export import xlsx

LIMIT = 32767


def export(tmp_path, rows, name="out.xlsx", **options):
    options.setdefault("scenario", "product")
    return xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / name, **options)


def read(result):
    return openpyxl.load_workbook(result.path)


def values(sheet):
    return [[cell.value for cell in row] for row in sheet.iter_rows()]


def widths(sheet):
    return {letter: dim.width for letter, dim in sheet.column_dimensions.items()}


# ---------------------------------------------------------------- the workbook


def test_empty_export(tmp_path):
    result = export(tmp_path, [], scenario="seller")
    assert isinstance(result, KeepaExportResult)
    book = read(result)
    assert book.sheetnames == ["Keepa-US-seller(0)"]
    sheet = book.worksheets[0]
    assert values(sheet) == [["原始数据"]]
    header = sheet["A1"]
    assert header.font.b is True
    assert header.fill.fill_type == "solid"
    assert header.fill.fgColor.rgb == "00EAF2F8"
    assert sheet.freeze_panes == "A2"
    assert widths(sheet) == {"A": 48}


def test_sheets_names_and_order(tmp_path):
    extra = {
        "brands/top:10": [{"brand": "B"}],
        "skipped-none": None,
        "skipped-empty": [],
        "": ["B01"],
        "*?[]": [{"x": 1}],
        "sellers": ["S1", "S2"],
    }
    result = export(tmp_path, [{"asin": "A1"}], scenario="seller", site="de",
                    params={"keyword": "", "term": "yoga"}, extra_sheets=extra)
    book = read(result)
    assert book.sheetnames[:3] == ["Keepa-DE-seller-yoga(1)", "brandstop10", "Keepa"]
    assert len(book.sheetnames) == 5  # the second "Keepa" is renamed by the library
    for sheet in book.worksheets:
        assert sheet.freeze_panes == "A2"
        assert sheet["A1"].font.b and sheet["A1"].fill.fgColor.rgb == "00EAF2F8"
        assert widths(sheet)
    # Text rows follow the export's scenario on every sheet.
    assert values(book.worksheets[4]) == [["Seller ID"], ["S1"], ["S2"]]
    assert values(book.worksheets[2]) == [["Seller ID"], ["B01"]]


def test_columns_first_seen_order_and_exclusions(tmp_path):
    rows = [
        {"b": 1, "timestamp": 5, "tokensLeft": 9},
        {"a": "x", "b": 2, "rowSource": "searchInsights", "refillIn": 1},
        {"categoryId": 3, "catId": 4, "asins": [], "asinList": ["B1"]},
    ]
    sheet = read(export(tmp_path, rows)).worksheets[0]
    assert values(sheet) == [
        ["b", "a", "类目ID", "类目ID", "ASIN列表", "ASIN列表"],
        [1, None, None, None, None, None],
        [2, "x", None, None, None, None],
        [None, None, 3, 4, "[]", '["B1"]'],
    ]
    assert widths(sheet) == {"A": 12, "B": 12, "C": 12, "D": 12, "E": 18, "F": 18}


@pytest.mark.parametrize(
    "scenario, rows, expected",
    [
        ("top-seller", ["S1"], [["Seller ID"], ["S1"]]),
        ("seller", ["S1"], [["Seller ID"], ["S1"]]),
        ("Seller", ["B01"], [["ASIN"], ["B01"]]),  # letter case counts
        ("product", [7, True, None, [1, "二"]], [["原始数据"], [7], [True], [None], ['[1, "二"]']]),
        ("product", [{"timestamp": 1, "tokensLeft": 2}, 5], [["原始数据"], [None], [5]]),
    ],
)
def test_rows_of_every_kind(tmp_path, scenario, rows, expected):
    assert values(read(export(tmp_path, rows, scenario=scenario)).worksheets[0]) == expected


def test_widths_past_z(tmp_path):
    row = {f"f{n:02d}": n for n in range(27)}
    row["lastUpdateUtc"] = "2024-01-01T00:00:00Z"
    row["stats"] = {}
    sheet = read(export(tmp_path, [row])).worksheets[0]
    got = widths(sheet)
    assert list(got)[25:] == ["Z", "AA", "AB", "AC"]
    assert (got["Z"], got["AA"], got["AB"], got["AC"]) == (12, 12, 22, 48)
    assert sheet["AB1"].value == "最近更新(UTC)"
    assert sheet["AC1"].font.b


def test_cell_values_in_the_file(tmp_path):
    record = {"名称": "瑜伽垫", "n": [1, 2.5, None, True], "q": 'a"b\\c\n'}
    rows = [
        {"title": "x" * (LIMIT + 1), "stats": record, "features": "y" * LIMIT},
        {"stats": [1, 2], "features": ["z" * LIMIT]},
    ]
    sheet = read(export(tmp_path, rows)).worksheets[0]
    assert sheet["A2"].value == "x" * LIMIT
    assert json.loads(sheet["B2"].value) == record
    assert "瑜伽垫" in sheet["B2"].value and '"n": [1, 2.5, null, true]' in sheet["B2"].value
    assert sheet["C2"].value == "y" * LIMIT  # exactly at the limit: whole
    assert sheet["B3"].value == "[1, 2]"
    assert sheet["C3"].value == ('["' + "z" * LIMIT)[:LIMIT]  # cut JSON is no longer JSON


@pytest.mark.parametrize("text", ["=1+1", '=HYPERLINK("http://x","y")', "=", "#N/A", "+1", "-2", "@SUM(A1)"])
def test_formula_looking_text_stays_text(tmp_path, text):
    rows = [{"title": text, "=cmd|' /C calc'!A0": "v"}, text]
    sheet = read(export(tmp_path, rows)).worksheets[0]
    assert sheet["A2"].value == text and sheet["A2"].data_type == "s"
    assert sheet["B1"].value == "=cmd|' /C calc'!A0" and sheet["B1"].data_type == "s"
    assert sheet["B1"].font.b
    assert sheet["C3"].value == text and sheet["C3"].data_type == "s"


def test_search_insights_sheets(tmp_path):
    shaped = query_digest.format_search_insights_export(
        {"avgBuyBox": 2599, "topBrandsWithCounts": {"B": 5}, "relatedCategories": [1]}, query_name="q"
    )
    result = export(tmp_path, shaped.main_rows, scenario="search-insights",
                    extra_sheets=shaped.extra_sheets())
    book = read(result)
    assert book.sheetnames == ["Keepa-US-search-insights(1)", "search_insights", "search_insight_brands",
                               "search_insight_categories"]
    header = values(book.worksheets[0])[0]
    assert "rowSource" not in header and "行来源" not in header
    assert header[:3] == ["avgBuyBox", "topBrandsWithCounts", "relatedCategories"]
    assert values(book["search_insight_brands"]) == [["rank", "品牌", "产品数量", "queryName"], [1, "B", 5, "q"]]


# ---------------------------------------------------------------- the result record


@pytest.mark.parametrize("folder", ["my exports", "导出 数据"])
def test_result_record_and_file_url(tmp_path, monkeypatch, folder):
    monkeypatch.chdir(tmp_path)
    result = xlsx.export_rows_to_xlsx(rows=[], output_path=f"{folder}/new/报告 1.xlsx", scenario="seller")
    target = (tmp_path / folder / "new" / "报告 1.xlsx").resolve()
    assert result.path == str(target)
    assert result.filename == "报告 1.xlsx"
    assert result.url == target.as_uri()
    assert result.url.startswith("file:///") and " " not in result.url and "%20" in result.url
    if folder == "导出 数据":
        assert "%E5%AF%BC%E5%87%BA%20%E6%95%B0%E6%8D%AE" in result.url  # UTF-8, upper-case hex
    assert read(result).sheetnames == ["Keepa-US-seller(0)"]


def test_result_follows_links(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    result = export(tmp_path, [], name="link/out.xlsx")
    assert result.path == str((tmp_path / "real" / "out.xlsx").resolve())


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("missing", ["openpyxl", "openpyxl.styles"])
def test_missing_library(tmp_path, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(KeepaConfigError) as info:
        export(tmp_path, [], name="nested/out.xlsx")
    assert str(info.value) == "缺少 openpyxl 依赖，无法导出 XLSX"
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert not (tmp_path / "nested").exists()


BAD_CALLS = [
    ("positional", lambda p: xlsx.export_rows_to_xlsx([], output_path=p, scenario="s"), "positional"),
    ("unknown", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario="s", sheet="x"), "'sheet'"),
    ("missing", lambda p: xlsx.export_rows_to_xlsx(rows=[]), "'output_path' and 'scenario'"),
    ("rows", lambda p: xlsx.export_rows_to_xlsx(rows=(), output_path=p, scenario="s"), "rows"),
    ("scenario", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario=None), "scenario"),
    ("site", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario="s", site=1), "site"),
    ("params", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario="s", params=[]), "params"),
    ("extra", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario="s", extra_sheets=[]),
     "extra_sheets"),
    ("path", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=3, scenario="s"), "int"),
    ("sheet name", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario="s",
                                                       extra_sheets={"ok": [1], 5: [1]}), "sheet name"),
    ("sheet rows", lambda p: xlsx.export_rows_to_xlsx(rows=[], output_path=p, scenario="s",
                                                       extra_sheets={"ok": [1], "bad": {"a": 1}}), "bad"),
    ("field name", lambda p: xlsx.export_rows_to_xlsx(rows=[{1: "x"}], output_path=p, scenario="s"), "field"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_change_nothing(tmp_path, call, message):
    earlier = export(tmp_path, [{"asin": "OLD"}], name="keep.xlsx")
    before = (tmp_path / "keep.xlsx").read_bytes()
    with pytest.raises(TypeError, match=message):
        call(tmp_path / "sub" / "keep.xlsx")
    with pytest.raises(TypeError):
        call(tmp_path / "keep.xlsx")
    assert (tmp_path / "keep.xlsx").read_bytes() == before
    assert not (tmp_path / "sub").exists()
    assert values(read(earlier).worksheets[0]) == [["ASIN"], ["OLD"]]


def test_errors_while_writing_leave_the_old_file(tmp_path):
    export(tmp_path, [{"asin": "OLD"}], name="keep.xlsx")
    before = (tmp_path / "keep.xlsx").read_bytes()
    with pytest.raises(TypeError):  # the JSON encoder's own error
        export(tmp_path, [{"stats": {"s": {1, 2}}}], name="keep.xlsx")
    assert (tmp_path / "keep.xlsx").read_bytes() == before


def test_a_deep_cell_value_is_the_encoders_text_or_its_error(tmp_path):
    # The host's encoder writes a cell's JSON text: as deep as it reaches on
    # the running interpreter and stack, and with its RecursionError beyond.
    export(tmp_path, [{"asin": "OLD"}], name="keep.xlsx")
    before = (tmp_path / "keep.xlsx").read_bytes()
    deep = wrapped([], 100_000)
    try:
        text = json.dumps(deep, ensure_ascii=False)
    except RecursionError:
        with pytest.raises(RecursionError):
            export(tmp_path, [{"stats": deep}], name="keep.xlsx")
        assert (tmp_path / "keep.xlsx").read_bytes() == before
    else:
        result = export(tmp_path, [{"stats": deep}], name="keep.xlsx")
        assert values(read(result).worksheets[0])[1] == [text[:LIMIT]]


def test_rows_are_not_copied_or_changed(tmp_path):
    row = {"asin": "A", "stats": {"k": [1]}}
    rows = [row]
    export(tmp_path, rows)
    assert rows == [{"asin": "A", "stats": {"k": [1]}}] and rows[0] is row


# ---------------------------------------------------------------- helpers


@pytest.mark.parametrize(
    "title, width",
    [
        ("类目ID", 12),
        ("最近更新(UTC)", 22),
        ("Buy Box卖家ID", 24),
        ("卖家品牌", 18),
        ("asinList原始数据", 48),
        ("Offer数据", 48),
        ("Seller ID列表", 18),
        ("csvUnixSeconds", 24),
        ("ab", 12),
        ("abcde", 14),
        ("", 12),
        ("asin", 12),  # case-sensitive marks
    ],
)
def test_column_width(title, width):
    assert xlsx._column_width(title) == width


@pytest.mark.parametrize(
    "field, title",
    [
        ("lastUpdateUtc", "最近更新(UTC)"),
        ("lastUpdateUnixSeconds", "最近更新Unix秒"),
        ("lastUpdateUnixMilliseconds", "最近更新Unix毫秒"),
        ("listedSinceUtc", "上架时间(UTC)"),
        ("lastPriceChangeUtc", "最近价格变化(UTC)"),
        ("listedSinceUnixSeconds", "listedSinceUnixSeconds"),
        ("value", "原始数据"),
        ("Asin", "Asin"),
    ],
)
def test_title_for_field(field, title):
    assert xlsx._title_for_field(field) == title


def test_constants():
    assert len(xlsx.FIELD_TITLES) == 79
    assert xlsx.EXCLUDED_FIELDS == {"timestamp", "tokensLeft", "tokensConsumed", "refillIn", "refillRate",
                                    "rowSource"}
    assert xlsx.EXCEL_CELL_LIMIT == LIMIT
    assert xlsx.EMPTY_COLUMNS == [xlsx.ExportColumn(title="原始数据", source="value")]
    assert xlsx._columns_from_row_values([], scenario="x") is xlsx.EMPTY_COLUMNS
    assert xlsx._columns_from_row_values(["S"], scenario="seller") == [xlsx.ExportColumn("Seller ID", "sellerId")]


@pytest.mark.parametrize(
    "params, rows, title",
    [
        ({"keyword": "yoga"}, [1] * 12, "Keepa-US-seller-yoga(12)"),
        ({"keyword": "", "term": "mat"}, [], "Keepa-US-seller-mat(0)"),
        ({"asin": 0, "seller": 42}, ["a", {}], "Keepa-US-seller-42(2)"),
        ({"keyword": 100.0}, [], "Keepa-US-seller-100.0(0)"),
        ({"keyword": ["a"]}, [], "Keepa-US-seller-['a'](0)"),
        ({"keyword": False, "term": None, "other": "x"}, [], "Keepa-US-seller(0)"),
        ({}, [], "Keepa-US-seller(0)"),
    ],
)
def test_sheet_title(params, rows, title):
    assert xlsx._sheet_title(scenario="seller", site="us", params=params, rows=rows) == title


@pytest.mark.parametrize(
    "value, safe",
    [
        ("a/b:c", "abc"),
        ("", "Keepa"),
        ("*/:?[\\]", "Keepa"),
        ("Keepa-US-product-a very long keyword here(12)", "Keepa-US-product-a very long ke"),
        ("类目" * 20, "类目" * 15 + "类"),
    ],
)
def test_safe_sheet_title(value, safe):
    assert xlsx._safe_sheet_title(value) == safe


def test_safe_sheet_title_fuzz():
    rng = random.Random(11)
    alphabet = "ab类*/:?[\\] '\ud800\U0001f600"
    for _ in range(5000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 50)))
        safe = xlsx._safe_sheet_title(text)
        assert 1 <= len(safe) <= 31 and not set(safe) & set("*/:?[\\]")


@pytest.mark.parametrize(
    "value, cell",
    [
        ({"中文": [1, 2.5]}, '{"中文": [1, 2.5]}'),
        ([1, 2], "[1, 2]"),
        ("t" * (LIMIT + 5), "t" * LIMIT),
        (3, 3),
        (None, None),
        (False, False),
    ],
)
def test_cell_value(value, cell):
    assert xlsx._cell_value(value) == cell


@pytest.mark.parametrize(
    "call",
    [
        lambda: xlsx._column_width(None),
        lambda: xlsx._title_for_field(1),
        lambda: xlsx._safe_sheet_title(b"x"),
        lambda: xlsx._write_rows_sheet(sheet=None, rows=(), scenario="s", header_fill=None, header_font=None,
                                       write_only_cell=None, get_column_letter=None),
    ],
)
def test_helpers_refuse_wrong_kinds(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: xlsx._columns_from_row_values([], "seller"),
         "_columns_from_row_values() takes 1 positional argument but 2 were given"),
        (lambda: xlsx._normalize_row("B0", "seller"), "_normalize_row() takes 1 positional argument but 2 were given"),
        (lambda: xlsx._sheet_title("seller", "US", {}, []), "_sheet_title() takes 0 positional arguments but 4 were given"),
        (lambda: xlsx._sheet_title(scenario="seller", site="US", params={}),
         "_sheet_title() missing 1 required keyword-only argument: 'rows'"),
    ],
)
def test_helper_calls_are_bound_as_python_binds_them(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_helper_parameters_by_name():
    assert xlsx._normalize_row(row="B0", scenario="seller") == {"sellerId": "B0"}
    assert xlsx._column_width(title="ab") == 12
    assert xlsx._safe_sheet_title(value="a/b") == "ab"
