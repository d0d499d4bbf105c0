"""The Xiyou credential client: credential choice, the request on the wire, reply handling."""

from __future__ import annotations

import httpx
import pytest

from backend_fakes import FakeResponse, RecordingAuth, RecordingGet, mcp_headers
from vendra.auth import AuthClient
from vendra.xiyou import pass_broker as pb
from vendra.xiyou.config import XiyouSettings
from vendra.xiyou.credentials import XiyouCredential
from vendra.xiyou.domain.exceptions import XiyouConfigError

GOOD_REPLY = {
    "code": 200,
    "data": {
        "credential": {"authorization": "xy-auth", "cookie": " xy=1 ", "headers": {"krs-ver": "9"}},
        "updated_by": "ops",
        "version": 3,
    },
}


def settings(url="http://127.0.0.1:9/latest", api_key=None, ttl=300):
    return XiyouSettings(credential_latest_url=url, credential_api_key=api_key, token_memo_ttl_seconds=ttl)


# ---------------------------------------------------------------- on the wire

# (api key, session id, jwt, MCP headers) -> expected wire headers (lower-case
# names; None = must be absent) and the auth calls made.
CREDENTIAL_ROWS = [
    pytest.param(
        "svc-key", None, None, {"X-MCP-API-Key": "mcp-key"},
        {"authorization": "Bearer svc-key", "x-mcp-api-key": "mcp-key", "cookie": None},
        [],
        id="api-key-with-mcp-key",
    ),
    pytest.param(
        None, "sess-1", "jwt-1", {},
        {"authorization": "Bearer jwt-1", "cookie": "tavorUserToken=sess-1", "x-mcp-api-key": None},
        [],
        id="session-with-jwt-never-asks-for-a-token",
    ),
    pytest.param(
        None, "sess-1", None, {},
        {"authorization": "Bearer session-bearer", "cookie": "tavorUserToken=sess-1"},
        [("get_token_by_session", "sess-1", "corvo")],
        id="session-alone",
    ),
    pytest.param(
        None, None, "jwt-1", {"X-Trace": "t-1"},
        {"authorization": "Bearer jwt-1", "x-trace": "t-1", "cookie": None},
        [],
        id="jwt-alone-with-mcp-headers",
    ),
    pytest.param(
        None, None, None, {"X-MCP-API-Key": "mcp-key", "X-Trace": "t-1"},
        {"x-mcp-api-key": "mcp-key", "x-trace": "t-1", "authorization": None, "cookie": None},
        [],
        id="mcp-key-alone",
    ),
    pytest.param(
        None, None, None, {"X-Trace": "t-1"},
        {"authorization": "Bearer local-jwt", "cookie": "vendra_session=local-sess", "x-trace": "t-1"},
        [("build_request_auth", "corvo")],
        id="signed-in-local-user",
    ),
]


@pytest.mark.parametrize("api_key, session_id, jwt, mcp, expected, auth_calls", CREDENTIAL_ROWS)
def test_each_credential_row_reaches_the_wire(corvo, auth, api_key, session_id, jwt, mcp, expected, auth_calls):
    url = corvo.reply("/xiyou/latest", body=GOOD_REPLY)
    client = pb.XiyouPassBrokerClient(settings(url, api_key), auth_client=auth, jwt=jwt, session_id=session_id)
    with mcp_headers(mcp):
        credential = client.get_latest()
    (seen,) = corvo.seen
    assert seen.path == "/xiyou/latest"
    assert seen.headers["accept"] == "application/json"
    for name, value in expected.items():
        assert seen.headers.get(name) == value, name
    assert auth.calls == auth_calls
    assert isinstance(credential, XiyouCredential)
    assert credential.authorization == "xy-auth"


def test_a_session_alone_asks_for_its_token_on_every_request(corvo, auth):
    url = corvo.reply("/latest", body=GOOD_REPLY)
    client = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, session_id="sess-1")
    client.get_latest()
    client.get_latest()
    assert auth.calls == [("get_token_by_session", "sess-1", "corvo")] * 2


def test_an_mcp_header_replaces_the_clients_own_of_the_same_name(corvo, auth):
    url = corvo.reply("/latest", body=GOOD_REPLY)
    client = pb.XiyouPassBrokerClient(settings(url, "svc-key"), auth_client=auth)
    with mcp_headers({"authorization": "Bearer from-mcp", "accept": "text/plain"}):
        client.get_latest()
    (seen,) = corvo.seen
    assert seen.headers["authorization"] == "Bearer from-mcp"
    assert seen.headers["accept"] == "text/plain"


def test_accept_is_added_only_when_no_header_has_exactly_that_name(auth):
    get = RecordingGet(FakeResponse(GOOD_REPLY, status=200, text="{}"))
    client = pb.XiyouPassBrokerClient(settings(), auth_client=auth, jwt="j", http_get=get)
    with mcp_headers({"Accept": "text/html"}):
        client.get_latest()
    (args, kwargs), = get.calls
    assert args == ("http://127.0.0.1:9/latest",)
    assert kwargs == {
        "headers": {"Authorization": "Bearer j", "Accept": "text/html", "accept": "application/json"},
        "cookies": {},
        "timeout": 10.0,
    }
    assert isinstance(kwargs["timeout"], float)


def test_the_host_mcp_headers_map_is_not_changed(auth, monkeypatch):
    host_map = {"X-MCP-API-Key": "mcp-key"}
    monkeypatch.setattr(pb, "get_mcp_request_headers", lambda: host_map)
    get = RecordingGet(FakeResponse(GOOD_REPLY))
    pb.XiyouPassBrokerClient(settings(), auth_client=auth, http_get=get).get_latest()
    assert host_map == {"X-MCP-API-Key": "mcp-key"}
    assert get.calls[0][1]["headers"] == {"X-MCP-API-Key": "mcp-key", "accept": "application/json"}


def test_a_redirect_is_not_followed(corvo, auth):
    corvo.reply("/elsewhere", body=GOOD_REPLY)
    url = corvo.reply("/latest", status=302, body="", Location=corvo.base + "/elsewhere")
    client = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, jwt="j")
    with pytest.raises(XiyouConfigError, match="^获取西柚最新凭据失败：响应不是 JSON$"):
        client.get_latest()
    assert corvo.paths() == ["/latest"]


@pytest.mark.parametrize("status", [400, 401, 500, 503])
def test_an_error_status_fails_with_the_first_500_characters(corvo, auth, status):
    body = "错" * 10 + "x" * 600
    url = corvo.reply("/latest", status=status, body=body)
    client = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, jwt="j")
    with pytest.raises(XiyouConfigError) as caught:
        client.get_latest()
    assert str(caught.value) == f"获取西柚最新凭据失败：status={status} response={body[:500]}"


def test_status_399_goes_on_to_read_the_reply(corvo, auth):
    url = corvo.reply("/latest", status=399, body=GOOD_REPLY)
    credential = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, jwt="j").get_latest()
    assert credential.version == 3


def test_a_body_that_is_not_json_fails_with_the_decoding_error_as_cause(corvo, auth):
    url = corvo.reply("/latest", body="<html>gateway</html>")
    client = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, jwt="j")
    with pytest.raises(XiyouConfigError, match="^获取西柚最新凭据失败：响应不是 JSON$") as caught:
        client.get_latest()
    assert isinstance(caught.value.__cause__, ValueError)


def test_a_good_reply_becomes_the_credential(corvo, auth):
    url = corvo.reply("/latest", body=GOOD_REPLY)
    credential = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, jwt="j").get_latest()
    assert credential == XiyouCredential(
        authorization="xy-auth", cookie="xy=1", source="pass_broker", operator="ops",
        updated_at=None, expires_at=None, version=3, headers={"krs-ver": "9"},
    )


def test_a_closed_port_gives_the_transports_own_error(auth):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = pb.XiyouPassBrokerClient(settings(f"http://127.0.0.1:{port}/latest"), auth_client=auth, jwt="j")
    with pytest.raises(httpx.ConnectError):
        client.get_latest()


# ---------------------------------------------------------------- injected GET


def test_a_response_without_status_or_text_counts_as_200_and_empty(auth):
    get = RecordingGet(FakeResponse(GOOD_REPLY))
    assert pb.XiyouPassBrokerClient(settings(), auth_client=auth, jwt="j", http_get=get).get_latest().version == 3

    failing = RecordingGet(FakeResponse(json_error=ValueError("empty")))
    client = pb.XiyouPassBrokerClient(settings(), auth_client=auth, jwt="j", http_get=failing)
    with pytest.raises(XiyouConfigError, match="响应不是 JSON") as caught:
        client.get_latest()
    assert str(caught.value.__cause__) == "empty"


def test_a_transport_error_passes_through_as_the_same_object(auth):
    error = httpx.ReadTimeout("too slow")
    client = pb.XiyouPassBrokerClient(settings(), auth_client=auth, jwt="j", http_get=RecordingGet(error))
    with pytest.raises(httpx.ReadTimeout) as caught:
        client.get_latest()
    assert caught.value is error


def test_a_reply_reader_error_reaches_the_caller(auth):
    get = RecordingGet(FakeResponse(["not", "a", "record"], status=200, text="[]"))
    client = pb.XiyouPassBrokerClient(settings(), auth_client=auth, jwt="j", http_get=get)
    with pytest.raises(XiyouConfigError, match="^西柚最新凭据响应必须是 JSON 对象$"):
        client.get_latest()


@pytest.mark.parametrize("url", [None, "", 0])
def test_an_unconfigured_endpoint_sends_nothing(auth, url):
    get = RecordingGet(FakeResponse(GOOD_REPLY))
    client = pb.XiyouPassBrokerClient(settings(url), auth_client=auth, http_get=get)
    with pytest.raises(XiyouConfigError, match="^缺少 VENDRA_XIYOU_CREDENTIAL_LATEST_URL$"):
        client.get_latest()
    assert get.calls == [] and auth.calls == []


# ---------------------------------------------------------------- construction and helpers


def test_construction_defaults_and_attribute_order():
    s = settings()
    client = pb.XiyouPassBrokerClient(s)
    assert list(vars(client)) == ["settings", "auth_client", "jwt", "session_id", "http_get"]
    assert client.settings is s
    assert isinstance(client.auth_client, AuthClient)
    assert client.http_get is httpx.get
    assert client.jwt is None and client.session_id is None


@pytest.mark.parametrize("field", ["jwt", "session_id"])
def test_a_jwt_or_session_that_is_not_text_is_refused_without_echoing_it(field):
    with pytest.raises(TypeError) as caught:
        pb.XiyouPassBrokerClient(settings(), **{field: b"secret-bytes-123"})
    assert field in str(caught.value) and "secret-bytes-123" not in str(caught.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pb.XiyouPassBrokerClient(settings(), "secret-positional-123"),
         "XiyouPassBrokerClient.__init__() takes 2 positional arguments but 3 were given"),
        (lambda: pb.XiyouPassBrokerClient(settings(), token="secret-positional-123"),
         "XiyouPassBrokerClient.__init__() got an unexpected keyword argument 'token'"),
        (lambda: pb.XiyouPassBrokerClient(settings()).get_latest("secret-positional-123"),
         "XiyouPassBrokerClient.get_latest() takes 1 positional argument but 2 were given"),
        (lambda: pb.XiyouPassBrokerClient(settings())._get_auth("corvo", "secret-positional-123"),
         "XiyouPassBrokerClient._get_auth() takes from 1 to 2 positional arguments"
         " but 3 were given"),
        (lambda: pb.get_cached_remote_credential(settings(), "secret-positional-123"),
         "get_cached_remote_credential() takes 1 positional argument but 2 were given"),
        (lambda: pb.parse_latest_credential_response({"token": "secret-positional-123"}, 1),
         "parse_latest_credential_response() takes 1 positional argument but 2 were given"),
        (lambda: pb._parse_cookie_content("secret-positional-123", {}),
         "_parse_cookie_content() takes 1 positional argument but 2 were given"),
    ],
)
def test_wrong_arguments_are_refused_as_python_would_without_their_values(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_get_auth_defaults_to_the_corvo_system_key():
    auth = RecordingAuth()
    client = pb.XiyouPassBrokerClient(settings(), auth_client=auth)
    assert client._get_auth() == ({"Authorization": "Bearer local-jwt"}, {"vendra_session": "local-sess"})
    client._get_auth("other")
    assert auth.calls == [("build_request_auth", "corvo"), ("build_request_auth", "other")]


def test_an_overridden_get_auth_is_used_by_get_latest():
    class Custom(pb.XiyouPassBrokerClient):
        def _get_auth(self, alias="corvo"):
            return {"X-Custom": alias}, {"c": "1"}

    get = RecordingGet(FakeResponse(GOOD_REPLY))
    Custom(settings(), auth_client=object(), http_get=get).get_latest()
    assert get.calls[0][1]["headers"] == {"X-Custom": "corvo", "accept": "application/json"}
    assert get.calls[0][1]["cookies"] == {"c": "1"}


@pytest.mark.parametrize(
    "headers, cookies, mode",
    [
        ({"X-MCP-API-Key": "k", "Authorization": "Bearer a"}, {"tavorUserToken": "s"}, "mcp_api_key"),
        ({"x-mcp-api-key": "k"}, {}, "unknown"),
        ({"X-MCP-API-Key": ""}, {"tavorUserToken": "s"}, "session_cookie"),
        ({"authorization": "Bearer a"}, {"tavorUserToken": ""}, "bearer_token"),
        ({"Authorization": "Bearer a"}, {}, "bearer_token"),
        ({"AUTHORIZATION": "Bearer a"}, {"TavorUserToken": "s"}, "unknown"),
    ],
)
def test_detect_auth_mode(headers, cookies, mode):
    assert pb._detect_auth_mode(headers, cookies) == mode


@pytest.mark.parametrize(
    "headers, expected",
    [({"X-MCP-API-Key": "k"}, True), ({"X-MCP-API-Key": ""}, False), ({"X-MCP-API-Key": None}, False),
     ({"x-mcp-api-key": "k"}, False), ({}, False)],
)
def test_has_mcp_api_key(headers, expected):
    assert pb._has_mcp_api_key(headers) is expected
