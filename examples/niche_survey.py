"""Reads a saved Seller Sprite market-analysis page into market records.

Run from the project root after building the modules:
    PYTHONPATH=host python examples/niche_survey.py
"""

from __future__ import annotations

import json
from pathlib import Path

from vendra.seller_sprite.api.niche_survey import parse_niche_survey_html

PAGE = Path(__file__).parent / "data" / "niche_survey" / "market_page.html"


def main() -> None:
    records = parse_niche_survey_html(PAGE.read_text(encoding="utf-8"))
    print(f"{len(records)} markets in {PAGE.name}")
    for record in records:
        print(f"\n#{record['rank']} {record['market']} ({record['marketCn']})")
        print(json.dumps(record, ensure_ascii=False, indent=2))


if __name__ == "__main__":
    main()
