"""The process-wide Xiyou credential memo: per caller, with a time-to-live."""

from __future__ import annotations

import collections
import threading

import pytest

from backend_fakes import FakeResponse, RecordingAuth, RecordingGet, mcp_headers
from deep_values import DEPTHS, bottom, decodes, nested
from hostile import Listing, Reversed
from vendra.xiyou import pass_broker as pb
from vendra.xiyou.config import XiyouSettings
from vendra.xiyou.domain.exceptions import XiyouConfigError

URL = "http://127.0.0.1:9/latest"


def reply(version):
    return FakeResponse({"data": {"token": f"tok-{version}", "version": version}}, status=200, text="{}")


def settings(ttl=60, api_key=None, url=URL):
    return XiyouSettings(credential_latest_url=url, credential_api_key=api_key, token_memo_ttl_seconds=ttl)


def client(get, s=None, **kwargs):
    kwargs.setdefault("auth_client", RecordingAuth())
    return pb.XiyouPassBrokerClient(s or settings(), http_get=get, **kwargs)


def test_a_hit_inside_the_time_to_live_returns_the_same_record(clock):
    get = RecordingGet(reply(1), reply(2))
    c = client(get)
    first = pb.get_cached_remote_credential(c.settings, client=c)
    clock.now += 59.999
    assert pb.get_cached_remote_credential(c.settings, client=c) is first
    assert len(get.calls) == 1
    (entry,) = pb._TOKEN_MEMO.values()
    assert entry == (1_000_000.0, first)


@pytest.mark.parametrize("ttl, age", [(60, 60), (60, 61), (0, 0), (2.5, 2.5)])
def test_an_entry_as_old_as_the_time_to_live_is_stale(clock, ttl, age):
    get = RecordingGet(reply(1), reply(2))
    c = client(get, settings(ttl))
    pb.get_cached_remote_credential(c.settings, client=c)
    clock.now += age
    assert pb.get_cached_remote_credential(c.settings, client=c).version == 2
    assert len(get.calls) == 2
    (entry,) = pb._TOKEN_MEMO.values()
    assert entry[0] == clock.now


def test_refresh_fetches_and_replaces_and_a_failed_refresh_keeps_the_old_entry(clock):
    get = RecordingGet(reply(1), reply(2), XiyouConfigError("down"))
    c = client(get)
    pb.get_cached_remote_credential(c.settings, client=c)
    assert pb.get_cached_remote_credential(c.settings, refresh=1, client=c).version == 2
    with pytest.raises(XiyouConfigError, match="down"):
        pb.get_cached_remote_credential(c.settings, refresh=True, client=c)
    assert pb.get_cached_remote_credential(c.settings, client=c).version == 2
    assert len(get.calls) == 3


def test_a_failed_fetch_stores_nothing_and_the_next_call_fetches_again(clock):
    get = RecordingGet(ConnectionError("no route"), reply(1))
    c = client(get)
    with pytest.raises(ConnectionError):
        pb.get_cached_remote_credential(c.settings, client=c)
    assert pb._TOKEN_MEMO == {}
    assert pb.get_cached_remote_credential(c.settings, client=c).version == 1
    assert len(get.calls) == 2


def test_two_mcp_keys_never_share_an_entry(clock):
    get = RecordingGet(reply(1), reply(2))
    c = client(get)
    with mcp_headers({"X-MCP-API-Key": "key-a"}):
        a = pb.get_cached_remote_credential(c.settings, client=c)
    with mcp_headers({"X-MCP-API-Key": "key-b"}):
        b = pb.get_cached_remote_credential(c.settings, client=c)
    with mcp_headers({"X-MCP-API-Key": "key-a"}):
        assert pb.get_cached_remote_credential(c.settings, client=c) is a
    assert (a.version, b.version) == (1, 2)
    assert [call[1]["headers"]["X-MCP-API-Key"] for call in get.calls] == ["key-a", "key-b"]


@pytest.mark.parametrize(
    "first, second",
    [
        ({"api_key": "k1"}, {"api_key": "k2"}),
        ({"session_id": "s1"}, {"session_id": "s2"}),
        ({"jwt": "j1"}, {"jwt": "j2"}),
        ({"jwt": "j1"}, {"session_id": "j1"}),
        ({"local": ({"Authorization": "Bearer u1"}, {})}, {"local": ({"Authorization": "Bearer u2"}, {})}),
        ({"local": ({"A": "1"}, {"c": "x"})}, {"local": ({"A": "1"}, {"c": "y"})}),
    ],
)
def test_different_callers_never_share(clock, first, second):
    def caller(spec, get):
        auth = RecordingAuth(local=spec.get("local"))
        s = settings(api_key=spec.get("api_key"))
        return client(get, s, auth_client=auth, jwt=spec.get("jwt"), session_id=spec.get("session_id"))

    get = RecordingGet(reply(1), reply(2))
    one, two = caller(first, get), caller(second, get)
    pb.get_cached_remote_credential(one.settings, client=one)
    assert pb.get_cached_remote_credential(two.settings, client=two).version == 2
    assert pb.get_cached_remote_credential(one.settings, client=one).version == 1
    assert len(pb._TOKEN_MEMO) == 2


def test_the_same_local_user_shares_whatever_the_map_order(clock):
    get = RecordingGet(reply(1), reply(2))
    one = client(get, auth_client=RecordingAuth(local=({"A": "1", "B": "2"}, {"c": "x"})))
    two = client(get, auth_client=RecordingAuth(local=({"B": "2", "A": "1"}, {"c": "x"})))
    first = pb.get_cached_remote_credential(one.settings, client=one)
    assert pb.get_cached_remote_credential(two.settings, client=two) is first


NAN, OTHER_NAN = float("nan"), float("nan")


@pytest.mark.parametrize(
    "first, second",
    [
        ({NAN: "a", OTHER_NAN: "b"}, {OTHER_NAN: "b", NAN: "a"}),
        ({NAN: "a"}, {OTHER_NAN: "a"}),
        ({"x": NAN}, {"x": NAN}),
        ({"x": NAN}, {"x": OTHER_NAN}),
        ({1: "a", "b": 2}, {"b": 2.0, 1.0: "a"}),
        ({True: "a"}, {1: "a"}),
        ({"x": 2**70}, {"x": float(2**70)}),
        ({"x": 2**53 + 1}, {"x": float(2**53)}),
        ({"x": 0.5}, {"x": 0}),
        ({"x": -0.0}, {"x": 0}),
        ({"x": [1]}, {"x": (1,)}),
        ({"x": "1"}, {"x": 1}),
        ({"x": b"a"}, {"x": "a"}),
        ({"x": {"y": [1, {"z": 2, "w": 3}]}}, {"x": {"y": [1.0, {"w": 3, "z": 2}]}}),
        ({"x": frozenset({8, 0})}, {"x": {0, 8}}),
        ({"a": 1, "b": 2}, collections.OrderedDict(b=2, a=1)),
        ({"x": {"y": 1}}, {"x": [("y", 1)]}),
        ({"x": None}, {}),
        # Subclasses compare by their storage, whatever their own items() or
        # __iter__ show.
        (Listing({"A": "Bearer u1"}, shown={"A": "x"}), Listing({"A": "Bearer u2"}, shown={"A": "x"})),
        (Listing({"A": "Bearer u1"}, shown={"A": "x"}), {"A": "Bearer u1"}),
        ({"x": Reversed([1, 2])}, {"x": [2, 1]}),
        ({"x": Reversed([1, 2])}, {"x": [1, 2]}),
    ],
)
def test_callers_share_an_entry_exactly_when_their_identities_are_equal(clock, first, second):
    class SignedIn:
        def __init__(self, headers):
            self.headers = headers

        def build_request_auth(self, system):
            return self.headers, {}

    entries = 1 if first == second else 2  # before the fetch adds "accept" to the first
    get = RecordingGet(reply(1), reply(2))
    one, two = client(get, auth_client=SignedIn(first)), client(get, auth_client=SignedIn(second))
    pb.get_cached_remote_credential(one.settings, client=one)
    pb.get_cached_remote_credential(two.settings, client=two)
    assert len(pb._TOKEN_MEMO) == len(get.calls) == entries


class Secret:
    """A key as settings libraries wrap one: its text is the key, its repr
    hides it, and == is identity."""

    def __init__(self, key):
        self._key = key

    def __str__(self):
        return self._key

    def __repr__(self):
        return "Secret('**********')"


class Never:
    """Equal to nothing, itself included, though every one hashes alike."""

    def __eq__(self, other):
        return False

    def __hash__(self):
        return 1

    def __str__(self):
        return "never"


class Valued:
    """Equal by value, with a hash to match."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Valued) and other.value == self.value

    def __hash__(self):
        return hash(self.value)

    def __str__(self):
        return "valued"


class Unhashable:
    __hash__ = None

    def __str__(self):
        return "unhashable"


SECRET, NEVER, UNHASHABLE = Secret("key-a"), Never(), Unhashable()


@pytest.mark.parametrize(
    "first, second",
    [
        (Secret("key-a"), Secret("key-b")),
        (Secret("key-a"), Secret("key-a")),
        (Secret("key-a"), "key-a"),
        (SECRET, SECRET),
        (Never(), Never()),
        (NEVER, NEVER),
        (Valued(1), Valued(1)),
        (Valued(1), Valued(2)),
        (Valued("key-a"), "key-a"),
        (UNHASHABLE, UNHASHABLE),
        ("key-a", UNHASHABLE),
    ],
)
def test_a_part_the_digest_cannot_write_is_keyed_as_a_python_dict_keys_it(clock, first, second):
    def python_memo(parts):
        """(fetches, entries) of a dict keyed by (URL, identity); a key that
        cannot be hashed keeps its call out of the dict."""
        memo, fetches = {}, 0
        for part in parts:
            key = (URL, (part, None, None, None, None))
            try:
                found = key in memo
            except TypeError:
                found = False
            else:
                memo.setdefault(key, part)
            fetches += not found
        return fetches, len(memo)

    get = RecordingGet(reply(1), reply(2))
    for part in (first, second):
        c = client(get, settings(api_key=part))
        pb.get_cached_remote_credential(c.settings, client=c)
    assert (len(get.calls), len(pb._TOKEN_MEMO)) == python_memo([first, second])


def test_a_caller_whose_key_is_refused_is_never_handed_another_callers_credential(corvo, clock):
    url = corvo.reply("/latest", body={"data": {"token": "tok-a", "version": 1}})
    corvo.reply("/latest", status=401, body="key refused", to="Bearer key-b")
    a, b = (client(None, settings(api_key=Secret(key), url=url)) for key in ("key-a", "key-b"))
    first = pb.get_cached_remote_credential(a.settings, client=a)
    with pytest.raises(XiyouConfigError, match="^获取西柚最新凭据失败：status=401 response=key refused$"):
        pb.get_cached_remote_credential(b.settings, client=b)
    assert pb.get_cached_remote_credential(a.settings, client=a) is first
    assert [seen.headers["authorization"] for seen in corvo.seen] == ["Bearer key-a", "Bearer key-b"]
    assert "key-a" not in repr(list(pb._TOKEN_MEMO))


def test_a_failing_release_of_the_memo_lock_is_raised_as_with_raises_it(clock, monkeypatch):
    class Lock:
        def acquire(self):
            pass

        def release(self):
            raise KeyboardInterrupt

        __enter__ = acquire

        def __exit__(self, *exc):
            self.release()

    class FailingMemo(dict):
        def get(self, key, default=None):
            raise ValueError("memo unreadable")

    def outcome(call):
        try:
            call()
        except BaseException as error:  # noqa: BLE001 - the error is the outcome
            return type(error), type(error.__context__)

    def python_lookup(memo):
        with Lock():
            memo.get(("url", "identity"))

    c = client(RecordingGet(reply(1)))
    monkeypatch.setattr(pb, "_TOKEN_MEMO_LOCK", Lock())
    for memo in [{}, FailingMemo()]:
        monkeypatch.setattr(pb, "_TOKEN_MEMO", memo)
        expected = outcome(lambda: python_lookup(memo))
        assert outcome(lambda: pb.get_cached_remote_credential(c.settings, client=c)) == expected
        assert expected[0] is KeyboardInterrupt


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_deep_stored_record_keys_the_memo_as_the_running_json_reads_it(clock, tmp_path, monkeypatch, capsys,
                                                                         depth):
    from vendra.auth import AuthClient, AuthError
    from vendra.auth.storage.crypto import Crypto
    from vendra.auth.storage.key_locker import KeyLocker

    def store_record(session):
        text = '{"session_id": ' + nested(depth, f'"{session}"') + ', "tokens": {"corvo": {"jwt": "j"}}}'
        (folder / "credentials.bin").write_bytes(Crypto(folder / ".key").encrypt(text))
        return text

    monkeypatch.setenv(pb.ENV_DEBUG_CREDENTIAL_REQUEST, "1")
    folder = tmp_path / "user"
    get = RecordingGet(reply(1), reply(2))
    c = client(get, auth_client=AuthClient(store=KeyLocker(folder)))
    if not decodes(store_record("DEEP-SESSION-A")):
        # The record cannot be read: nobody is signed in.
        with pytest.raises(AuthError, match="^未登录，请先运行 vendra auth login$"):
            pb.get_cached_remote_credential(c.settings, client=c)
        assert get.calls == [] and pb._TOKEN_MEMO == {}
        return
    first = pb.get_cached_remote_credential(c.settings, client=c)
    assert pb.get_cached_remote_credential(c.settings, client=c) is first
    store_record("DEEP-SESSION-B")  # another user, told apart only at the bottom
    assert pb.get_cached_remote_credential(c.settings, client=c).version == 2
    assert len(get.calls) == 2 and len(pb._TOKEN_MEMO) == 2
    assert bottom(get.calls[0][1]["cookies"]["vendra_session"], depth) == "DEEP-SESSION-A"
    assert "DEEP-SESSION" not in capsys.readouterr().err


def test_the_memo_holds_no_key_or_token_in_the_clear(clock):
    secrets = ["svc-KEY-111", "sess-SSS-222", "jwt-JJJ-333", "mcp-MMM-444", "local-LLL-555"]
    get = RecordingGet(reply(1))
    callers = [
        client(get, settings(api_key=secrets[0])),
        client(get, session_id=secrets[1], jwt=secrets[2]),
        client(get, auth_client=RecordingAuth(local=({"Authorization": "Bearer " + secrets[4]}, {}))),
    ]
    for c in callers:
        pb.get_cached_remote_credential(c.settings, client=c)
    with mcp_headers({"X-MCP-API-Key": secrets[3]}):
        c = client(get)
        pb.get_cached_remote_credential(c.settings, client=c)
    assert len(pb._TOKEN_MEMO) == 4
    stored = repr(list(pb._TOKEN_MEMO))
    for secret in secrets:
        assert secret not in stored


def test_a_call_without_a_client_builds_one_from_the_settings(clock, monkeypatch):
    built = []

    class Recording(pb.XiyouPassBrokerClient):
        def __init__(self, s, **kwargs):
            built.append(kwargs)
            super().__init__(s, auth_client=RecordingAuth(), http_get=RecordingGet(reply(5)))

    monkeypatch.setattr(pb, "XiyouPassBrokerClient", Recording)
    assert pb.get_cached_remote_credential(settings()).version == 5
    assert built == [{}]


def test_the_memo_url_and_ttl_come_from_the_settings_given(clock):
    get = RecordingGet(reply(1), reply(2))
    c = client(get, settings(ttl=1000, url="http://127.0.0.1:9/client-url"))
    outer = settings(ttl=10, url="http://127.0.0.1:9/memo-url")
    pb.get_cached_remote_credential(outer, client=c)
    assert [key[0] for key in pb._TOKEN_MEMO] == ["http://127.0.0.1:9/memo-url"]
    assert get.calls[0][0] == ("http://127.0.0.1:9/client-url",)
    clock.now += 10
    assert pb.get_cached_remote_credential(outer, client=c).version == 2


@pytest.mark.parametrize("url", [None, ""])
def test_an_unconfigured_endpoint_fetches_nothing(clock, url):
    get = RecordingGet(reply(1))
    c = client(get)
    pb._TOKEN_MEMO[("x", "y")] = (0.0, "kept")
    with pytest.raises(XiyouConfigError, match="^缺少 VENDRA_XIYOU_CREDENTIAL_LATEST_URL$"):
        pb.get_cached_remote_credential(settings(url=url), client=c)
    assert get.calls == [] and pb._TOKEN_MEMO == {("x", "y"): (0.0, "kept")}


def test_two_concurrent_misses_both_fetch_without_holding_a_lock(clock):
    # Each fetch waits until both threads are inside one: a fetch run under
    # the memo lock would never let the second in.
    inside = threading.Barrier(2, timeout=5)
    results, errors = [], []

    def fetch(*args, **kwargs):
        inside.wait()
        return reply(len(results) + 1)

    c = client(fetch)

    def run():
        try:
            results.append(pb.get_cached_remote_credential(c.settings, client=c))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert errors == [] and len(results) == 2
    assert results[0] is not results[1]
    (entry,) = pb._TOKEN_MEMO.values()
    assert entry[1] in results
