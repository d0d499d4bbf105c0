"""Walks over values that the host's own code keeps making deeper.

A subclass's items(), __iter__ or get(), or a part's __hash__, may hand a
walk a fresh level each time it is asked, so the value has no end. A walk
that keeps its stack on the heap must end such a value in RecursionError, as
the same walk written recursively in Python does, promptly and within the
memory that takes, rather than grow until memory runs out. Each case runs in
an interpreter of its own, under a cap on its address space.
"""

from __future__ import annotations

import json
import textwrap

import pytest

from isolated import last_line

CAP = 1 << 30  # bytes of address space

PRELUDE = f"""
import io, json, os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({CAP}, {CAP}))
"""


def part_hashed_into(chain):
    """make() for a list holding a part whose hash puts beside it a fresh
    such part, inside `chain` plain lists."""
    return f"""
        class Deeper:
            def __init__(self, holder):
                self.holder = holder
            def __hash__(self):
                fresh = []
                fresh.append(Deeper(fresh))
                for _ in range({chain}):
                    fresh = [fresh]
                self.holder.append(fresh)
                return 0
        def make():
            holder = []
            holder.append(Deeper(holder))
            return holder
    """


# Each defines make(): a fresh value that has no end.
MAKERS = {
    "a record whose items() gives a fresh one": """
        class Fresh(dict):
            def items(self):
                return [("k", Fresh())]
        make = Fresh
    """,
    "a list whose __iter__ yields a fresh one": """
        class Fresh(list):
            def __iter__(self):
                yield Fresh()
        make = Fresh
    """,
    "a record whose get() gives a fresh one": """
        class Fresh(dict):
            def get(self, key, default=None):
                return Fresh()
        make = Fresh
    """,
    "a part whose hash puts a fresh list beside it": part_hashed_into(0),
    # One run of user code hangs a long chain of plain containers below its
    # level, with the next such object at the bottom: the levels below the
    # first run count too, so the walk ends within the recursion limit
    # rather than walking chain after chain.
    "a record whose items() hang a long chain of plain lists": """
        class Hangs(dict):
            def items(self):
                value = Hangs()
                for _ in range(20_000):
                    value = [value]
                return [("k", value)]
        make = Hangs
    """,
    "a record whose get() hangs a long chain of plain records": """
        class Hangs(dict):
            def get(self, key, default=None):
                value = Hangs()
                for _ in range(20_000):
                    value = {"file": value}
                return value
        make = Hangs
    """,
    "a part whose hash hangs a long chain of plain lists beside it": part_hashed_into(20_000),
}

# Each defines native(value), the module's walk, and python(value), the same
# walk written recursively in Python.
WALKS = {
    "Keepa time walk": """
        from vendra.keepa import time as kt
        native = kt.add_keepa_time_conversions
        def python(value):
            # The walk's reading: lists by iteration, records by items().
            if isinstance(value, list):
                return [python(item) for item in value]
            if isinstance(value, dict):
                return {key: python(item) for key, item in value.items()}
            return value
    """,
    "debug trace masker": """
        os.environ["VENDRA_XIYOU_DEBUG_CREDENTIAL_REQUEST"] = "1"
        from backend_fakes import loops
        from vendra.xiyou import pass_broker as pb
        def native(value):
            shown, sys.stderr = sys.stderr, io.StringIO()
            try:
                pb._emit_debug("response_json", {"reply": value})
            finally:
                sys.stderr = shown
        def python(value):
            return loops.trace_reply({"reply": value})
    """,
    "report-file lookup": """
        from backend_fakes import loops
        from vendra.asin_data.services import sheet_links as sl
        native = sl._extract_report_url
        python = loops.report_url
    """,
    "credential memo key": """
        from backend_fakes import loops
        from vendra.xiyou import pass_broker as pb
        from vendra.xiyou.config import XiyouSettings
        def native(value):
            class Auth:
                def build_request_auth(self, system):
                    return {"a": value}, {}
            class Client(pb.XiyouPassBrokerClient):
                def get_latest(self):
                    return "credential"
            settings = XiyouSettings(credential_latest_url="http://127.0.0.1:9/x", token_memo_ttl_seconds=60)
            return pb.get_cached_remote_credential(settings, client=Client(settings, auth_client=Auth()))
        def python(value):
            loops.identity_walk((None, None, None, None, ({"a": value}, {})))
    """,
}

FINALE = """
def outcome(walk):
    try:
        walk(make())
        return "returned"
    except BaseException as error:
        return type(error).__name__

print(json.dumps([outcome(native), outcome(python)]))
"""

# Each walk with the values it reads through.
CASES = [
    ("Keepa time walk", "a record whose items() gives a fresh one"),
    ("Keepa time walk", "a list whose __iter__ yields a fresh one"),
    ("debug trace masker", "a record whose items() gives a fresh one"),
    ("debug trace masker", "a list whose __iter__ yields a fresh one"),
    ("report-file lookup", "a record whose get() gives a fresh one"),
    ("credential memo key", "a part whose hash puts a fresh list beside it"),
    ("Keepa time walk", "a record whose items() hang a long chain of plain lists"),
    ("debug trace masker", "a record whose items() hang a long chain of plain lists"),
    ("report-file lookup", "a record whose get() hangs a long chain of plain records"),
    ("credential memo key", "a part whose hash hangs a long chain of plain lists beside it"),
]


@pytest.mark.parametrize("walk, maker", CASES)
def test_a_value_made_ever_deeper_ends_as_a_recursive_walk_ends(walk, maker):
    code = PRELUDE + textwrap.dedent(MAKERS[maker]) + textwrap.dedent(WALKS[walk]) + FINALE
    native, python = json.loads(last_line(code, timeout=60))
    assert native == python == "RecursionError"
