"""Callers' containers that misbehave while the Keepa modules read them.

A host hands over its own records and lists, which may be subclasses with
methods of their own, and any text form, hash or method a module calls may
change what is being read. Each case runs in an interpreter of its own (a
mishandled one could end the process or grow without bound), through the
module and through the same code written in Python, and both outcomes must
be the same.
"""

from __future__ import annotations

import textwrap

import pytest

from isolated import last_line

# What a call gave: its result, or the type and text of what it raised (a
# RecursionError by its type only: its text names where the depth ran out).
# The snippet's own objects in a result are shown by their type and, for
# texts and numbers, their value, so two runs over fresh objects compare.
COMPARE = '''
def shape(value):
    if type(value).__module__ == "__main__":
        for base in (str, int, float):
            if isinstance(value, base):
                return (type(value).__name__, base.__repr__(value))
        return type(value).__name__
    if type(value) is dict:
        return [(shape(k), shape(v)) for k, v in value.items()]
    if type(value) in (list, tuple):
        return [shape(item) for item in value]
    return value

def outcome(call):
    try:
        return ("ok", shape(call()))
    except RecursionError:
        return ("raise", "RecursionError")
    except BaseException as error:
        return ("raise", type(error).__name__, str(error))

def compare(make, native, python):
    got, expected = outcome(lambda: native(make())), outcome(lambda: python(make()))
    print("same" if got == expected else f"module: {got!r}\\npython: {expected!r}")
'''

# ---------------------------------------------------------------- the time walk

# The walk as Python code: `for item in value` over lists, `for key, item in
# value.items()` over records, each reading once per test.
TIME_WALK = COMPARE + '''
from vendra.keepa import time as kt

OFFSET = 21564000
SKIP = set(kt._SKIP_TIME_KEYS)
EXACT = set(kt._EXACT_TIME_KEYS)

def parse(value):
    if isinstance(value, bool):
        raise ValueError("Keepa time cannot be a boolean")
    if isinstance(value, (int, float)):
        return float(value)
    text = str.strip(value if isinstance(value, str) else str(value))
    if not text:
        raise ValueError("Keepa time cannot be empty")
    return float(text)

def minutes(value):
    if isinstance(value, bool) or value is None or type(value) in (dict, list, tuple):
        return None
    try:
        m = parse(value)
    except (ValueError, TypeError, OverflowError):
        return None
    return m if 0 <= m <= 20000000 else None

def seconds(m):
    return int((m + OFFSET) * 60)

def is_pair_series(value):
    return (isinstance(value, list) and len(value) >= 2 and len(value) % 2 == 0
            and minutes(value[0]) is not None)

def convert(series):
    if not is_pair_series(series):
        return series
    out = []
    for i, item in enumerate(series):
        m = minutes(item) if i % 2 == 0 else None
        out.append(item if m is None else seconds(m))
    return out

def walk(value):
    if isinstance(value, list):
        return [walk(item) for item in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, item in value.items():
        out[key] = walk(item)
        if not isinstance(key, str):
            raise TypeError(f"Keepa record key must be a str, not {type(key).__name__}")
        m = minutes(item)
        n = str.lower(str.replace(str.replace(key, "_", ""), "-", ""))
        if m is not None and n not in SKIP and (n in EXACT or n.endswith(("lastseen", "lastupdate"))):
            out[str.__add__(key, "UnixSeconds")] = seconds(m)
            out[str.__add__(key, "UnixMilliseconds")] = int((m + OFFSET) * 60000)
            out[str.__add__(key, "Utc")] = kt.keepa_minutes_to_utc_iso(m)
        elif str.__eq__(key, "csv") and isinstance(item, list) and any(is_pair_series(e) for e in item):
            out["csvUnixSeconds"] = [convert(e) for e in item]
    return out

def check(make):
    compare(make, kt.add_keepa_time_conversions, walk)
'''

TIME_CASES = {
    "a value's text form adds an entry each time": '''
        class Grows:
            def __str__(self):
                record[f"k{len(record)}"] = Grows()
                return "5"
        def make():
            global record
            record = {"lastSeen": Grows()}
            return record
        check(make)
    ''',
    "a value's text form removes a later entry": '''
        class Shrinks:
            def __str__(self):
                record.pop("b", None)
                return "5"
        def make():
            global record
            record = {"a": 1, "lastSeen": Shrinks(), "b": 2}
            return record
        check(make)
    ''',
    "a value's text form swaps a later entry for another": '''
        class Swaps:
            def __str__(self):
                if record.pop("b", None) is not None:
                    record["lastUpdate"] = 7
                return "5"
        def make():
            global record
            record = {"lastSeen": Swaps(), "b": 2}
            return record
        check(make)
    ''',
    "a field name's hash adds an entry": '''
        class Name(str):
            armed = False
            def __hash__(self):
                if Name.armed:
                    record[f"k{len(record)}"] = 1
                return str.__hash__(self)
        def make():
            global record
            Name.armed = False
            record = {Name("lastSeen"): 1, "b": 2}
            Name.armed = True
            return record
        check(make)
    ''',
    "a record's text form empties the list being walked": '''
        class Clears:
            def __str__(self):
                products.clear()
                return "5"
        def make():
            global products
            products = [{"lastSeen": Clears()}, {"lastSeen": 1}, {"lastSeen": 2}]
            return {"products": products}
        check(make)
    ''',
    "a history's first time empties the histories": '''
        class Clears:
            def __str__(self):
                histories.clear()
                return "100"
        def make():
            global histories
            histories = [[Clears(), 1], [100, 2]]
            return {"csv": histories}
        check(make)
    ''',
    "list subclasses answer through their own methods": '''
        class Shown(list):
            """Holds nothing itself; shows the list it was given."""
            def __init__(self, shown):
                self.shown = shown
            def __iter__(self):
                return iter(self.shown)
            def __len__(self):
                return len(self.shown)
            def __getitem__(self, index):
                return self.shown[index]
        check(lambda: {"csv": Shown([Shown([100, 5, 101, 6]), [7]]), "p": Shown([{"lastSeen": 1}])})
    ''',
    "a record subclass answers through its own items()": '''
        class Shown(dict):
            def items(self):
                return [("lastSeen", 1), ("csv", [[100, 2]])]
        check(lambda: {"p": Shown(ignored=0)})
    ''',
    "a record subclass's items() gives something other than pairs": '''
        class Odd(dict):
            def items(self):
                return [("lastSeen", 1, 2)]
        check(lambda: [Odd()])
    ''',
    "number subclasses answer through their own __float__": '''
        class Minutes(float):
            def __float__(self):
                return 7.0
        class Count(int):
            def __float__(self):
                return 9.0
        check(lambda: {"lastSeen": Minutes(1.0), "lastUpdate": Count(2), "csv": [[Count(3), 1]]})
    ''',
    "an interrupt from a number's __float__": '''
        class Count(int):
            def __float__(self):
                raise KeyboardInterrupt
        check(lambda: {"lastSeen": Count(1)})
    ''',
    "an interrupt from a record's items()": '''
        class Stops(dict):
            def items(self):
                raise KeyboardInterrupt
        check(lambda: {"a": [Stops()]})
    ''',
    "an interrupt from a history's length": '''
        class Stops(list):
            def __len__(self):
                raise KeyboardInterrupt
        check(lambda: {"csv": [Stops([100, 1])]})
    ''',
    "a list subclass that yields itself": '''
        class Again(list):
            def __iter__(self):
                yield self
        check(lambda: {"p": Again()})
    ''',
}


@pytest.mark.parametrize("case", list(TIME_CASES))
def test_time_walk_reads_callers_containers_as_python_does(case):
    assert last_line(TIME_WALK + textwrap.dedent(TIME_CASES[case])) == "same"


# ---------------------------------------------------------------- the workbook

# The workbook's reading of rows, records, params and extra sheets as Python
# code: `for row in rows`, `for field in record`, `record.get(source)`,
# `params.get(key)`, `len(rows)`, `for name, rows in extra_sheets.items()`.
WORKBOOK = COMPARE + '''
import collections
import json
import types
from openpyxl.utils import get_column_letter
from vendra.keepa.export import xlsx

def normalize(row, scenario):
    if isinstance(row, dict):
        return row
    if isinstance(row, str):
        return {"sellerId" if scenario in ("seller", "top-seller") else "asin": row}
    return {"value": row}

def columns(rows, scenario="product"):
    seen, found = set(), []
    for row in rows:
        for field in normalize(row, scenario):
            if field in xlsx.EXCLUDED_FIELDS or field in seen:
                continue
            seen.add(field)
            if not isinstance(field, str):
                raise TypeError(f"field name must be a str, not {type(field).__name__}")
            found.append((xlsx.FIELD_TITLES.get(field, field), field))
    return found or [(c.title, c.source) for c in xlsx.EMPTY_COLUMNS]

def cell(value):
    if isinstance(value, (dict, list)):
        value = json.dumps(value, ensure_ascii=False)
    return value[:xlsx.EXCEL_CELL_LIMIT] if isinstance(value, str) else value

def sheet_rows(rows, scenario="product"):
    sources = [source for _, source in columns(rows, scenario)]
    return [[cell(normalize(row, scenario).get(s)) for s in sources] for row in rows]

def title(params, rows, scenario="product", site="US"):
    query = next((params.get(k) for k in ("keyword", "term", "asin", "seller") if params.get(k)), None)
    return f"Keepa-{site.upper()}-{scenario}" + (f"-{query}" if query else "") + f"({len(rows)})"

class Sheet:
    """Records the rows a sheet is given."""
    def __init__(self):
        self.rows, self.column_dimensions = [], collections.defaultdict(types.SimpleNamespace)
    def append(self, row):
        self.rows.append(row)

def written(rows, scenario="product"):
    sheet = Sheet()
    xlsx._write_rows_sheet(sheet=sheet, rows=rows, scenario=scenario, header_fill=None,
                           header_font=None,
                           write_only_cell=lambda sheet, value: types.SimpleNamespace(value=value),
                           get_column_letter=get_column_letter)
    return sheet.rows[1:]

def native_columns(rows):
    return [(c.title, c.source) for c in xlsx._columns_from_row_values(rows, scenario="product")]

def native_title(args):
    return xlsx._sheet_title(scenario="product", site="US", params=args[0], rows=args[1])

def sheet_titles(extra):
    out = []
    for name, rows in extra.items():
        if not rows:
            continue
        columns(rows)
        out.append(xlsx._safe_sheet_title(name))
    return out

def exported_titles(extra):
    import openpyxl, tempfile, os
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "book.xlsx")
        xlsx.export_rows_to_xlsx(rows=[], output_path=path, scenario="product", extra_sheets=extra)
        return openpyxl.load_workbook(path).sheetnames[1:]
'''

WORKBOOK_CASES = {
    "a field name's hash adds an entry to its record": '''
        class Name(str):
            armed = False
            def __hash__(self):
                if Name.armed:
                    record[f"k{len(record)}"] = 1
                return str.__hash__(self)
        def make():
            global record
            Name.armed = False
            record = {"a": 1, Name("b"): 2, "c": 3}
            Name.armed = True
            return [record]
        compare(make, native_columns, columns)
    ''',
    "a field name's hash empties the rows": '''
        class Name(str):
            armed = False
            def __hash__(self):
                if Name.armed:
                    rows.clear()
                return str.__hash__(self)
        def make():
            global rows
            Name.armed = False
            rows = [{Name("a"): 1}, {"b": 2}, {"c": 3}]
            Name.armed = True
            return rows
        compare(make, native_columns, columns)
    ''',
    "a rows subclass answers through its own __iter__": '''
        class Rows(list):
            def __iter__(self):
                return iter([{"asin": "B1"}, {"title": "t", "value": [1]}])
        compare(lambda: Rows([{"ignored": 1}]), native_columns, columns)
        compare(lambda: Rows([{"ignored": 1}]), written, sheet_rows)
    ''',
    "a record subclass answers through its own __iter__ and get": '''
        class Record(dict):
            def __iter__(self):
                return iter(["asin", "stats"])
            def get(self, key, default=None):
                return {"asin": "B9", "stats": {"k": "值"}}.get(key, default)
        compare(lambda: [Record(hidden=1), {"asin": "B2"}], written, sheet_rows)
    ''',
    "params and rows subclasses answer through get and __len__": '''
        class Params(dict):
            def get(self, key, default=None):
                return "yoga" if key == "term" else default
        class Rows(list):
            def __len__(self):
                return 12
        compare(lambda: (Params(keyword="ignored"), Rows()), native_title,
                lambda args: title(*args))
    ''',
    "an interrupt from the params' get": '''
        class Params(dict):
            def get(self, key, default=None):
                raise KeyboardInterrupt
        compare(lambda: (Params(), []), native_title, lambda args: title(*args))
    ''',
    "an extra sheet's field name adds an extra sheet": '''
        class Name(str):
            armed = False
            def __hash__(self):
                if Name.armed:
                    extra[f"sheet{len(extra)}"] = [{"a": 1}]
                return str.__hash__(self)
        def make():
            global extra
            Name.armed = False
            extra = {"first": [{Name("a"): 1}], "second": [{"b": 2}]}
            Name.armed = True
            return extra
        compare(make, exported_titles, sheet_titles)
    ''',
    "extra sheets given by their own items()": '''
        class Sheets(dict):
            def items(self):
                return [("shown", [{"a": 1}]), ("empty", []), ("also", [{"b": 2}])]
        compare(lambda: Sheets(hidden=[{"c": 3}]), exported_titles, sheet_titles)
    ''',
}


@pytest.mark.parametrize("case", list(WORKBOOK_CASES))
def test_workbook_reads_callers_containers_as_python_does(case):
    assert last_line(WORKBOOK + textwrap.dedent(WORKBOOK_CASES[case])) == "same"


# ---------------------------------------------------------------- insight shaping

# No case here could crash (the breakdowns were read from copies before), so
# they run in this process, each beside the same reading written in Python.
from vendra.keepa import query_digest as qd  # noqa: E402


def outcome(call):
    try:
        return ("ok", call())
    except BaseException as error:  # an interrupt included
        return ("raise", type(error).__name__, str(error))


class Counts(dict):
    """Breakdown counts given by its own items()."""

    def items(self):
        return [("B", 5), ("A", 3)]


class Categories(list):
    """Category ids given by its own __iter__ and __len__."""

    def __iter__(self):
        return iter([123, "456"])

    def __len__(self):
        return 2


class Insights(dict):
    """A search-insights object answering through its own get and __contains__."""

    def get(self, key, default=None):
        return {"avgRating": 45, "topBrandsWithCounts": Counts()}.get(key, default)

    def __contains__(self, key):
        return key == "avgRating"


class Grows:
    """A key whose text form adds an entry to the record holding it."""

    def __init__(self, record):
        self.record = record

    def __str__(self):
        self.record[len(self.record)] = 0
        return "k"


def growing():
    record = {}
    record[Grows(record)] = 1
    return record


class Interrupts(dict):
    def items(self):
        raise KeyboardInterrupt


SHAPING_CASES = {
    "counts joined through their own items()": (
        lambda: qd._join_map_counts(Counts(z=1)),
        lambda: ", ".join(f"{k}:{v}" for k, v in Counts(z=1).items()),
    ),
    "count rows through their own items()": (
        lambda: qd._map_count_rows(Counts(), key_field="brand", count_field="n", query_name="q"),
        lambda: [{"rank": i, "brand": str(k), "n": v, "queryName": "q"}
                 for i, (k, v) in enumerate(Counts().items(), 1)],
    ),
    "category rows through their own __iter__": (
        lambda: qd._category_rows(Categories([0]), query_name=None),
        lambda: [{"index": i, "categoryId": str(c)} for i, c in enumerate(Categories([0]), 1)],
    ),
    "counts whose key adds an entry while joined": (
        lambda: qd._join_map_counts(growing()),
        lambda: ", ".join(f"{k}:{v}" for k, v in growing().items()),
    ),
    "count rows whose key adds an entry": (
        lambda: qd._map_count_rows(growing(), key_field="b", count_field="n", query_name=None),
        lambda: [{"rank": i, "b": str(k), "n": v} for i, (k, v) in enumerate(growing().items(), 1)],
    ),
    "an interrupt from the counts' items()": (
        lambda: qd._join_map_counts(Interrupts()),
        lambda: ", ".join(f"{k}:{v}" for k, v in Interrupts().items()),
    ),
    "the object read through its own get, __contains__ and len": (
        lambda: {k: v for k, v in qd.format_search_insights_object(
            Insights(relatedCategories=Categories())).items()
            if k in ("avgRatingRaw", "topBrandCount", "topBrandsJoined", "relatedCategoryCount")},
        lambda: {"avgRatingRaw": 45, "topBrandCount": len(Counts()), "topBrandsJoined": "B:5, A:3"},
    ),
}


@pytest.mark.parametrize("case", list(SHAPING_CASES))
def test_insight_shaping_reads_callers_containers_as_python_does(case):
    native, python = SHAPING_CASES[case]
    assert outcome(native) == outcome(python)
