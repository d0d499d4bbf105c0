"""The memo holds a record of its own: a new plain dict of the store's
top-level entries, never the object the store handed back."""

from __future__ import annotations

import pytest

from vendra.mcp import token_memo


class SharedRecordStore:
    """A store that hands back the same object on every load."""

    def __init__(self, record):
        self.record = record

    def load(self):
        return self.record


class RecordSubclass(dict):
    pass


@pytest.mark.parametrize("record", [
    {"session_id": "s", "email": "e@x", "extra": 1},
    RecordSubclass(session_id="s", email="e@x", extra=1),
])
def test_reload_copies_the_top_level_entries(tmp_path, record):
    memo = token_memo.McpTokenMemo(tmp_path / "u")
    memo._store = SharedRecordStore(record)
    memo.invalidate()
    assert memo._data is not record
    assert type(memo._data) is dict
    assert list(memo._data) == ["session_id", "email", "extra"]

    # A later change to the store's object reaches the memo only by a reload.
    record["session_id"] = "changed"
    assert memo.get_session_id() == "s"
    memo.invalidate()
    assert memo.get_session_id() == "changed"
