"""Reading the latest-credential reply into the host's XiyouCredential."""

from __future__ import annotations

import copy
import json
import random

import pytest

from deep_values import DEPTHS, decodes, nested, wrapped
from vendra.xiyou import pass_broker as pb
from vendra.xiyou.credentials import XiyouCredential
from vendra.xiyou.domain.exceptions import XiyouConfigError

parse = pb.parse_latest_credential_response


@pytest.fixture
def authorizations(monkeypatch):
    """The raw values handed to normalize_authorization."""
    seen = []

    def record(value):
        seen.append(value)
        return value

    monkeypatch.setattr(pb, "normalize_authorization", record)
    return seen


# ---------------------------------------------------------------- refused replies


@pytest.mark.parametrize(
    "payload, message",
    [
        ([], "西柚最新凭据响应必须是 JSON 对象"),
        ("text", "西柚最新凭据响应必须是 JSON 对象"),
        (None, "西柚最新凭据响应必须是 JSON 对象"),
        ({"success": False}, "获取西柚最新凭据失败：success=false"),
        ({"success": False, "error": {"message": " 坏了 "}}, "获取西柚最新凭据失败： 坏了 "),
        ({"success": False, "error": {"message": ""}}, "获取西柚最新凭据失败：success=false"),
        ({"success": False, "error": "not a record"}, "获取西柚最新凭据失败：success=false"),
        ({"code": 500}, "获取西柚最新凭据失败：code=500"),
        ({"code": " 200 "}, "获取西柚最新凭据失败：code= 200 "),
        ({"code": True}, "获取西柚最新凭据失败：code=True"),
        ({"code": "abc", "msg": "  "}, "获取西柚最新凭据失败：code=abc"),
        ({"code": 401, "msg": " 未授权 "}, "获取西柚最新凭据失败：未授权"),
        ({"success": True, "code": 500}, "获取西柚最新凭据失败：code=500"),
    ],
)
def test_failure_replies_are_refused(payload, message):
    with pytest.raises(XiyouConfigError) as caught:
        parse(payload)
    assert str(caught.value) == message


@pytest.mark.parametrize("code", ["200", 200, 200.0, "0", 0, 0.0, False, None])
def test_accepted_codes(code):
    assert parse({"code": code, "success": "false", "token": "t"}).authorization == "t"


def test_broken_or_misshapen_cookie_content():
    with pytest.raises(XiyouConfigError, match="^西柚最新凭据里的 cookie_content 不是有效 JSON$") as caught:
        parse({"cookie_content": "{broken"})
    assert isinstance(caught.value.__cause__, ValueError)
    with pytest.raises(XiyouConfigError, match="^西柚最新凭据里的 cookie_content 结构错误$"):
        parse({"cookie_content": "[1, 2]"})


# ---------------------------------------------------------------- the record built


def test_a_full_reply_in_the_credential_record():
    payload = {
        "code": "0",
        "data": {
            "credential": {
                "authorization": "",
                "auth": "Bearer a-1",
                "token": "t-1",
                "cookie": " x=1; y=2 ",
                "headers": {"web-version": 5, "skip": None, 7: "seven"},
            },
            "updated_by": "",
            "operator": " ops ",
            "updated_at": "2024-05-01T00:00:00Z",
            "expires_at": 1714521600,
            "version": 0,
            "id": "v-9",
        },
    }
    before = copy.deepcopy(payload)
    assert parse(payload) == XiyouCredential(
        authorization="Bearer a-1",
        cookie="x=1; y=2",
        source="pass_broker",
        operator="ops",
        updated_at="2024-05-01T00:00:00Z",
        expires_at="1714521600",
        version="v-9",
        headers={"web-version": "5", "7": "seven"},
    )
    assert payload == before


@pytest.mark.parametrize(
    "credential, expected",
    [
        ({"authorization": "a", "auth": "b", "token": "c"}, ["a"]),
        ({"authorization": "", "auth": "b"}, ["b"]),
        ({"token": 0}, [0]),
        ({}, [None]),
        # cookie_content replaces the credential's own authorization, even when it has none
        ({"authorization": "own", "cookie_content": '{"VENDRA_XIYOU_COOKIE": "c"}'}, [None]),
        ({"authorization": "own", "cookie_content": ' {"VENDRA_XIYOU_AUTHORIZATION": "cc"} '}, ["cc"]),
        # blank or non-text cookie_content is ignored
        ({"authorization": "own", "cookie_content": "   "}, ["own"]),
        ({"authorization": "own", "cookie_content": {"VENDRA_XIYOU_AUTHORIZATION": "x"}}, ["own"]),
    ],
)
def test_the_authorization_handed_to_the_host(authorizations, credential, expected):
    parse({"data": {"credential": credential}})
    assert authorizations == expected


@pytest.mark.parametrize(
    "data, field, expected",
    [
        ({"version": 7, "id": 1}, "version", 7),
        ({"version": 0, "id": "abc"}, "version", "abc"),
        ({"version": ""}, "version", None),
        ({"updated_by": "  ", "operator": "op", "remark": "r"}, "operator", None),
        ({"updated_by": 0, "operator": "", "remark": " r "}, "operator", "r"),
        ({"remark": ""}, "operator", None),
        ({"cookie": " a=b "}, "cookie", "a=b"),
        ({"cookie": "   "}, "cookie", ""),
        ({"cookie": ""}, "cookie", None),
        ({"cookie": 12}, "cookie", "12"),
        ({"updated_at": "  "}, "updated_at", None),
    ],
)
def test_members_read_from_data(data, field, expected):
    assert getattr(parse({"data": data}), field) == expected


def test_data_and_credential_fall_back_when_they_are_not_records():
    assert parse({"data": [1], "token": "top", "version": 2}).version == 2
    assert parse({"data": [1], "token": "top"}).authorization == "top"
    assert parse({"data": {"credential": "x", "token": "in-data"}}).authorization == "in-data"


def test_cookie_content_headers_win_over_the_fallbacks():
    content = json.dumps(
        {"VENDRA_XIYOU_COOKIE": " c=1 ", "VENDRA_XIYOU_KRS_VER": "  ", "VENDRA_XIYOU_WEB_VERSION": " 2.0 "}
    )
    credential = {
        "cookie": "own-cookie",
        "cookie_content": content,
        "headers": {" krs-ver ": "from-fallback", "krs-ver": "second", "web-version": "old", "  ": "blank", "n": None},
    }
    result = parse({"data": {"credential": credential}})
    assert result.cookie == "c=1"
    assert result.headers == {"web-version": "2.0", "krs-ver": "from-fallback"}
    assert list(result.headers) == ["web-version", "krs-ver"]


def test_internal_readers():
    assert pb._optional_str(None) is None
    assert pb._optional_str("  ") is None
    assert pb._optional_str(" a ") == "a"
    assert pb._optional_str(12) == "12"
    data = {"credential": {"token": "t"}}
    assert pb._extract_credential_payload(data) is data["credential"]
    assert pb._parse_cookie_content('{"VENDRA_XIYOU_KRS_VER": 3}', fallback={}) == {
        "authorization": None,
        "cookie": None,
        "headers": {"krs-ver": "3"},
    }


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize(
    "content, read",
    [
        (lambda depth: nested(depth, ""), "西柚最新凭据里的 cookie_content 结构错误"),
        (lambda depth: '{"VENDRA_XIYOU_KRS_VER": ' + nested(depth, '" 7 "') + "}",
         lambda depth, credential: credential.headers == {"krs-ver": nested(depth, "' 7 '")}),
    ],
)
def test_deep_cookie_content_is_read_as_the_running_json_decodes_it(depth, content, read):
    text = content(depth)
    if not decodes(text):
        with pytest.raises(XiyouConfigError, match="^西柚最新凭据里的 cookie_content 不是有效 JSON$") as caught:
            parse({"cookie_content": text})
        assert isinstance(caught.value.__cause__, RecursionError)
    elif isinstance(read, str):
        with pytest.raises(XiyouConfigError, match=f"^{read}$"):
            parse({"cookie_content": text})
    else:
        assert read(depth, parse({"cookie_content": text}))


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize(
    "reply, read",
    [
        (lambda deep: {"code": deep}, "获取西柚最新凭据失败：code={text}"),
        (lambda deep: {"success": False, "error": {"message": deep}}, "获取西柚最新凭据失败：{text}"),
        (lambda deep: {"updated_by": deep, "updated_at": deep}, lambda c, text: c.operator == c.updated_at == text),
        (lambda deep: {"cookie": deep, "headers": {"x": deep}}, lambda c, text: c.cookie == c.headers["x"] == text),
    ],
)
def test_deep_reply_values_take_their_text_form_at_any_depth(depth, reply, read):
    # As decoded from a reply nested this deep (where the interpreter's
    # json reaches that far): str() of a list, written without recursion.
    text = nested(depth, "'v'")
    payload = reply(wrapped("v", depth))
    if isinstance(read, str):
        with pytest.raises(XiyouConfigError) as caught:
            parse(payload)
        assert str(caught.value) == read.format(text=text)
    else:
        assert read(parse(payload), text)


def test_cyclic_replies_end_in_an_orderly_way():
    cyclic = {"token": "t"}
    cyclic["data"] = {"credential": cyclic, "loop": cyclic}
    assert parse(cyclic).authorization == "t"


def _random_value(rng, depth=0):
    kinds = ["none", "bool", "int", "float", "text", "list", "dict"] if depth < 4 else ["text", "int", "none"]
    kind = rng.choice(kinds)
    if kind == "none":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([0, 200, -1, 10**30, 7])
    if kind == "float":
        return rng.choice([0.0, 200.0, float("nan"), float("inf"), 1.5])
    if kind == "text":
        return rng.choice(["", " ", "0", "200", "{}", "[]", '{"VENDRA_XIYOU_COOKIE": 1}', "\ud800", "中文", "{"])
    if kind == "list":
        return [_random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    keys = ["success", "code", "msg", "error", "data", "credential", "cookie_content", "headers",
            "authorization", "auth", "token", "cookie", "version", "id", "updated_by", "remark", "message"]
    return {rng.choice(keys): _random_value(rng, depth + 1) for _ in range(rng.randrange(6))}


def test_fuzzed_replies_give_a_credential_or_a_config_error():
    rng = random.Random(20240501)
    for _ in range(4000):
        payload = _random_value(rng)
        try:
            assert isinstance(parse(payload), XiyouCredential)
        except XiyouConfigError:
            pass
