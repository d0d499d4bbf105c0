"""Shape a Keepa search-insights object and write it, with product rows, to XLSX.

Run from the source tree after building:  PYTHONPATH=host python examples/keepa_export.py
Everything is written into a temporary folder that is removed afterwards.
"""

from __future__ import annotations

import json
import tempfile
from pathlib import Path

import openpyxl

from vendra.keepa.export.xlsx import export_rows_to_xlsx
from vendra.keepa.query_digest import format_search_insights_export

SEARCH_INSIGHTS = {
    "avgBuyBox": 2599,
    "avgBuyBox90": 2450,
    "avgBuyBoxDeviation": -1,
    "isFBAPercent": 62.5,
    "hasCouponPercent": "12.50",
    "avgRating": 44,
    "relatedCategories": [3407731, 16225007011],
    "topBrandsWithCounts": {"Gaiam": 14, "Manduka": 9},
    "topSellersWithCounts": {"A2L77EE7U53NWQ": 21},
}

PRODUCTS = [
    {"asin": "B01LP0U5X0", "title": "Yoga mat, 6 mm, non-slip", "brand": "Gaiam", "monthlySold": 3000,
     "lastUpdateUtc": "2024-05-01T08:00:00Z", "stats": {"current": [2599, 2450]}, "tokensLeft": 1180},
    {"asin": "B07XYZ1234", "title": "=HYPERLINK(\"http://example.invalid\")", "brand": "Manduka"},
    "B0000TEXT1",
]


def show(path: Path) -> None:
    book = openpyxl.load_workbook(path)
    for sheet in book.worksheets:
        print(f"  sheet {sheet.title!r} (pane {sheet.freeze_panes})")
        for row in sheet.iter_rows(values_only=True):
            print("   ", [v if not isinstance(v, str) or len(v) < 40 else v[:37] + "..." for v in row])


def main() -> None:
    shaped = format_search_insights_export(SEARCH_INSIGHTS, site="de", query_name="yoga mat")
    main_row = dict(shaped.main_rows[0])
    main_row.pop("searchInsightsRaw")
    print("main row:", json.dumps(main_row, ensure_ascii=False, indent=1))
    print("extra sheets:", {name: len(rows) for name, rows in shaped.extra_sheets().items()})

    with tempfile.TemporaryDirectory(prefix="keepa-export-") as tmp:
        insights = export_rows_to_xlsx(
            rows=shaped.main_rows,
            output_path=Path(tmp) / "insights" / "search insights.xlsx",
            scenario="search-insights",
            site="de",
            params={"term": "yoga mat"},
            extra_sheets={k: v for k, v in shaped.extra_sheets().items() if k != "search_insights"},
        )
        print("\nwritten:", insights)
        show(Path(insights.path))

        products = export_rows_to_xlsx(
            rows=PRODUCTS, output_path=Path(tmp) / "products.xlsx", scenario="product",
            params={"keyword": "yoga"},
        )
        print("\nwritten:", products)
        show(Path(products.path))


if __name__ == "__main__":
    main()
