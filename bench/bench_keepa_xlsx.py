"""Keepa XLSX export against openpyxl's write-only API used directly.

Writes the same 20,000 rows of 30 fields twice into a temporary folder: once
through export_rows_to_xlsx, once with plain openpyxl write-only calls doing
the same sheet work (frozen pane, widths, styled header, one append per row).
Prints both times and their ratio; the export should stay within 1.2x.
"""

from __future__ import annotations

import gc
import random
import tempfile
import time
from pathlib import Path

from openpyxl import Workbook
from openpyxl.cell import WriteOnlyCell
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter

from vendra.keepa.export.xlsx import export_rows_to_xlsx

ROWS = 20_000
FIELDS = 30
ROUNDS = 3
TARGET = 1.2


def sample_rows(count: int = ROWS) -> list[dict]:
    rng = random.Random(7)
    fields = [f"field{i:02d}" for i in range(FIELDS - 3)]
    rows = []
    for n in range(count):
        row = {"asin": f"B0{n:08d}", "title": f"Product {n} " + "x" * rng.randrange(10, 60)}
        for i, field in enumerate(fields):
            kind = i % 3
            if kind == 0:
                row[field] = rng.randrange(0, 1_000_000)
            elif kind == 1:
                row[field] = rng.random() * 1000
            else:
                row[field] = f"text-{rng.randrange(1000)}"
        row["monthlySold"] = rng.randrange(0, 5000)
        rows.append(row)
    return rows


def direct(rows: list[dict], path: Path) -> None:
    fields = list(rows[0])
    workbook = Workbook(write_only=True)
    sheet = workbook.create_sheet(title="direct")
    fill = PatternFill("solid", fgColor="EAF2F8")
    font = Font(bold=True)
    sheet.freeze_panes = "A2"
    for n, field in enumerate(fields, 1):
        sheet.column_dimensions[get_column_letter(n)].width = 12
    header = []
    for field in fields:
        cell = WriteOnlyCell(sheet, value=field)
        cell.font = font
        cell.fill = fill
        header.append(cell)
    sheet.append(header)
    for row in rows:
        sheet.append([row.get(field) for field in fields])
    workbook.save(path)


def through_export(rows: list[dict], path: Path) -> None:
    export_rows_to_xlsx(rows=rows, output_path=path, scenario="product", params={"keyword": "bench"})


def timed(fn, rows, path) -> float:
    gc.collect()
    start = time.perf_counter()
    fn(rows, path)
    return time.perf_counter() - start


def main() -> None:
    rows = sample_rows()
    with tempfile.TemporaryDirectory(prefix="bench-keepa-xlsx-") as tmp:
        folder = Path(tmp)
        direct_times, export_times = [], []
        # Interleaved rounds, best of each: both sides see the same machine state.
        for n in range(ROUNDS):
            direct_times.append(timed(direct, rows, folder / f"direct{n}.xlsx"))
            export_times.append(timed(through_export, rows, folder / f"export{n}.xlsx"))
    best_direct, best_export = min(direct_times), min(export_times)
    ratio = best_export / best_direct
    print(f"keepa xlsx: {ROWS} rows x {FIELDS} fields, best of {ROUNDS}")
    print(f"  openpyxl write-only directly: {best_direct:.3f} s")
    print(f"  export_rows_to_xlsx:          {best_export:.3f} s")
    print(f"  ratio: {ratio:.3f}x (target <= {TARGET}x) {'ok' if ratio <= TARGET else 'SLOW'}")


if __name__ == "__main__":
    main()
