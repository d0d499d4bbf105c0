"""The credential-request debug trace: one masked JSON line per stage on standard error."""

from __future__ import annotations

import io
import json
import random

import pytest

from backend_fakes import FakeResponse, RecordingAuth, RecordingGet, mcp_headers
from deep_values import DEPTHS, decodes, nested
from vendra.xiyou import pass_broker as pb
from vendra.xiyou.config import XiyouSettings
from vendra.xiyou.domain.exceptions import XiyouConfigError

ENV = "VENDRA_XIYOU_DEBUG_CREDENTIAL_REQUEST"
PREFIX = "[xiyou-debug] "


@pytest.fixture
def debug_on(monkeypatch):
    monkeypatch.setenv(ENV, "1")


def lines(err):
    out = []
    for line in err.splitlines():
        assert line.startswith(PREFIX), line
        out.append(json.loads(line[len(PREFIX):]))
    return out


def by_stage(err):
    return {entry["stage"]: entry["payload"] for entry in lines(err)}


def settings(url, api_key=None, ttl=60):
    return XiyouSettings(credential_latest_url=url, credential_api_key=api_key, token_memo_ttl_seconds=ttl)


@pytest.mark.parametrize("value, on", [
    ("1", True), ("TRUE", True), ("  yes ", True), ("On", True), ("\ton\n", True),
    ("0", False), ("", False), ("enabled", False), ("y", False), (None, False),
])
def test_the_switch(monkeypatch, capsys, value, on):
    if value is None:
        monkeypatch.delenv(ENV, raising=False)
    else:
        monkeypatch.setenv(ENV, value)
    assert pb.ENV_DEBUG_CREDENTIAL_REQUEST == ENV
    assert pb._debug_enabled() is on
    pb._emit_debug("cache_hit", {"url": "u"})
    assert (capsys.readouterr().err != "") is on


def test_the_switch_is_read_at_every_stage(monkeypatch, capsys):
    pb._emit_debug("cache_hit", {"n": 1})
    monkeypatch.setenv(ENV, "on")
    pb._emit_debug("cache_hit", {"n": 2})
    monkeypatch.setenv(ENV, "off")
    pb._emit_debug("cache_hit", {"n": 3})
    assert [entry["payload"]["n"] for entry in lines(capsys.readouterr().err)] == [2]


def test_line_format(debug_on, capsys):
    pb._emit_debug("cache_hit", {"url": "http://h/最新", "ttl_seconds": 300, "cached_at": 12.5})
    err = capsys.readouterr().err
    assert err == (
        '[xiyou-debug] {"module": "xiyou.pass_broker", "stage": "cache_hit", '
        '"payload": {"url": "http://h/最新", "ttl_seconds": 300, "cached_at": 12.5}}\n'
    )


SECRETS = {
    "api_key": "APIKEY-0001-secret",
    "session": "SESSION-0002-secret",
    "jwt": "JWT-0003-secret",
    "mcp": "MCPKEY-0004-secret",
    "local_jwt": "LOCALJWT-0005-secret",
    "local_cookie": "LOCALCOOKIE-0006-secret",
    "reply_auth": "REPLYAUTH-0007-secret",
    "reply_cookie": "REPLYCOOKIE-0008-secret",
    "content_auth": "CONTENTAUTH-0009-secret",
    "content_cookie": "CONTENTCOOKIE-0010-secret",
    "nested_token": "NESTEDTOKEN-0011-secret",
    "upper_cookie": "UPPERCOOKIE-0012-secret",
    "site_header": "SITEHEADER-0013-secret",
}

SECRET_REPLY = {
    "code": 200,
    "msg": "成功",
    "data": {
        "credential": {
            "authorization": "Bearer " + SECRETS["reply_auth"],
            "cookie": SECRETS["reply_cookie"],
            "cookie_content": json.dumps(
                {"VENDRA_XIYOU_AUTHORIZATION": SECRETS["content_auth"],
                 "VENDRA_XIYOU_COOKIE": SECRETS["content_cookie"], "VENDRA_XIYOU_KRS_VER": "krs-77"}
            ),
            "headers": {"web-version": "web-88", "x-site-secret": SECRETS["site_header"],
                        "Accept": "application/json"},
        },
        "history": [{"Token": SECRETS["nested_token"], "note": "kept-note"}],
        "COOKIE": {"deep": SECRETS["upper_cookie"]},
        "version": 42,
    },
}


@pytest.mark.parametrize(
    "api_key, session_id, jwt, mcp, mode",
    [
        (SECRETS["api_key"], None, None, {"X-MCP-API-Key": SECRETS["mcp"]}, "mcp_api_key"),
        (None, SECRETS["session"], SECRETS["jwt"], {}, "session_cookie"),
        (None, SECRETS["session"], None, {}, "session_cookie"),
        (None, None, None, {"X-MCP-API-Key": SECRETS["mcp"]}, "mcp_api_key"),
        (None, None, None, {}, "bearer_token"),
    ],
)
def test_no_secret_reaches_standard_error(corvo, debug_on, capsys, api_key, session_id, jwt, mcp, mode):
    url = corvo.reply("/latest", body=SECRET_REPLY)
    auth = RecordingAuth(
        token=SECRETS["jwt"],
        local=({"Authorization": "Bearer " + SECRETS["local_jwt"]}, {"vendra_session": SECRETS["local_cookie"]}),
    )
    client = pb.XiyouPassBrokerClient(settings(url, api_key), auth_client=auth, jwt=jwt, session_id=session_id)
    with mcp_headers(mcp):
        credential = pb.get_cached_remote_credential(client.settings, client=client)
        pb.get_cached_remote_credential(client.settings, client=client)
    err = capsys.readouterr().err

    for name, secret in SECRETS.items():
        assert secret not in err, name
    stages = by_stage(err)
    assert list(stages) == ["request", "response_meta", "response_json", "cache_hit"]
    request = stages["request"]
    assert list(request) == ["url", "method", "headers", "cookies", "timeout", "auth_mode"]
    assert (request["url"], request["method"], request["timeout"], request["auth_mode"]) == (url, "GET", 10.0, mode)
    assert request["headers"]["accept"] == "application/json"
    assert '"timeout": 10.0' in err
    assert "成功" in err and "krs-77" not in err  # inside the masked cookie_content
    assert stages["response_json"]["data"]["history"][0]["note"] == "kept-note"
    assert stages["response_json"]["data"]["version"] == 42
    assert stages["response_json"]["data"]["credential"]["headers"] == {
        "web-version": "[masked] len=6", "x-site-secret": "[masked] len=22", "Accept": "application/json"}
    assert stages["response_meta"]["status_code"] == 200
    assert json.loads(stages["response_meta"]["text_preview"]) == stages["response_json"]
    assert set(stages["cache_hit"]) == {"url", "ttl_seconds", "cached_at"}
    # what was sent and returned is not masked
    (seen,) = corvo.seen
    assert "[masked]" not in repr(seen.headers)
    assert credential.authorization == SECRETS["content_auth"]


def test_masked_forms(debug_on, capsys):
    pb._emit_debug(
        "request",
        {
            "url": "u",
            "method": "GET",
            "headers": {"authorization": "Bearer abcdef", "Accept": "text/x", "X-MCP-API-Key": "k" * 12,
                        "X-Null": None, "X-Empty": "", "X-Num": 12345, "Bare": "Bearer "},
            "cookies": {"tavorUserToken": "s" * 30, "empty": ""},
            "timeout": 10.0,
            "auth_mode": "mcp_api_key",
        },
    )
    request = by_stage(capsys.readouterr().err)["request"]
    assert request["headers"] == {
        "authorization": "Bearer [masked] len=6",
        "Accept": "text/x",
        "X-MCP-API-Key": "[masked] len=12",
        "X-Null": None,
        "X-Empty": "",
        "X-Num": "[masked] len=5",
        "Bare": "Bearer ",
    }
    assert request["cookies"] == {"tavorUserToken": "[masked] len=30", "empty": ""}


def test_payloads_are_masked_on_a_copy(debug_on, capsys):
    headers = {"authorization": "Bearer abc"}
    reply = {"token": "t", "list": [{"cookie": "c"}]}
    pb._emit_debug("request", {"headers": headers, "cookies": {}})
    pb._emit_debug("response_json", reply)
    assert headers == {"authorization": "Bearer abc"}
    assert reply == {"token": "t", "list": [{"cookie": "c"}]}
    assert by_stage(capsys.readouterr().err)["response_json"] == {
        "token": "[masked] len=1", "list": [{"cookie": "[masked] len=1"}]
    }


def test_reply_member_values_are_masked_whole(debug_on, capsys):
    pb._emit_debug("response_json", {"Auth": {"a": [1, 2]}, "ok": {"TOKEN": False}})
    assert by_stage(capsys.readouterr().err)["response_json"] == {
        "Auth": "[masked] len=13", "ok": {"TOKEN": "[masked] len=5"}
    }


class OwnItems(dict):
    """A mapping whose own items() hands back what the test sets."""

    def __init__(self, items):
        super().__init__()
        self.given = items

    def items(self):
        return self.given


def test_a_mapping_s_own_items_are_unpacked_as_a_python_loop_unpacks_them(debug_on, capsys):
    pb._emit_debug("response_json", {"outer": OwnItems([["token", "s"], ("n", 2)])})
    pb._emit_debug("response_json", {"headers": OwnItems(["ab"])})
    shown = [entry["payload"] for entry in lines(capsys.readouterr().err)]
    assert shown == [{"outer": {"token": "[masked] len=1", "n": 2}}, {"headers": {"a": "[masked] len=1"}}]
    for items in [[5], [("a", 1, 2)], [("a",)]]:
        with pytest.raises((TypeError, ValueError)) as python:
            for _name, _value in items:
                pass
        with pytest.raises(type(python.value)) as caught:
            pb._emit_debug("response_json", [OwnItems(items)])
        assert str(caught.value) == str(python.value)


@pytest.mark.parametrize("stage", ["response_json", "response_meta"])
def test_reply_header_records_are_masked_but_accept_at_any_depth(debug_on, capsys, stage):
    reply = {"HEADERS": {"X-Site": "abc", "ACCEPT": "text/x", "none": None, "nested": {"k": "v"}},
             "list": [{"Headers": {"n": 12}}], "other": {"x-site": "shown"}}
    if stage == "response_meta":
        pb._emit_debug(stage, {"status_code": 200, "text_preview": json.dumps(reply)})
        shown = json.loads(by_stage(capsys.readouterr().err)[stage]["text_preview"])
    else:
        pb._emit_debug(stage, reply)
        shown = by_stage(capsys.readouterr().err)[stage]
    assert shown == {
        "HEADERS": {"X-Site": "[masked] len=3", "ACCEPT": "text/x", "none": None, "nested": "[masked] len=10"},
        "list": [{"Headers": {"n": "[masked] len=2"}}], "other": {"x-site": "shown"}}


@pytest.mark.parametrize(
    "text, preview",
    [
        ("<html>" + "x" * 2000, ("<html>" + "x" * 2000)[:1000]),
        ("", ""),
        ('{"msg": "服务维护", "token": "abc"}', '{"msg": "服务维护", "token": "[masked] len=3"}'),
    ],
)
def test_text_preview(debug_on, capsys, text, preview):
    pb._emit_debug("response_meta", {"status_code": 502, "text_preview": text})
    meta = by_stage(capsys.readouterr().err)["response_meta"]
    assert meta == {"status_code": 502, "text_preview": preview}


def test_a_long_json_reply_shows_the_first_1000_characters_of_its_masked_text(debug_on, capsys):
    reply = {"token": "T" * 5000, "items": list(range(600))}
    pb._emit_debug("response_meta", {"status_code": 200, "text_preview": json.dumps(reply)})
    preview = by_stage(capsys.readouterr().err)["response_meta"]["text_preview"]
    assert len(preview) == 1000
    assert preview.startswith('{"token": "[masked] len=5000", "items": [0, 1, 2')
    assert "TTT" not in preview


def _line(stage, payload_text):
    return f'{PREFIX}{{"module": "xiyou.pass_broker", "stage": "{stage}", "payload": {payload_text}}}'


def _deep_list(depth):
    reply = nested(depth, '{"token": "DEEP-SECRET"}')
    return reply, nested(depth, '{"token": "[masked] len=11"}')


def _deep_member(depth):
    reply, masked = _deep_list(depth)
    return '{"token": "t", "deep": ' + reply + "}", '{"token": "[masked] len=1", "deep": ' + masked + "}"


def _deep_cookie(depth):
    cookie = nested(depth, '"DEEP-SECRET"')
    masked = f'{{"token": "[masked] len=1", "cookie": "[masked] len={len(cookie)}"}}'
    return '{"token": "t", "cookie": ' + cookie + "}", masked


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize(
    "shape, outcome",
    [
        (_deep_list, "西柚最新凭据响应必须是 JSON 对象"),
        (_deep_member, lambda depth, credential: credential.authorization == "t"),
        # the cookie's text form, written as str() would write it
        (_deep_cookie, lambda depth, credential: credential.cookie == nested(depth, "'DEEP-SECRET'")),
    ],
)
def test_a_deep_reply_is_read_as_the_running_json_decodes_it_and_traced_masked(corvo, debug_on, capsys,
                                                                              depth, shape, outcome):
    text, masked = shape(depth)
    url = corvo.reply("/latest", body=text)
    client = pb.XiyouPassBrokerClient(settings(url), auth_client=RecordingAuth(), jwt="j")
    decoded = decodes(text)
    if not decoded:
        with pytest.raises(XiyouConfigError, match="^获取西柚最新凭据失败：响应不是 JSON$"):
            client.get_latest()
    elif isinstance(outcome, str):
        with pytest.raises(XiyouConfigError, match=f"^{outcome}$"):
            client.get_latest()
    else:
        assert outcome(depth, client.get_latest())

    err = capsys.readouterr().err
    assert "DEEP-SECRET" not in err
    shown = err.splitlines()
    # A reply too deep to decode may still be JSON: masked whole.
    preview = masked[:1000] if decoded else f"[masked] len={len(text)}"
    meta = {"status_code": 200, "text_preview": preview}
    assert _line("response_meta", json.dumps(meta, ensure_ascii=False)) in shown
    assert (_line("response_json", masked) in shown) is decoded
    assert any('"stage": "response_json"' in line for line in shown) is decoded


def test_a_cyclic_reply_is_an_orderly_error_with_the_trace_on_and_read_with_it_off(monkeypatch, capsys):
    cyclic = {"token": "t"}
    cyclic["self"] = [cyclic]
    get = RecordingGet(FakeResponse(cyclic, status=200, text="{}"))
    client = pb.XiyouPassBrokerClient(settings("http://127.0.0.1:9/x"), auth_client=RecordingAuth(), jwt="j",
                                      http_get=get)
    assert client.get_latest().authorization == "t"
    monkeypatch.setenv(ENV, "1")
    with pytest.raises(ValueError, match="Circular reference"):
        client.get_latest()
    assert "response_json" not in capsys.readouterr().err


def test_an_unwritable_standard_error_ends_the_operation(debug_on, monkeypatch, clock):
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr("sys.stderr", closed)
    get = RecordingGet(FakeResponse({"token": "t"}))
    client = pb.XiyouPassBrokerClient(settings("http://127.0.0.1:9/x"), auth_client=RecordingAuth(), jwt="j",
                                      http_get=get)
    with pytest.raises(ValueError, match="closed file"):
        pb.get_cached_remote_credential(client.settings, client=client)
    assert get.calls == [] and pb._TOKEN_MEMO == {}


def test_each_line_is_one_write_then_a_flush(debug_on, monkeypatch):
    class Recorder:
        def __init__(self):
            self.events = []

        def write(self, text):
            self.events.append(("write", text))

        def flush(self):
            self.events.append(("flush",))

    recorder = Recorder()
    monkeypatch.setattr("sys.stderr", recorder)
    pb._emit_debug("cache_hit", {"url": "u"})
    pb._emit_debug("cache_hit", {"url": "v"})
    assert [e[0] for e in recorder.events] == ["write", "flush", "write", "flush"]
    assert all(e[1].endswith("}\n") and e[1].count("\n") == 1 for e in recorder.events if e[0] == "write")


def test_fuzzed_payloads_never_leak_a_credential_value(debug_on, capsys):
    rng = random.Random(7)
    names = ["token", "Cookie", "AUTH", "authorization", "x-mcp-api-key", "TavorUserToken", "cookie_content",
             "data", "list", "note", "headers", "cookies", 3]

    def value(depth):
        roll = rng.random()
        if depth > 3 or roll < 0.3:
            return rng.choice([None, True, 0, 1.5, "plain", "", "Bearer x", "中文"])
        if roll < 0.6:
            return [value(depth + 1) for _ in range(rng.randrange(3))]
        out = {}
        for _ in range(rng.randrange(4)):
            name = rng.choice(names)
            out[name] = ("LEAK-" + str(rng.random())) if isinstance(name, str) and name.lower() in {
                "token", "cookie", "auth", "authorization", "x-mcp-api-key", "tavorusertoken", "cookie_content"
            } else value(depth + 1)
        return out

    for _ in range(600):
        payload = value(0)
        stage = rng.choice(["response_json", "response_meta", "request", "other"])
        if stage == "response_meta":
            payload = {"status_code": 200, "text_preview": json.dumps(payload)}
        elif stage == "request":
            payload = {"headers": value(1) if rng.random() < 0.2 else {"h": "LEAK-h"},
                       "cookies": {"c": "LEAK-c"}}
        pb._emit_debug(stage, payload)
    err = capsys.readouterr().err
    assert "LEAK-" not in err
    assert len(lines(err)) == 600
