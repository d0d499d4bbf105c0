"""Rufus backend credentials assembled from the stored per-country browser state."""

import dataclasses

import pytest

from deep_values import DEPTHS, bottom, decodes, nested
from vendra.amazon_rufus.domain.exceptions import RufusSecretNotReadyError
from vendra.amazon_rufus.domain.models import SeedRequestRecord
from vendra.amazon_rufus.services import relay_pass
from vendra.amazon_rufus.services.browser_state_store import RufusBrowserStateStore
from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider, RufusSecret

STREAM = "https://www.amazon.com/rufus/cl/streaming"
NO_RECORD = "未找到可用 Rufus 后端凭证，请先完成 Rufus 授权状态初始化。"
NO_STATE = "Rufus 后端凭证缺少有效 storage_state，请重新完成授权状态初始化。"
NO_COOKIES = "Rufus 后端凭证缺少有效 cookies，请重新完成授权状态初始化。"


class RecordingStore:
    """A browser-state store that hands out one record and notes each call."""

    def __init__(self, record, cookie_header="built=1"):
        self.record = record
        self.cookie_header = cookie_header
        self.calls = []

    def load(self, country):
        self.calls.append(("load", country))
        return self.record

    def build_cookie_header(self, storage_state, base_url):
        self.calls.append(("cookies", storage_state, base_url))
        return self.cookie_header


def load(record, country="US", **store_options):
    store = RecordingStore(record, **store_options)
    return RufusRelayPassProvider(browser_state_store=store).load(country=country), store


CURL = {
    "url": f" {STREAM}?copied ",
    "headers": {"accept": "text/event-stream", "x-num": 5},
    "cookies": "  copied=1  ",
    "payload_template": {"question": "手机"},
}
STATE = {"cookies": [{"name": "s", "value": "1", "domain": ".amazon.com"}]}


def test_complete_curl_data_is_the_source():
    payload = {"question": "手机"}
    record = {
        "curl_data": dict(CURL, payload_template=payload),
        "url": "https://ignored.example",
        "headers": {"ignored": "1"},
        "payload_template": {"ignored": True},
    }
    secret, store = load(record)
    assert secret.url == f"{STREAM}?copied"
    assert secret.headers == {"accept": "text/event-stream", "x-num": "5"}
    assert secret.cookies == "copied=1"
    assert secret.payload_template is payload
    assert secret.storage_state is None
    assert secret.curl_data == {
        "url": f"{STREAM}?copied",
        "headers": {"accept": "text/event-stream", "x-num": "5"},
        "cookies": "copied=1",
        "payload_template": payload,
    }
    assert list(secret.curl_data) == ["url", "headers", "cookies", "payload_template"]
    assert secret.curl_data["payload_template"] is payload
    assert store.calls == [("load", "US")]  # no cookie header built


def test_storage_state_is_returned_beside_curl_data():
    state = dict(STATE)
    secret, store = load({"curl_data": CURL, "storage_state": state})
    assert secret.storage_state is state
    assert secret.cookies == "copied=1"


@pytest.mark.parametrize(
    "broken",
    [
        {"cookies": "   "},
        {"cookies": None},
        {"url": "  "},
        {"headers": [("a", "b")]},
        {"payload_template": "{}"},
        {"payload_template": None},
    ],
)
def test_unusable_curl_data_falls_back_to_the_record(broken):
    state = dict(STATE)
    payload = {"own": 1}
    record = {
        "curl_data": dict(CURL, **broken),
        "storage_state": state,
        "url": f"{STREAM}?own",
        "headers": {"own": True},
        "payload_template": payload,
    }
    secret, store = load(record, country=" gb ")
    assert secret.curl_data is None
    assert secret.url == f"{STREAM}?own"
    assert secret.headers == {"own": "True"}
    assert secret.payload_template is payload
    assert secret.cookies == "built=1"
    assert store.calls == [("load", "GB"), ("cookies", state, "https://www.amazon.co.uk")]


def test_empty_cookie_header_from_the_state_is_accepted():
    secret, _ = load({"storage_state": {}}, cookie_header="")
    assert secret.cookies == ""
    assert secret.url == "" and secret.headers == {} and secret.payload_template is None


@pytest.mark.parametrize(
    "fields, url",
    [
        ({"url": "", "streaming_url": f" {STREAM}?s "}, f"{STREAM}?s"),
        ({"url": None, "streaming_url": None}, ""),
        ({"url": "   ", "streaming_url": f"{STREAM}?s"}, ""),
        ({"url": f"{STREAM}?u", "streaming_url": f"{STREAM}?s"}, f"{STREAM}?u"),
    ],
)
def test_url_fall_back(fields, url):
    secret, _ = load({"storage_state": {}, **fields})
    assert secret.url == url


@pytest.mark.parametrize("headers", [None, "a: b", ["a"]])
def test_headers_that_are_not_a_record_give_none(headers):
    secret, _ = load({"storage_state": {}, "headers": headers})
    assert secret.headers == {}


@pytest.mark.parametrize("record", [None, [], "state", 0])
def test_nothing_stored(record):
    with pytest.raises(RufusSecretNotReadyError) as caught:
        load(record)
    assert str(caught.value) == NO_RECORD


@pytest.mark.parametrize("state", [None, [], "cookies"])
def test_no_usable_storage_state(state):
    with pytest.raises(RufusSecretNotReadyError) as caught:
        load({"curl_data": dict(CURL, cookies=""), "storage_state": state})
    assert str(caught.value) == NO_STATE


def test_cookie_resolution_without_any_source():
    provider = RufusRelayPassProvider(browser_state_store=RecordingStore({}))
    with pytest.raises(RufusSecretNotReadyError) as caught:
        provider._resolve_cookies(curl_data=None, storage_state="x", marketplace_url="u")
    assert str(caught.value) == NO_COOKIES


def test_unknown_country_fails_before_the_store_is_read():
    store = RecordingStore({"storage_state": {}})
    with pytest.raises(ValueError):
        RufusRelayPassProvider(browser_state_store=store).load(country="zz")
    assert store.calls == []


def test_country_must_be_text_and_keyword():
    provider = RufusRelayPassProvider(browser_state_store=RecordingStore({}))
    with pytest.raises(TypeError):
        provider.load(country=None)
    with pytest.raises(TypeError):
        provider.load("US")


# ------------------------------------------------------------- seed request

SEED = {
    "request_url": f" {STREAM}?seed ",
    "page_url": " https://www.amazon.com/dp/B0X ",
    "tab_id": 7,
    "asin": " b0c1234567 ",
    "country": " us ",
    "captured_at": "1700000000",
}


@pytest.mark.parametrize(
    "record, request_url",
    [
        ({"seed_request": SEED, "curl_data": CURL}, f"{STREAM}?seed"),
        ({"seed_request": dict(SEED, request_url=""), "curl_data": CURL}, f"{STREAM}?copied"),
        (
            {"seed_request": dict(SEED, request_url=None), "storage_state": {},
             "payload_template": {}, "url": f"{STREAM}?url", "streaming_url": f"{STREAM}?s"},
            f"{STREAM}?s",
        ),
    ],
)
def test_seed_request_url(record, request_url):
    secret, _ = load(record)
    seed = secret.seed_request
    assert isinstance(seed, SeedRequestRecord)
    assert seed.request_url == request_url
    assert seed.page_url == " https://www.amazon.com/dp/B0X "
    assert seed.tab_id == "7"
    assert seed.asin == "B0C1234567" and seed.country == "US"
    assert seed.captured_at == 1700000000


def test_seed_request_body_and_headers():
    record = {"seed_request": SEED, "curl_data": CURL}
    seed = load(record)[0].seed_request
    assert seed.request_headers == {"accept": "text/event-stream", "x-num": "5"}
    assert seed.request_body == '{"question": "手机"}'
    record = {"seed_request": SEED, "storage_state": {}, "headers": {"h": 1},
              "payload_template": {"q": "a\"\\\n\x01", "n": [1.5, None, True]}}
    seed = load(record)[0].seed_request
    assert seed.request_headers == {"h": "1"}
    assert seed.request_body == '{"q": "a\\"\\\\\\n\\u0001", "n": [1.5, null, true]}'


@pytest.mark.parametrize(
    "record",
    [
        {"seed_request": None, "curl_data": CURL},
        {"seed_request": [SEED], "curl_data": CURL},
        {"seed_request": SEED, "storage_state": {}, "payload_template": "{}"},
        {"seed_request": dict(SEED, request_url="https://www.amazon.com/other"), "curl_data": CURL},
        {"seed_request": dict(SEED, request_url=""), "storage_state": {},
         "payload_template": {}, "url": STREAM},
    ],
)
def test_seed_request_of_the_wrong_shape_is_none(record):
    assert load(record)[0].seed_request is None


@pytest.mark.parametrize(
    "captured_at, expected",
    [(None, 0), (0, 0), ("", 0), (" -12 ", -12), (12.9, 12), (-12.9, -12), (True, 1), (5, 5)],
)
def test_seed_capture_time(captured_at, expected):
    record = {"seed_request": dict(SEED, captured_at=captured_at), "curl_data": CURL}
    assert load(record)[0].seed_request.captured_at == expected


@pytest.mark.parametrize("captured_at, error", [("12.5", ValueError), ("soon", ValueError),
                                                ([1], TypeError), ({"t": 1}, TypeError)])
def test_bad_seed_capture_time_reaches_the_caller(captured_at, error):
    with pytest.raises(error):
        load({"seed_request": dict(SEED, captured_at=captured_at), "curl_data": CURL})


def test_payload_that_json_cannot_hold_fails():
    with pytest.raises(ValueError):
        load({"seed_request": SEED, "curl_data": dict(CURL, payload_template={"x": float("nan")})})


# ------------------------------------------------------------- the record and the store

def test_secret_record():
    secret = RufusSecret()
    assert (secret.url, secret.headers, secret.cookies) == ("", {}, "")
    assert secret.payload_template is secret.storage_state is secret.seed_request is None
    assert RufusSecret().headers is not secret.headers
    assert [f.name for f in dataclasses.fields(RufusSecret)] == [
        "url", "headers", "cookies", "payload_template", "storage_state", "seed_request",
        "curl_data"]
    assert RufusSecret.__doc__ == "Rufus 后端请求凭证。"
    assert RufusSecret.__module__ == "vendra.amazon_rufus.services.relay_pass"
    with pytest.raises(dataclasses.FrozenInstanceError):
        secret.url = "x"


def test_secret_repr_leaves_the_session_out():
    record = {"seed_request": SEED, "curl_data": dict(CURL, cookies="session-token=SECRET"),
              "storage_state": {"cookies": [{"name": "at-main", "value": "SECRET"}]}}
    secret, _ = load(record)
    assert "SECRET" not in repr(secret)
    assert "copied" in repr(secret)  # the URL stays visible


def test_real_store_on_disk(tmp_path, monkeypatch):
    store = RufusBrowserStateStore(tmp_path)
    store.save("DE", {
        "storage_state": {"cookies": [
            {"name": "session-id", "value": "262-1", "domain": ".amazon.de"},
            {"name": "other", "value": "x", "domain": ".amazon.com"},
        ]},
        "streaming_url": "https://www.amazon.de/rufus/cl/streaming",
    })
    secret = RufusRelayPassProvider(browser_state_store=store).load(country="de")
    assert secret.cookies == "session-id=262-1"
    assert secret.url == "https://www.amazon.de/rufus/cl/streaming"
    assert (tmp_path / "DE.json").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_deep_stored_record_is_read_as_the_running_json_decodes_it(tmp_path, depth):
    deep = nested(depth, '"手机"')
    text = ('{"curl_data": {"url": "' + STREAM + '", "headers": {"x-deep": ' + deep + '}, "cookies": "c=1", '
            '"payload_template": {"q": ' + deep + '}}, "seed_request": {"page_url": "p"}}')
    (tmp_path / "US.json").write_text(text, encoding="utf-8")
    provider = RufusRelayPassProvider(browser_state_store=RufusBrowserStateStore(tmp_path))
    if not decodes(text):
        # The host's store lets its json's RecursionError through.
        with pytest.raises(RecursionError):
            provider.load(country="us")
        return
    secret = provider.load(country="us")
    assert secret.headers == {"x-deep": nested(depth, "'手机'")}
    assert bottom(secret.payload_template["q"], depth) == "手机"
    assert secret.seed_request.request_body == '{"q": ' + deep + "}"


def test_default_store_comes_from_the_host(monkeypatch, tmp_path):
    made = []

    class Store(RecordingStore):
        def __init__(self):
            super().__init__(None)
            made.append(self)

    monkeypatch.setattr(relay_pass, "RufusBrowserStateStore", Store)
    provider = RufusRelayPassProvider()
    assert provider.browser_state_store is made[0]
    assert RufusRelayPassProvider(browser_state_store=None).browser_state_store is made[1]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p._resolve_cookies({"cookies": "SECRET"}, storage_state=None,
                                      marketplace_url="u"),
         "RufusRelayPassProvider._resolve_cookies() takes 1 positional argument but 2 positional"
         " arguments (and 2 keyword-only arguments) were given"),
        (lambda p: p.load("US"),
         "RufusRelayPassProvider.load() takes 1 positional argument but 2 were given"),
        (lambda p: p._safe_json_dump({"cookies": "SECRET"}, indent=2),
         "RufusRelayPassProvider._safe_json_dump() got an unexpected keyword argument 'indent'"),
        (lambda p: RufusRelayPassProvider(RecordingStore({})),
         "RufusRelayPassProvider.__init__() takes 1 positional argument but 2 were given"),
    ],
)
def test_wrong_calls_are_refused_as_python_would_without_the_cookies(call, message):
    provider = RufusRelayPassProvider(browser_state_store=RecordingStore({}))
    with pytest.raises(TypeError) as caught:
        call(provider)
    assert str(caught.value) == message
