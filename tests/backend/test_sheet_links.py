"""The ASIN report-file lookup: the request, the lenient reply reading, the error family."""

from __future__ import annotations

import dataclasses
import random

import httpx
import pytest

from backend_fakes import FakeResponse, RecordingAuth, RecordingGet, loops, mcp_headers
from deep_values import DEPTHS, decodes, nested
from vendra.asin_data.services import sheet_links as sl
from vendra.auth import AuthClient
from vendra.shared.exceptions import RemoteError

PATH = "/dataMetrics/v1/asin-sheet-links"


def lookup(corvo, auth=None, **kwargs):
    return sl.AsinReportFileClient(auth_client=auth or RecordingAuth(), corvo_url=corvo.base + "/api/", **kwargs)


# ---------------------------------------------------------------- on the wire


def test_the_request_on_the_wire(corvo):
    corvo.reply(PATH, body={"code": 0, "data": [{"asin": "B0ABC", "site": "US", "fileUrl": " https://f/1.xlsx "}]})
    auth = RecordingAuth(local=({"Authorization": "Bearer u-jwt", "X-Over": "auth"}, {"vendra_session": "s-1"}))
    with mcp_headers({"X-MCP-API-Key": "mcp-key", "X-Over": "mcp"}):
        result = lookup(corvo, auth).fetch(asin="  b0abc ", site="us")
    (seen,) = corvo.seen
    assert seen.path == PATH
    assert seen.query == {"asin": ["B0ABC"], "site": ["US"]}
    assert seen.headers["authorization"] == "Bearer u-jwt"
    assert seen.headers["cookie"] == "vendra_session=s-1"
    assert seen.headers["x-mcp-api-key"] == "mcp-key"
    assert seen.headers["x-over"] == "mcp"
    assert auth.calls == [("build_request_auth", "corvo")]
    assert result == sl.AsinReportFile(
        asin="B0ABC", site="US", url="https://f/1.xlsx",
        record={"asin": "B0ABC", "site": "US", "fileUrl": " https://f/1.xlsx "},
        raw={"code": 0, "data": [{"asin": "B0ABC", "site": "US", "fileUrl": " https://f/1.xlsx "}]},
    )


def test_outside_an_mcp_request_only_the_auth_headers_are_sent(corvo):
    corvo.reply(PATH, body={"data": {}})
    lookup(corvo).fetch(asin="", site="de")
    (seen,) = corvo.seen
    assert seen.query == {"asin": [""], "site": ["DE"]}
    assert "x-mcp-api-key" not in seen.headers


def test_the_get_call(monkeypatch):
    get = RecordingGet(FakeResponse({"data": None, "url": " https://top "}, status=200))
    client = sl.AsinReportFileClient(auth_client=RecordingAuth(), http_get=get, corvo_url="https://c.example")
    result = client.fetch(asin="x", site="y")
    (args, kwargs), = get.calls
    assert args == ("https://c.example" + PATH,)
    assert list(kwargs) == ["params", "headers", "cookies", "timeout"]
    assert kwargs["params"] == {"asin": "X", "site": "Y"} and list(kwargs["params"]) == ["asin", "site"]
    assert kwargs["timeout"] == 20 and type(kwargs["timeout"]) is int
    assert result.url == "https://top" and result.record is result.raw

    monkeypatch.setattr(sl, "DEFAULT_TIMEOUT", 0.5)
    client.fetch(asin="x", site="y")
    assert get.calls[-1][1]["timeout"] == 0.5


@pytest.mark.parametrize(
    "status, body, error, code",
    [
        (404, {"msg": "无此接口"}, sl.AsinReportFileHttpError, "ASIN_REPORT_FILE_HTTP_ERROR"),
        (500, "oops", sl.AsinReportFileHttpError, "ASIN_REPORT_FILE_HTTP_ERROR"),
        (200, {"code": 4001, "msg": "ASIN 不存在"}, sl.AsinReportFileBusinessError, "ASIN_REPORT_FILE_BUSINESS_ERROR"),
        (200, "<html>", sl.AsinReportFileBadJsonError, "ASIN_REPORT_FILE_BAD_JSON"),
    ],
)
def test_failed_replies_raise_the_family(corvo, status, body, error, code):
    corvo.reply(PATH, status=status, body=body)
    with pytest.raises(error) as caught:
        lookup(corvo).fetch(asin="B0", site="US")
    e = caught.value
    assert isinstance(e, sl.AsinReportFileError) and isinstance(e, RemoteError)
    assert e.code == code and e.to_dict()["code"] == code
    if error is sl.AsinReportFileHttpError:
        assert e.status_code == status and e.to_dict()["status_code"] == status
    if error is sl.AsinReportFileBusinessError:
        assert e.business_code == 4001 and e.to_dict() == {"code": code, "message": "ASIN 不存在", "business_code": 4001}


def test_a_redirect_is_not_followed(corvo):
    corvo.reply("/elsewhere", body={"url": "https://wrong"})
    corvo.reply(PATH, status=302, body="", Location=corvo.base + "/elsewhere")
    with pytest.raises(sl.AsinReportFileBadJsonError):
        lookup(corvo).fetch(asin="B0", site="US")
    assert corvo.paths() == [PATH]


def test_collaborator_errors_pass_through_and_a_non_pair_sends_nothing():
    error = httpx.ConnectTimeout("slow")
    client = sl.AsinReportFileClient(auth_client=RecordingAuth(), http_get=RecordingGet(error), corvo_url="http://h")
    with pytest.raises(httpx.ConnectTimeout) as caught:
        client.fetch(asin="a", site="b")
    assert caught.value is error

    class Odd:
        def build_request_auth(self, system):
            return {"only": "headers"}

    get = RecordingGet(FakeResponse({}))
    with pytest.raises(ValueError):
        sl.AsinReportFileClient(auth_client=Odd(), http_get=get, corvo_url="http://h").fetch(asin="a", site="b")
    assert get.calls == []


@pytest.mark.parametrize("kwargs", [{"asin": 1, "site": "US"}, {"asin": "B0", "site": None}, {"asin": "B0"}])
def test_fetch_refuses_non_text_before_sending(kwargs):
    get = RecordingGet(FakeResponse({}))
    with pytest.raises(TypeError):
        sl.AsinReportFileClient(auth_client=RecordingAuth(), http_get=get).fetch(**kwargs)
    assert get.calls == []


# ---------------------------------------------------------------- construction and addresses


def test_construction_defaults(monkeypatch):
    monkeypatch.setattr(sl, "CORVO_URL", "https://corvo.test/api/")
    client = sl.AsinReportFileClient()
    assert list(vars(client)) == ["auth_client", "endpoint", "http_get", "corvo_url"]
    assert isinstance(client.auth_client, AuthClient)
    assert client.http_get is httpx.get
    assert client.endpoint == sl.DEFAULT_SHEET_LINKS_ENDPOINT == PATH
    assert client.corvo_url == "https://corvo.test"
    assert sl.AsinReportFileClient(corvo_url="", auth_client=0).corvo_url == "https://corvo.test"
    assert sl.AsinReportFileClient.__doc__ == "Fetch latest ASIN report file URL from the corvo data-metrics service."


@pytest.mark.parametrize("kwargs", [{"endpoint": None}, {"endpoint": b"/x"}, {"corvo_url": 5}])
def test_construction_type_errors(kwargs):
    with pytest.raises(TypeError):
        sl.AsinReportFileClient(auth_client=RecordingAuth(), **kwargs)


@pytest.mark.parametrize(
    "base, expected",
    [
        ("https://c/api/", "https://c"),
        ("https://c/api/api", "https://c/api"),
        ("https://c/API", "https://c/API"),
        ("https://c///", "https://c"),
        ("https://c/api//", "https://c"),
        ("https://c/v1/api/", "https://c/v1"),
        ("/api", ""),
    ],
)
def test_base_url_normalisation(base, expected):
    assert sl._sheet_links_base_url(base) == expected


@pytest.mark.parametrize(
    "endpoint, expected",
    [
        (PATH, "https://c" + PATH),
        ("dataMetrics/x", "https://c/dataMetrics/x"),
        ("  https://other/x  ", "https://other/x"),
        ("http://other/x", "http://other/x"),
        ("HTTPS://other/x", "https://c/HTTPS://other/x"),
        ("", "https://c/"),
    ],
)
def test_endpoint_resolution(endpoint, expected):
    client = sl.AsinReportFileClient(auth_client=RecordingAuth(), endpoint=endpoint, corvo_url="https://c/api")
    assert client._resolve_endpoint() == expected
    assert client.endpoint == endpoint


# ---------------------------------------------------------------- lenient reply reading

A = {"asin": "B0A", "site": "US", "url": "a"}
B = {"asin": "B0B", "site": "US", "url": "b"}


@pytest.mark.parametrize(
    "data, expected",
    [
        ([B, A], A),
        ([B, {"asin": "B0C"}], B),  # no match: the first item all the same
        ([{"asin": " b0a ", "site": " us "}], {"asin": " b0a ", "site": " us "}),
        (["text", {"asin": "B0X"}], "text"),
        ([], None),
        ([{"asin": "", "ASIN": "B0Z"}, {"ASIN": "B0A", "country": "us"}], {"ASIN": "B0A", "country": "us"}),
        ([{"asin": 0, "ASIN": None, "site": "US", "n": 1}], {"asin": 0, "ASIN": None, "site": "US", "n": 1}),
        ([{"asin": "B0A", "站点": "gb"}, {"asin": "B0A", "国家": " us", "n": 3}], {"asin": "B0A", "国家": " us", "n": 3}),
        ([1, {"site": "DE"}, {"n": 4}], {"n": 4}),
        ({"record": {"r": 1}, "items": [A]}, {"r": 1}),
        ({"latest": {"l": 1}, "items": [A]}, {"l": 1}),
        ({"record": "not a record", "items": [B, A]}, A),
        ({"items": [], "rows": [A]}, None),
        ({"items": "x", "rows": [A]}, A),
        ({"data": [{"items": [A]}]}, {"items": [A]}),  # descends once only
        ({"plain": 1}, {"plain": 1}),
        ("text", "text"),
        (0, 0),
        (None, None),
    ],
)
def test_record_selection(data, expected):
    assert sl._select_record(data, asin="B0A", site="US") == expected


def test_a_numeric_asin_is_compared_as_its_decimal_text():
    items = [{"asin": 124}, {"asin": 123, "n": 2}]
    assert sl._select_record(items, asin="123", site="US") == {"asin": 123, "n": 2}


class OwnGet(dict):
    """A record whose get() answers apart from its storage, as a subclass's may."""

    def __init__(self, stored, answers):
        super().__init__(stored)
        self.answers = answers

    def get(self, key, default=None):
        answer = self.answers.get(key, default)
        if isinstance(answer, BaseException):
            raise answer
        return answer


# Each record is read as the lookup's Python reads it: through its own get().
OWN_GET = OwnGet({"asin": "B0A", "site": "US"}, {"asin": "OTHER"})
MATCHED_BY_GET = OwnGet({"asin": "OTHER"}, {"ASIN": " b0a ", "country": "us"})


@pytest.mark.parametrize(
    "read, expected",
    [
        (lambda: sl._select_record([OWN_GET, {"asin": "B0A", "n": 2}], asin="B0A", site="US"),
         {"asin": "B0A", "n": 2}),
        (lambda: sl._select_record([{"asin": "B0X"}, MATCHED_BY_GET], asin="B0A", site="US") is MATCHED_BY_GET,
         True),
        (lambda: sl._select_record(OwnGet({"items": [A]}, {"record": {"r": 1}}), asin="B0A", site="US"),
         {"r": 1}),
        (lambda: sl._select_record(OwnGet({"record": {"r": 1}}, {"rows": [B, A]}), asin="B0A", site="US"), A),
        (lambda: sl._extract_report_url(OwnGet({"url": "stored"}, {"file": {"url": " https://own "}})),
         "https://own"),
        (lambda: sl._select_record([OwnGet({"asin": "B0A"}, {"asin": KeyboardInterrupt()})], asin="B0A",
                                   site="US"), KeyboardInterrupt),
        (lambda: sl._extract_report_url(OwnGet({"url": "u"}, {"url": KeyboardInterrupt()})), KeyboardInterrupt),
    ],
)
def test_a_record_subclass_is_read_through_its_own_get(read, expected):
    if expected is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            read()
    else:
        assert read() == expected


def test_the_search_asks_each_record_when_a_recursive_search_asks_it():
    def reply(asked):
        class Logged(dict):
            def get(self, key, default=None):
                asked.append((dict.get(self, "name"), key))
                return dict.get(self, key, default)

        deep = Logged(name="deep", url="https://deep")
        return Logged(name="top", file=Logged(name="file", report=deep), report=Logged(name="report"))

    native, python = [], []
    assert sl._extract_report_url(reply(native)) == loops.report_url(reply(python)) == "https://deep"
    assert native == python


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"file_url": "   ", "url": " https://u "}, "https://u"),
        ({"file": {"url": "https://in-file"}}, "https://in-file"),
        ({"aliyunUrl": "https://top", "file": {"url": "https://nested"}}, "https://top"),
        ({"aliyun_url": "https://ali", "report_url": "https://rep"}, "https://rep"),
        ({"url": 5, "downloadUrl": "https://d"}, "https://d"),
        ({"data": {"url": "d"}, "report": {"url": "r"}, "file": {"x": 1}}, "r"),
        ({"file": [{"url": "in-list"}]}, None),
        ({"data": {"data": {"data": {"fileUrl": "deep"}}}}, "deep"),
        ({"url": {"url": "x"}}, None),
        ([{"url": "x"}], None),
        ("https://text", None),
        (None, None),
    ],
)
def test_address_extraction(record, expected):
    assert sl._extract_report_url(record) == expected


@pytest.mark.parametrize(
    "reply, url, record",
    [
        ({"data": []}, None, None),
        ({"data": 0, "url": "https://ignored"}, None, None),
        ({"data": "", "url": "https://ignored"}, None, None),
        ({"data": ["text", {"asin": "OTHER"}]}, None, None),
        ({"data": {"items": [{"asin": "B0A", "file": {"fileUrl": "https://f"}}]}}, "https://f",
         {"asin": "B0A", "file": {"fileUrl": "https://f"}}),
    ],
)
def test_lenient_results(reply, url, record):
    get = RecordingGet(FakeResponse(reply, status=200))
    result = sl.AsinReportFileClient(auth_client=RecordingAuth(), http_get=get).fetch(asin="b0a", site="us")
    assert (result.url, result.record, result.raw) == (url, record, reply)


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_deep_reply_is_read_as_the_running_json_decodes_it(corvo, depth):
    # The first record's ASIN is a list: its text form, written at any
    # depth, is no match, and the second record is chosen.
    text = ('{"code": 0, "data": [{"asin": ' + nested(depth, '"B0ABC"') + ', "fileUrl": "https://wrong"}, '
            '{"asin": "B0ABC", "fileUrl": "https://right"}]}')
    corvo.reply(PATH, body=text)
    if decodes(text):
        assert lookup(corvo).fetch(asin="b0abc", site="us").url == "https://right"
    else:
        with pytest.raises(sl.AsinReportFileBadJsonError):
            lookup(corvo).fetch(asin="b0abc", site="us")


def test_deep_and_cyclic_replies_never_crash():
    deep = {"url": "https://bottom"}
    for _ in range(200_000):
        deep = {"data": deep}
    assert sl._extract_report_url(deep) == "https://bottom"

    cyclic = {"note": 1}
    cyclic["file"] = cyclic
    cyclic["data"] = {"report": cyclic}
    assert sl._extract_report_url(cyclic) is None

    shared = {"x": 1}
    for _ in range(200):  # 3**200 paths, 200 records
        shared = {"file": shared, "report": shared, "data": shared}
    assert sl._extract_report_url(shared) is None

    looping = [1]
    looping.append(looping)
    assert sl._select_record(looping, asin="A", site="B") == 1


def test_fuzzed_replies_give_a_result():
    rng = random.Random(11)
    keys = ["data", "items", "rows", "record", "file", "report", "url", "fileUrl", "asin", "ASIN", "site",
            "country", "站点", "latest", "list"]

    def value(depth):
        roll = rng.random()
        if depth > 4 or roll < 0.35:
            return rng.choice([None, 0, 1, "", " ", "B0A", "us", " https://x ", 2.5, True, []])
        if roll < 0.6:
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        return {rng.choice(keys): value(depth + 1) for _ in range(rng.randrange(5))}

    for _ in range(3000):
        data = value(0)
        selection = sl._select_record(data, asin="B0A", site="US")
        address = sl._extract_report_url(selection)
        assert address is None or (isinstance(address, str) and address == address.strip() and address)


# ---------------------------------------------------------------- the result and the error family


def test_the_result_value():
    fields = [f.name for f in dataclasses.fields(sl.AsinReportFile)]
    assert fields == ["asin", "site", "url", "record", "raw"]
    result = sl.AsinReportFile(asin="A", site="US", url=None, record=None, raw={})
    assert result == sl.AsinReportFile("A", "US", None, None, {})
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.url = "x"
    assert sl.AsinReportFile.__module__ == "vendra.asin_data.services.sheet_links"


@pytest.mark.parametrize(
    "cls, base, code, doc",
    [
        ("AsinReportFileError", RemoteError, "ASIN_REPORT_FILE_ERROR", "ASIN report file lookup error."),
        ("AsinReportFileHttpError", "AsinReportFileError", "ASIN_REPORT_FILE_HTTP_ERROR",
         "HTTP error from ASIN report file lookup."),
        ("AsinReportFileBusinessError", "AsinReportFileError", "ASIN_REPORT_FILE_BUSINESS_ERROR",
         "Business error from ASIN report file lookup."),
        ("AsinReportFileBadJsonError", "AsinReportFileError", "ASIN_REPORT_FILE_BAD_JSON",
         "Invalid JSON returned by ASIN report file lookup."),
        ("AsinReportFileNotFoundError", "AsinReportFileError", "ASIN_REPORT_FILE_NOT_FOUND",
         "Required ASIN report file URL was not returned."),
    ],
)
def test_error_classes(cls, base, code, doc):
    klass = getattr(sl, cls)
    base = getattr(sl, base) if isinstance(base, str) else base
    assert klass.__bases__ == (base,)
    assert klass.code == code and klass.__doc__ == doc
    assert klass.__module__ == "vendra.asin_data.services.sheet_links"


def test_error_constructors_and_records():
    e = sl.AsinReportFileError("plain")
    assert e.to_dict() == {"code": "ASIN_REPORT_FILE_ERROR", "message": "plain"}

    http = sl.AsinReportFileHttpError(status_code=404.9, message="gone")
    assert http.status_code == 404 and type(http.status_code) is int and str(http) == "gone"
    assert http.to_dict() == {"code": "ASIN_REPORT_FILE_HTTP_ERROR", "message": "gone", "status_code": 404}
    assert sl.AsinReportFileHttpError(True, "m").status_code is True

    business = sl.AsinReportFileBusinessError("E-9", "bad")
    assert business.to_dict() == {"code": "ASIN_REPORT_FILE_BUSINESS_ERROR", "message": "bad", "business_code": "E-9"}

    missing = sl.AsinReportFileNotFoundError(asin=" b0 ", site="us")
    assert str(missing) == "取数服务异常：未找到 ASIN 报告地址（ASIN= b0 ，站点=us）"
    assert list(missing.to_dict()) == ["code", "message", "asin", "site"]
    assert missing.to_dict()["asin"] == " b0 "
    assert str(sl.AsinReportFileNotFoundError(asin="A", site="S", message="")) == (
        "取数服务异常：未找到 ASIN 报告地址（ASIN=A，站点=S）"
    )
    assert str(sl.AsinReportFileNotFoundError(asin="A", site="S", message="自定义")) == "自定义"


def test_a_subclass_extends_to_dict_through_the_family():
    class Mine(sl.AsinReportFileHttpError):
        code = "MINE"

        def to_dict(self):
            record = super().to_dict()
            record["extra"] = 1
            return record

    assert Mine(500, "m").to_dict() == {"code": "MINE", "message": "m", "status_code": 500, "extra": 1}


@pytest.mark.parametrize(
    "build",
    [
        lambda: sl.AsinReportFileHttpError("404", "m"),
        lambda: sl.AsinReportFileHttpError(None, "m"),
        lambda: sl.AsinReportFileHttpError(404, None),
        lambda: sl.AsinReportFileHttpError(404),
        lambda: sl.AsinReportFileBusinessError(1, 2),
        lambda: sl.AsinReportFileNotFoundError(asin=1, site="S"),
        lambda: sl.AsinReportFileNotFoundError(asin="A", site="S", message=3),
        lambda: sl.AsinReportFileNotFoundError("A", "S"),
    ],
)
def test_error_constructor_type_errors(build):
    with pytest.raises(TypeError):
        build()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sl.AsinReportFileClient(RecordingAuth()),
         "AsinReportFileClient.__init__() takes 1 positional argument but 2 were given"),
        (lambda: sl.AsinReportFileClient(auth_client=RecordingAuth()).fetch("B0", "US"),
         "AsinReportFileClient.fetch() takes 1 positional argument but 3 were given"),
        (lambda: sl.AsinReportFileNotFoundError(asin="A", site="S", token="secret-77"),
         "AsinReportFileNotFoundError.__init__() got an unexpected keyword argument 'token'"),
        (lambda: sl._select_record([], "B0", "US"),
         "_select_record() takes 1 positional argument but 3 were given"),
    ],
)
def test_wrong_calls_are_refused_as_python_would(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
