"""The Seller Sprite login account: sources, messages and memos."""

import dataclasses
import time

import pytest

from vendra.mcp.context import reset_mcp_request_headers, set_mcp_request_headers
from vendra.seller_sprite import accounts
from vendra.seller_sprite.config import SellerSpriteSettings
from vendra.seller_sprite.domain.exceptions import SellerSpriteConfigError
from vendra.shared.integration_accounts import (
    IntegrationAccount,
    IntegrationAccountBundle,
    IntegrationAccountError,
)

Account = accounts.SellerSpriteAccount
Provider = accounts.SellerSpriteAccountProvider
AUTH_HINT = "。请检查 CORVO 授权：MCP 模式需携带有效 X-MCP-API-Key，CLI 模式执行 vendra auth login。"


class FakeAuth:
    session = None

    def get_session(self, system):
        assert system == "corvo"
        return FakeAuth.session


class ScriptedClient:
    """Integration-account client answering from a script of results and errors."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = 0

    def get_accounts(self, system):
        assert system == "seller_sprite"
        self.calls += 1
        result = self.results.pop(0) if len(self.results) > 1 else self.results[0]
        if isinstance(result, BaseException):
            raise result
        return result


class Clock:
    def __init__(self, now=1_000_000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture(autouse=True)
def isolated(monkeypatch):
    """A fresh process-wide memo, no local session, no MCP request, a fixed clock."""
    monkeypatch.setattr(accounts, "_REMOTE_BUNDLE_CACHE", {})
    monkeypatch.setattr(accounts, "AuthClient", FakeAuth)
    monkeypatch.setattr(FakeAuth, "session", None)
    clock = Clock()
    monkeypatch.setattr(time, "time", clock)
    return clock


@pytest.fixture
def mcp_key():
    tokens = []

    def use(key):
        tokens.append(set_mcp_request_headers({"X-MCP-API-Key": key} if key else None))

    yield use
    for token in reversed(tokens):
        reset_mcp_request_headers(token)


def remote(*accts, default=""):
    return IntegrationAccountBundle(
        system="seller_sprite",
        accounts=[IntegrationAccount(name=n, username=u, password=p) for n, u, p in accts],
        default_account=default,
    )


def settings(**kw):
    base = dict(account_name="main", accounts=[], username="", password="", account_cache_ttl_seconds=60)
    base.update(kw)
    return SellerSpriteSettings(**base)


def pool(*accts):
    return [{"name": n, "username": u, "password": p} for n, u, p in accts]


# ---------------------------------------------------------------- the account record


def test_account_record_hides_its_password():
    a = Account(name="main", username="seller@example.com", password="hunter2-secret")
    assert "hunter2-secret" not in repr(a) and "hunter2-secret" not in str(a)
    assert repr(a) == "SellerSpriteAccount(name='main', username='seller@example.com')"
    assert a.to_public_dict() == {"name": "main", "username": "seller@example.com", "has_password": True}
    assert list(a.to_public_dict()) == ["name", "username", "has_password"]
    assert Account(name="n", username="u", password="").to_public_dict()["has_password"] is False
    assert [f.name for f in dataclasses.fields(Account)] == ["name", "username", "password"]
    assert Account.__doc__ == "服务端本地卖家精灵账号。"
    assert Account.__module__ == "vendra.seller_sprite.accounts"


def test_account_record_is_an_immutable_map_key():
    a = Account(name="n", username="u", password="p")
    assert a == Account(name="n", username="u", password="p") != Account(name="n", username="u", password="q")
    assert {a: 1}[Account(name="n", username="u", password="p")] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.password = "x"


# ---------------------------------------------------------------- construction


def test_defaults_are_built_when_missing_and_nothing_is_fetched(monkeypatch):
    made = []
    monkeypatch.setattr(accounts, "load_settings", lambda: made.append("settings") or settings())

    class DefaultClient(ScriptedClient):
        def __init__(self):
            made.append("client")
            super().__init__(None)

    monkeypatch.setattr(accounts, "IntegrationAccountClient", DefaultClient)
    p = Provider()
    assert made == ["settings", "client"]
    assert list(vars(p)) == ["settings", "integration_client", "_remote_bundle", "_remote_error"]
    assert p.integration_client.calls == 0 and p._remote_bundle is None and p._remote_error is None
    assert Provider.__doc__ == "读取卖家精灵账号。"


def test_argument_errors_never_show_values():
    class Loud:
        def __repr__(self):
            return "Loud(password='TOPSECRET')"

    for call in (lambda: Provider(Loud(), Loud(), Loud()), lambda: Provider(Loud(), nope=Loud()),
                 lambda: Provider(Loud(), settings=Loud())):
        with pytest.raises(TypeError) as info:
            call()
        assert "TOPSECRET" not in str(info.value)


# ---------------------------------------------------------------- sources in order


@pytest.mark.parametrize(
    "bundle, kw, expected",
    [
        (remote(("main", "r1", "p1"), ("alt", "r2", "p2"), default="alt"), {}, ("alt", "r2", "p2")),
        (remote(("other", "r0", "p0"), ("main", "r1", "p1")), {}, ("main", "r1", "p1")),
        (remote(("main", "first", "p"), ("main", "second", "p")), {}, ("main", "first", "p")),
        (remote(), {"accounts": pool(("x", "px", "1"), ("main", "pm", "2"), ("main", "pm2", "3"))},
         ("main", "pm", "2")),
        (None, {"accounts": pool(("main", "pm", "2"))}, ("main", "pm", "2")),
        (None, {"username": "env", "password": "pw"}, ("main", "env", "pw")),
        (remote(), {"username": "env", "password": "pw"}, ("main", "env", "pw")),
    ],
)
def test_get_default_takes_the_first_source_that_has_the_account(bundle, kw, expected):
    p = Provider(settings(**kw), ScriptedClient(bundle))
    assert p.get_default() == Account(name=expected[0], username=expected[1], password=expected[2])


def test_remote_accounts_without_the_default_raise_even_when_the_pool_has_it():
    p = Provider(settings(accounts=pool(("main", "pm", "2"))), ScriptedClient(remote(("a", "u", "p"))))
    with pytest.raises(SellerSpriteConfigError) as info:
        p.get_default()
    assert str(info.value) == "集成账号中不存在默认账号：main"
    p = Provider(settings(), ScriptedClient(remote(("a", "u", "p"), default="vip")))
    with pytest.raises(SellerSpriteConfigError, match="^集成账号中不存在默认账号：vip$"):
        p.get_default()


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"accounts": pool(("x", "u", "p"))}, "账号池中不存在默认账号：main"),
        ({}, "缺少 VENDRA_SELLER_SPRITE_USERNAME"),
        ({"username": None}, "缺少 VENDRA_SELLER_SPRITE_USERNAME"),
        ({"username": "env"}, "缺少 VENDRA_SELLER_SPRITE_PASSWORD"),
        ({"username": "env", "password": None}, "缺少 VENDRA_SELLER_SPRITE_PASSWORD"),
    ],
)
def test_local_messages(kw, message):
    p = Provider(settings(**kw), ScriptedClient(None))
    with pytest.raises(SellerSpriteConfigError) as info:
        p.get_default()
    assert str(info.value) == message


def test_failed_fetch_falls_back_to_the_pool_then_reports_the_authorisation():
    err = IntegrationAccountError("未授权（HTTP 401）")
    in_pool = Provider(settings(accounts=pool(("main", "pm", "secret-pw"))), ScriptedClient(err))
    assert in_pool.get_default().username == "pm"
    assert in_pool._remote_error is err and in_pool._remote_bundle is None

    not_in_pool = Provider(settings(accounts=pool(("x", "px", "secret-pw"))), ScriptedClient(err))
    with pytest.raises(SellerSpriteConfigError, match="^账号池中不存在默认账号：main$"):
        not_in_pool.get_default()

    env_set = Provider(settings(username="env", password="secret-pw"), ScriptedClient(err))
    with pytest.raises(SellerSpriteConfigError) as info:
        env_set.get_default()
    assert str(info.value) == "获取卖家精灵集成账号失败：未授权（HTTP 401）" + AUTH_HINT
    assert "secret-pw" not in str(info.value)
    assert env_set.list_public() == [{"name": "main", "username": "env", "has_password": True}]


def test_other_fetch_errors_propagate_and_change_nothing():
    err = OSError("disk")
    p = Provider(settings(username="env", password="pw"), ScriptedClient(err))
    with pytest.raises(OSError) as info:
        p.get_default()
    assert info.value is err and p._remote_bundle is None and p._remote_error is None
    with pytest.raises(OSError):
        p.list_public()


# ---------------------------------------------------------------- listings


@pytest.mark.parametrize(
    "bundle, kw, expected",
    [
        (remote(("a", "ua", "pa"), ("b", "ub", "")), {"accounts": pool(("c", "uc", "pc"))},
         [{"name": "a", "username": "ua", "has_password": True},
          {"name": "b", "username": "ub", "has_password": False}]),
        (None, {"accounts": pool(("c", "uc", "pc"), ("d", "ud", ""))},
         [{"name": "c", "username": "uc", "has_password": True},
          {"name": "d", "username": "ud", "has_password": False}]),
        (remote(), {"username": "env", "password": ""},
         [{"name": "main", "username": "env", "has_password": False}]),
        (IntegrationAccountError("x"), {}, []),
        (None, {"username": None, "password": "pw"}, []),
    ],
)
def test_list_public(bundle, kw, expected):
    listing = Provider(settings(**kw), ScriptedClient(bundle)).list_public()
    assert listing == expected
    assert all(list(entry) == ["name", "username", "has_password"] for entry in listing)


def test_pool_errors():
    p = Provider(settings(accounts=[{"name": "main", "username": "u"}]), ScriptedClient(None))
    with pytest.raises(KeyError):
        p.get_default()
    with pytest.raises(KeyError):
        p.list_public()
    with pytest.raises(TypeError):
        p._get_from_pool(None)
    with pytest.raises(TypeError):
        Provider(settings(account_name=None, accounts=pool(("a", "u", "p"))), ScriptedClient(None)).get_default()


# ---------------------------------------------------------------- memos


def test_object_memo_is_kept_past_the_ttl_until_refresh(isolated):
    client = ScriptedClient(remote(("main", "u1", "p")), remote(("main", "u2", "p")))
    p = Provider(settings(account_cache_ttl_seconds=10), client)
    assert p.get_default().username == "u1"
    isolated.now += 1000
    assert p.get_default().username == "u1" and p.list_public()[0]["username"] == "u1"
    assert client.calls == 1
    assert p.get_default(refresh=True).username == "u2" and client.calls == 2


def test_same_identity_shares_within_the_ttl_and_the_boundary_refetches(isolated, mcp_key):
    mcp_key("key-A")
    client = ScriptedClient(remote(("main", "u", "p")))
    Provider(settings(account_cache_ttl_seconds=30), client).get_default()
    isolated.now += 29.999
    Provider(settings(account_cache_ttl_seconds=30), client).get_default()
    assert client.calls == 1
    isolated.now += 0.001  # exactly the time-to-live old: not reused
    Provider(settings(account_cache_ttl_seconds=30), client).get_default()
    assert client.calls == 2


@pytest.mark.parametrize("ttl", [0, -5])
def test_ttl_of_zero_or_less_never_shares(ttl, mcp_key):
    mcp_key("key-A")
    client = ScriptedClient(remote(("main", "u", "p")))
    for _ in range(3):
        Provider(settings(account_cache_ttl_seconds=ttl), client).get_default()
    assert client.calls == 3


def test_clock_set_back_does_not_extend_an_entry(isolated, mcp_key):
    mcp_key("key-A")
    client = ScriptedClient(remote(("main", "u", "p")))
    Provider(settings(), client).get_default()
    isolated.now -= 3600
    Provider(settings(), client).get_default()
    assert client.calls == 2


def test_two_identities_never_share(mcp_key):
    mcp_key("key-A")
    a = Provider(settings(), ScriptedClient(remote(("main", "alice", "pa"))))
    assert a.get_default().username == "alice"
    mcp_key("key-B")
    b = Provider(settings(username="env", password="pw"), ScriptedClient(None))
    assert b.get_default().username == "env"
    cache = accounts._REMOTE_BUNDLE_CACHE
    assert len(cache) == 2
    assert "key-A" not in repr(cache) and "key-B" not in repr(cache)
    mcp_key("key-A")
    assert Provider(settings(), ScriptedClient(None)).get_default().username == "alice"


def test_local_session_is_the_identity_outside_an_mcp_request(monkeypatch):
    monkeypatch.setattr(FakeAuth, "session", "session-1")
    client = ScriptedClient(remote(("main", "u1", "p")))
    Provider(settings(), client).get_default()
    Provider(settings(), client).get_default()
    assert client.calls == 1
    monkeypatch.setattr(FakeAuth, "session", "session-2")
    Provider(settings(), client).get_default()
    assert client.calls == 2
    assert "session-1" not in repr(accounts._REMOTE_BUNDLE_CACHE)


def test_unknown_identity_shares_nothing(monkeypatch):
    client = ScriptedClient(remote(("main", "u", "p")))
    Provider(settings(), client).get_default()
    Provider(settings(), client).get_default()

    class BrokenAuth:
        def get_session(self, system):
            raise RuntimeError("keychain locked")

    monkeypatch.setattr(accounts, "AuthClient", BrokenAuth)
    Provider(settings(), client).get_default()
    assert client.calls == 3 and accounts._REMOTE_BUNDLE_CACHE == {}


def test_null_bundle_is_memoised(mcp_key):
    mcp_key("key-A")
    client = ScriptedClient(None)
    first = Provider(settings(accounts=pool(("main", "pm", "p"))), client)
    assert first.get_default().username == "pm"
    second = Provider(settings(accounts=pool(("main", "pm", "p"))), client)
    assert second._load_remote_bundle() is None and client.calls == 1
    assert first._load_remote_bundle() is None and client.calls == 1


def test_failed_refresh_keeps_the_memo_entry(isolated, mcp_key):
    mcp_key("key-A")
    bundle = remote(("main", "u1", "p"))
    err = IntegrationAccountError("timeout")
    client = ScriptedClient(bundle, err)
    p = Provider(settings(username="env", password="pw"), client)
    assert p.get_default().username == "u1"
    with pytest.raises(SellerSpriteConfigError, match="^获取卖家精灵集成账号失败：timeout"):
        p.get_default(refresh=True)
    assert p._remote_error is err and p._remote_bundle is None
    isolated.now += 10
    assert p.get_default().username == "u1"  # the memo entry, still fresh
    assert p._remote_error is None and p._remote_bundle is bundle and client.calls == 2


def test_refresh_replaces_the_memo_entry(mcp_key):
    mcp_key("key-A")
    client = ScriptedClient(remote(("main", "u1", "p")), remote(("main", "u2", "p")))
    Provider(settings(), client).get_default()
    assert Provider(settings(), client).get_default(refresh=True).username == "u2"
    assert Provider(settings(), client).get_default().username == "u2" and client.calls == 2
    ((when, cached),) = accounts._REMOTE_BUNDLE_CACHE.values()
    assert isinstance(when, float) and cached.accounts[0].username == "u2"


def test_overridden_inner_operations_are_honoured():
    class Fixed(Provider):
        def _get_remote_default(self, *, refresh=False):
            return Account(name="x", username="override", password="p")

    assert Fixed(settings(), ScriptedClient(None)).get_default().username == "override"
