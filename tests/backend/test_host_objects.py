"""Misbehaving host objects at the backend clients' boundaries.

Wherever the Xiyou client, its reply reader, its debug trace, its memo or the
report-file lookup walk a mapping or a list that the host hands over, they
must do what the same walk written as a Python loop does (backend_fakes.loops)
with whatever the object does meanwhile: hand back its own list from items(),
empty or grow it, give pairs that are lists or no pairs at all, raise
KeyboardInterrupt. Each case runs in an interpreter of its own, since a walk
that mishandles one could end the process; the Python loop runs beside it.
"""

from __future__ import annotations

import json
import textwrap

import pytest

from isolated import last_line

PRELUDE = """
import io, json, os, sys
os.environ["VENDRA_XIYOU_DEBUG_CREDENTIAL_REQUEST"] = "1"
from backend_fakes import FakeResponse, RecordingAuth, loops
from vendra.asin_data.services import sheet_links as sl
from vendra.xiyou import pass_broker as pb
from vendra.xiyou.config import XiyouSettings

def traced(stage, payload):
    shown, sys.stderr = sys.stderr, io.StringIO()
    try:
        pb._emit_debug(stage, payload)
        line = sys.stderr.getvalue()
    finally:
        sys.stderr = shown
    return json.loads(line.removeprefix("[xiyou-debug] "))["payload"]

def as_json(value):
    return json.loads(json.dumps(value))

def keyed(identity):
    class Auth:
        def build_request_auth(self, system):
            return identity, {}
    class Client(pb.XiyouPassBrokerClient):
        def get_latest(self):
            return "credential"
    settings = XiyouSettings(credential_latest_url="http://127.0.0.1:9/x", credential_api_key=None,
                             token_memo_ttl_seconds=60)
    pb.get_cached_remote_credential(settings, client=Client(settings, auth_client=Auth()))
    return "keyed"
"""

FINALE = """
def outcome(walk):
    try:
        return "returned", repr(walk(make()))
    except BaseException as error:
        return type(error).__name__, str(error)

print(json.dumps([outcome(native), outcome(python)]))
"""


def run_case(case, boundary):
    code = PRELUDE + textwrap.dedent(case) + textwrap.dedent(boundary) + FINALE
    native, python = json.loads(last_line(code))
    assert native == python


# ---------------------------------------------------------------- mappings

# Each defines make(): a fresh mapping as a host may hand it over.
MAPPINGS = {
    "items() gives its own list, which a pair empties when indexed": """
        class Pair(list):
            def __getitem__(self, i):
                box.pairs.clear()
                return list.__getitem__(self, i)
        class Box(dict):
            def items(self):
                return self.pairs
        def make():
            global box
            box = Box()
            box.pairs = [Pair(["k", "v"])] + [("a", "b")] * 1000
            return box
    """,
    "a value's text empties the list items() gave": """
        class Clears:
            def __str__(self):
                box.pairs.clear()
                return "c"
            __repr__ = __str__
        class Box(dict):
            def items(self):
                return self.pairs
        def make():
            global box
            box = Box()
            box.pairs = [("k", Clears())] + [("a", "b")] * 1000
            return box
    """,
    "a value's text adds an entry to the dict": """
        class Grows:
            def __str__(self):
                box[len(box)] = "x"
                return "g"
            __repr__ = __str__
        def make():
            global box
            box = {"k": Grows(), "a": "b"}
            return box
    """,
    "pairs given as lists of two": """
        class Box(dict):
            def items(self):
                return [["k", "v"], ["a", "b"]]
        make = Box
    """,
    "an item that is no pair": """
        class Box(dict):
            def items(self):
                return [("k", "v"), 5]
        make = Box
    """,
    "an item of three": """
        class Box(dict):
            def items(self):
                return [("k", "v", "w")]
        make = Box
    """,
    "a text of two letters as an item": """
        class Box(dict):
            def items(self):
                return ["ab"]
        make = Box
    """,
    "a pair whose __len__ raises KeyboardInterrupt": """
        class Pair(tuple):
            def __len__(self):
                raise KeyboardInterrupt
        class Box(dict):
            def items(self):
                return [Pair(("k", "v"))]
        make = Box
    """,
    "a pair whose iteration raises KeyboardInterrupt": """
        class Pair(tuple):
            def __iter__(self):
                raise KeyboardInterrupt
        class Box(dict):
            def items(self):
                return [Pair(("k", "v"))]
        make = Box
    """,
    "looking up items raises KeyboardInterrupt": """
        class Box(dict):
            @property
            def items(self):
                raise KeyboardInterrupt
        def make():
            return Box(k="v")
    """,
}

# Each defines native(m), the module's walk of the mapping, and python(m),
# the same walk as a Python loop.
MAPPING_BOUNDARIES = {
    "reply reader: the credential's headers": """
        def native(m):
            return pb.parse_latest_credential_response({"token": "t", "headers": m}).headers
        python = loops.reply_headers
    """,
    "reply reader: the headers beside a cookie_content": """
        def native(m):
            return pb._parse_cookie_content("{}", fallback={"headers": m})["headers"]
        python = loops.fallback_headers
    """,
    "debug trace: a record in the reply": """
        def native(m):
            return traced("response_json", {"outer": m})["outer"]
        def python(m):
            return as_json(loops.trace_reply(m))
    """,
    "debug trace: the request's headers": """
        def native(m):
            return traced("request", {"headers": m, "cookies": {}})["headers"]
        def python(m):
            return as_json(loops.trace_request_headers(m))
    """,
    "Xiyou client: the MCP request's headers": """
        def native(m):
            pb.get_mcp_request_headers = lambda: m
            settings = XiyouSettings(credential_latest_url="u", credential_api_key="K", token_memo_ttl_seconds=1)
            return pb.XiyouPassBrokerClient(settings, auth_client=RecordingAuth())._get_auth()[0]
        def python(m):
            return loops.merged({"authorization": "Bearer K"}, m)
    """,
    "report-file lookup: the MCP request's headers": """
        def native(m):
            sl.get_mcp_request_headers = lambda: m
            sent = []
            def get(url, **kwargs):
                sent.append(kwargs["headers"])
                return FakeResponse({"data": {}}, status=200)
            client = sl.AsinReportFileClient(auth_client=RecordingAuth(), http_get=get, corvo_url="http://h")
            client.fetch(asin="a", site="b")
            return sent[0]
        def python(m):
            return loops.merged({"Authorization": "Bearer local-jwt"}, m)
    """,
    "credential memo: the signed-in user's headers": """
        def native(m):
            return keyed(m)
        def python(m):
            loops.identity_walk(m)
            return "keyed"
    """,
}


@pytest.mark.parametrize("case", list(MAPPINGS))
@pytest.mark.parametrize("boundary", list(MAPPING_BOUNDARIES))
def test_a_mapping_is_walked_as_a_python_loop_walks_it(boundary, case):
    run_case(MAPPINGS[case], MAPPING_BOUNDARIES[boundary])


# The header map the MCP headers are set into empties the list their items()
# gave, whenever an entry is set.
EMPTIED_WHILE_SET = """
    class Box(dict):
        def items(self):
            return self.pairs
    class Emptying(dict):
        def __setitem__(self, name, value):
            box.pairs.clear()
            dict.__setitem__(self, name, value)
    class Auth:
        def build_request_auth(self, system):
            return Emptying(), {}
    def make():
        global box
        box = Box()
        box.pairs = [("k", "v")] + [("a", "b")] * 1000
        return box
    def python(m):
        return loops.merged(Emptying(), m)
"""

MERGES = {
    "Xiyou client": """
        def native(m):
            pb.get_mcp_request_headers = lambda: m
            settings = XiyouSettings(credential_latest_url="u", credential_api_key=None, token_memo_ttl_seconds=1)
            return pb.XiyouPassBrokerClient(settings, auth_client=Auth())._get_auth()[0]
    """,
    "report-file lookup": """
        def native(m):
            sl.get_mcp_request_headers = lambda: m
            sent = []
            def get(url, **kwargs):
                sent.append(kwargs["headers"])
                return FakeResponse({"data": {}}, status=200)
            sl.AsinReportFileClient(auth_client=Auth(), http_get=get, corvo_url="http://h").fetch(asin="a", site="b")
            return sent[0]
    """,
}


@pytest.mark.parametrize("merge", list(MERGES))
def test_mcp_headers_set_into_a_map_that_empties_them_as_a_python_loop_sets_them(merge):
    run_case(EMPTIED_WHILE_SET, MERGES[merge])


# ---------------------------------------------------------------- lists

# Each defines make(): a fresh list of records as a host may hand it over.
LISTS = {
    "a value's text empties the list": """
        class Clears:
            def __str__(self):
                box.clear()
                return "c"
            __repr__ = __str__
        def make():
            global box
            box = [{"asin": Clears()}] + [{"asin": "B0A"}] * 1000
            return box
    """,
    "a value's text adds to the list": """
        class Grows:
            def __str__(self):
                if len(box) < 100:
                    box.append({"asin": Grows()})
                return "g"
            __repr__ = __str__
        def make():
            global box
            box = [{"asin": Grows()}]
            return box
    """,
    "a list subclass iterating over other records": """
        class Listed(list):
            def __iter__(self):
                return iter([{"asin": "B0A", "n": 1}])
        def make():
            return Listed([{"asin": "OTHER"}])
    """,
    "a list subclass whose iteration raises KeyboardInterrupt": """
        class Stops(list):
            def __iter__(self):
                raise KeyboardInterrupt
        def make():
            return Stops([{"asin": "B0A"}])
    """,
    "a list subclass whose length raises KeyboardInterrupt": """
        class NoLength(list):
            def __len__(self):
                raise KeyboardInterrupt
        def make():
            return NoLength([{"asin": "B0A"}])
    """,
}

LIST_BOUNDARIES = {
    "debug trace: a list in the reply": """
        def native(m):
            return traced("response_json", {"list": m})["list"]
        def python(m):
            return as_json(loops.trace_reply(m))
    """,
    "credential memo: a list in the identity": """
        def native(m):
            return keyed(m)
        def python(m):
            loops.identity_walk(m)
            return "keyed"
    """,
    "report-file lookup: the records of a reply": """
        def native(m):
            return sl._select_record(m, asin="B0A", site="US")
        def python(m):
            return loops.select_record(m, "B0A", "US")
    """,
}


@pytest.mark.parametrize("case", list(LISTS))
@pytest.mark.parametrize("boundary", list(LIST_BOUNDARIES))
def test_a_list_is_walked_as_a_python_loop_walks_it(boundary, case):
    run_case(LISTS[case], LIST_BOUNDARIES[boundary])


# ---------------------------------------------------------------- identities that hold themselves

# Each with what the memo's reading and its Python twin end in.
SELF_HOLDING = {
    "a mapping that holds itself": ("RecursionError", """
        def make():
            headers = {"a": 1}
            headers["self"] = [headers]
            return headers, {}
    """),
    "a list that holds itself": ("RecursionError", """
        def make():
            items = [1]
            items.append((2, items))
            return {"a": items}, {}
    """),
    # A key with a __hash__ of its own is keyed as itself, not read.
    "a mapping key that holds itself": ("returned", """
        class Key(dict):
            __hash__ = object.__hash__
        def make():
            key = Key()
            key[key] = 1
            return {"Authorization": "Bearer x"}, {"c": key}
    """),
}


@pytest.mark.parametrize("case", list(SELF_HOLDING))
def test_an_identity_that_holds_itself_ends_as_a_recursive_walk_ends(case):
    expected, make = SELF_HOLDING[case]
    code = PRELUDE + textwrap.dedent(make) + textwrap.dedent("""
        def native(identity):
            class Auth:
                def build_request_auth(self, system):
                    return identity
            class Client(pb.XiyouPassBrokerClient):
                def get_latest(self):
                    return "credential"
            settings = XiyouSettings(credential_latest_url="http://127.0.0.1:9/x", credential_api_key=None,
                                     token_memo_ttl_seconds=60)
            return pb.get_cached_remote_credential(settings, client=Client(settings, auth_client=Auth()))
        python = loops.identity_walk
    """) + FINALE
    native, python = json.loads(last_line(code))
    assert native[0] == python[0] == expected
