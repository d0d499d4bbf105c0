"""Records whose values run code while being read must never bring the interpreter down."""

from vendra.seller_sprite.api import niche_survey as ns


class EmptiesItsRecord(list):
    """A list whose truth test removes it from the record holding it."""

    def __init__(self, items, record):
        super().__init__(items)
        self.record = record

    def __bool__(self):
        record, self.record = self.record, None
        if record is not None:
            record.clear()
        return True


def test_lines_removed_from_their_cell_while_tested_are_still_read():
    cell = {}
    cell["lines"] = EmptiesItsRecord(["x" * 40, "b"], cell)
    assert ns._first(cell) == "x" * 40
    cell = {}
    cell["lines"] = EmptiesItsRecord(["第1名", "Kitchen", "(厨房)"], cell)
    assert ns._market_cn(cell) == "厨房"


def test_links_removed_from_their_cell_while_tested_are_still_read():
    cell = {"lines": []}
    cell["links"] = EmptiesItsRecord(
        [{"href": "/v3/market-research?marketId=1&nodeIdPath=1%3A2", "data-tips": "查询该市场: A › B"}], cell
    )
    row = {}
    ns._merge_detail_row(row, cell)
    assert row["nodeIdPath"] == "1:2"
    assert row["marketPath"] == "A:B"
