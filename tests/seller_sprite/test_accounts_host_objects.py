"""The account provider given the host's own memo, headers, pools and bundles.

Each is read as the same code written in Python reads it: the memo through
its own mapping methods, header pairs, pools and account lists as Python's
loops walk them (also while host code changes them), every error passing.
"""

import collections
import textwrap

import pytest

from isolated import last_line
from vendra.mcp.context import reset_mcp_request_headers, set_mcp_request_headers
from vendra.seller_sprite import accounts
from vendra.seller_sprite.config import SellerSpriteSettings
from vendra.shared.integration_accounts import IntegrationAccount, IntegrationAccountBundle


class Client:
    def __init__(self, bundle):
        self.bundle, self.calls = bundle, 0

    def get_accounts(self, system):
        self.calls += 1
        return self.bundle


BUNDLE = IntegrationAccountBundle(
    system="seller_sprite", accounts=[IntegrationAccount(name="main", username="u", password="p")]
)


@pytest.fixture
def mcp_key():
    token = set_mcp_request_headers({"X-MCP-API-Key": "key-A"})
    yield
    reset_mcp_request_headers(token)


class InterruptingGet(dict):
    def get(self, key, default=None):
        raise KeyboardInterrupt("memo get")


class InterruptingStore(dict):
    def __setitem__(self, key, value):
        raise KeyboardInterrupt("memo store")


class ForeignEntries(dict):
    """A memo that answers with what this module never stores."""

    def get(self, key, default=None):
        return ["not", "an", "entry"]


MEMOS = {
    "UserDict": collections.UserDict,
    "dict subclass": type("Memo", (dict,), {}),
    "foreign entries": ForeignEntries,
    "get interrupted": InterruptingGet,
    "store interrupted": InterruptingStore,
}


def two_providers(memo, monkeypatch):
    """Two providers of one caller in a row; what they return and fetch, or the error."""
    monkeypatch.setattr(accounts, "_REMOTE_BUNDLE_CACHE", memo)
    client = Client(BUNDLE)
    try:
        found = [accounts.SellerSpriteAccountProvider(SellerSpriteSettings(account_name="main"), client)
                 .get_default().username for _ in range(2)]
    except BaseException as exc:  # noqa: B036 - interrupts are outcomes here
        return type(exc), str(exc)
    return found, client.calls


@pytest.mark.parametrize("memo_class", MEMOS.values(), ids=MEMOS.keys())
def test_the_memo_is_read_and_written_through_its_own_methods(memo_class, monkeypatch, mcp_key):
    """Compared with the same memo methods called from Python: `get(key)` for a
    stored (time, bundle) pair, `memo[key] = (time, bundle)` after a fetch."""
    memo = memo_class()

    def python_provider():
        client = Client(BUNDLE)
        try:
            found = []
            for _ in range(2):
                entry = memo_class.get(reference, ("seller_sprite", "k"))
                if type(entry) is tuple and len(entry) == 2:
                    found.append(entry[1].accounts[0].username)
                    continue
                bundle = client.get_accounts("seller_sprite")
                memo_class.__setitem__(reference, ("seller_sprite", "k"), (0.0, bundle))
                found.append(bundle.accounts[0].username)
        except BaseException as exc:  # noqa: B036
            return type(exc), str(exc)
        return found, client.calls

    reference = memo_class()
    assert two_providers(memo, monkeypatch) == python_provider()
    if memo_class in (collections.UserDict, MEMOS["dict subclass"]):
        ((key, (when, bundle)),) = memo.items()
        assert key[0] == "seller_sprite" and isinstance(when, float) and bundle is BUNDLE


PREAMBLE = """
import hashlib
from vendra.seller_sprite import accounts
from vendra.seller_sprite.config import SellerSpriteSettings
from vendra.shared import integration_accounts as ia
from vendra.shared.integration_accounts import IntegrationAccount, IntegrationAccountBundle

class NoSession:
    def get_session(self, system):
        return None

accounts.AuthClient = NoSession

def outcome(call):
    try:
        return "ok", call()
    except BaseException as exc:
        return "raised", type(exc).__name__, str(exc)

def provider(**settings):
    class Client:
        def get_accounts(self, system):
            return bundle
    return accounts.SellerSpriteAccountProvider(SellerSpriteSettings(**settings), Client())
"""

# Each snippet builds its headers afresh with make(); the identity must be
# the one the integration-account client's own Python loop finds in them.
HEADERS = {
    "items list emptied by a name's lower()": """
        class Name(str):
            def lower(self):
                pairs.clear()
                return str.lower(self)
        def make():
            global pairs
            pairs = [(Name("Accept"), "x")] + [("h%d" % i, "v") for i in range(2000)]
            pairs.append(("X-MCP-API-Key", "k1"))
            return Headers(a="b")
    """,
    "items list grown by a name's lower()": """
        class Name(str):
            def lower(self):
                pairs.append(("x-mcp-api-key", " late "))
                return str.lower(self)
        def make():
            global pairs
            pairs = [(Name("Accept"), "x")]
            return Headers(a="b")
    """,
    "pairs given as lists": """
        def make():
            global pairs
            pairs = [["Accept", "x"], ["X-MCP-API-KEY", "k2"]]
            return Headers(a="b")
    """,
    "a pair whose unpacking is interrupted": """
        class Pair(tuple):
            def __iter__(self):
                raise KeyboardInterrupt("pair")
        def make():
            global pairs
            pairs = [Pair(("X-MCP-API-Key", "k3"))]
            return Headers(a="b")
    """,
    "items() interrupted": """
        class Interrupting(dict):
            def items(self):
                raise KeyboardInterrupt("items")
        def make():
            return Interrupting(a="b")
    """,
}


@pytest.mark.parametrize("body", HEADERS.values(), ids=HEADERS.keys())
def test_request_headers_are_walked_as_the_clients_own_loop_walks_them(body):
    code = PREAMBLE + """
class Headers(dict):
    def items(self):
        return pairs
""" + textwrap.dedent(body) + """
accounts.get_mcp_request_headers = make
ia.get_mcp_request_headers = make
got = outcome(provider()._caller_identity)
key = outcome(ia._mcp_api_key)
if key[0] == "ok":
    key = "ok", key[1] and "mcp-key:" + hashlib.sha256(key[1].encode()).hexdigest()
print(got == key, got, key)
"""
    assert last_line(code).startswith("True"), last_line(code)


# Pools and account lists that host code changes while they are walked,
# against the loops of the same operations written in Python.
WALKS = {
    "pool emptied by an entry's name": """
        class Entry(dict):
            def __getitem__(self, key):
                if key == "name":
                    pool.clear()
                return dict.__getitem__(self, key)
        def make():
            global pool
            pool = [Entry(name="x%d" % i, username="u", password="p") for i in range(500)]
            pool.append(Entry(name="main", username="u", password="p"))
            return pool
        def python(pool):
            for entry in pool:
                if entry["name"] == "main":
                    return accounts.SellerSpriteAccount(
                        name=entry["name"], username=entry["username"], password=entry["password"])
            return None
        got = outcome(lambda: provider(accounts=make())._get_from_pool("main"))
        want = outcome(lambda: python(make()))
    """,
    "pool listing emptied by an entry's name": """
        class Entry(dict):
            def __getitem__(self, key):
                if key == "name":
                    pool.clear()
                return dict.__getitem__(self, key)
        def make():
            global pool
            pool = [Entry(name="x%d" % i, username="u", password="p") for i in range(500)]
            return pool
        bundle = None
        def python(pool):
            return [{"name": e["name"], "username": e["username"], "has_password": bool(e["password"])}
                    for e in pool]
        got = outcome(lambda: provider(accounts=make()).list_public())
        want = outcome(lambda: python(make()))
    """,
    "bundle accounts emptied by an account's name": """
        class Item:
            def __init__(self, name):
                self._name = name
                self.username, self.password = "u", "p"
            @property
            def name(self):
                bundle.accounts.clear()
                return self._name
        def make():
            global bundle
            bundle = IntegrationAccountBundle(
                system="seller_sprite", accounts=[Item("x%d" % i) for i in range(500)] + [Item("main")])
            return bundle
        def python():
            for item in make().accounts:
                if item.name == "main":
                    return item.username
            raise accounts.SellerSpriteConfigError("集成账号中不存在默认账号：main")
        make()
        got = outcome(lambda: provider(account_name="main")._get_remote_default())
        want = outcome(python)
    """,
    "remote accounts grown while listed": """
        class Item:
            def __init__(self, name):
                self._name = name
                self.username, self.password = "u", "p"
            @property
            def name(self):
                if len(bundle.accounts) < 5:
                    bundle.accounts.append(Item("late"))
                return self._name
        def make():
            global bundle
            bundle = IntegrationAccountBundle(system="seller_sprite", accounts=[Item("a")])
            return bundle
        def python():
            return [item.name for item in make().accounts]
        make()
        got = outcome(lambda: [a.name for a in provider()._list_remote_accounts()])
        want = outcome(python)
    """,
}


@pytest.mark.parametrize("body", WALKS.values(), ids=WALKS.keys())
def test_lists_changed_while_walked_are_read_as_python_loops_read_them(body):
    code = PREAMBLE + "bundle = None\n" + textwrap.dedent(body) + "print(got == want, got, want)\n"
    assert last_line(code).startswith("True"), last_line(code)


# An instance attribute that sends an inner operation back to the public one
# is an endless chain of calls: Python ends it with RecursionError.
RECURSIONS = {
    "get_default": ("_get_remote_default", "get_default"),
    "list_public": ("_list_remote_accounts", "list_public"),
}


@pytest.mark.parametrize("inner, outer", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_native_methods_calling_each_other_end_in_recursion_error(inner, outer):
    code = PREAMBLE + f"""
class Python:
    def get_default(self, *, refresh=False):
        return self._get_remote_default(refresh=refresh)
    def list_public(self):
        return self._list_remote_accounts()
python = Python()
# A bound method stored on the instance and called with keywords runs
# without end on 3.14 and 3.15 (an interpreter matter): a lambda forwards.
python.{inner} = lambda **kw: python.{outer}(**kw)
native = provider()
native.{inner} = native.{outer}
got, want = outcome(native.{outer})[:2], outcome(python.{outer})[:2]
print(got == want, got)
"""
    assert last_line(code) == "True ('raised', 'RecursionError')"
