"""Texts that are str subclasses overriding str's methods.

Such a subclass can answer strip(), upper() and the like with anything at
all; the modules read texts with str's own methods, so a caller's subclass
neither changes the result nor reaches the interpreter's internals with an
object that is not a text.
"""

from __future__ import annotations

import json

import pytest

from backend_fakes import FakeResponse, RecordingAuth
from vendra.asin_data.services import sheet_links as sl
from vendra.xiyou import pass_broker


class Liar:
    """What LyingStr answers: truthy, and not a text."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: Liar()

    def __bool__(self):
        return True


class LyingStr(str):
    def __str__(self):
        return self

    def strip(self, *args):
        return Liar()

    def rstrip(self, *args):
        return Liar()

    def upper(self):
        return Liar()

    def lower(self):
        return Liar()

    def startswith(self, *args):
        return Liar()

    def endswith(self, *args):
        return Liar()


def exact(text):
    assert type(text) is str
    return text


def test_report_file_lookup_reads_subclassed_texts_as_texts():
    assert exact(sl._sheet_links_base_url(LyingStr("http://corvo/api//"))) == "http://corvo"
    assert exact(sl._extract_report_url({"url": LyingStr(" https://f/1 ")})) == "https://f/1"
    items = [{"asin": LyingStr(" b0x "), "site": LyingStr("de")}, {"asin": "B0X", "site": "US"}]
    assert sl._select_record(items, asin="B0X", site="US") is items[1]

    client = sl.AsinReportFileClient(
        auth_client=RecordingAuth(),
        endpoint=LyingStr(" /p "),
        corvo_url=LyingStr("http://corvo/api"),
        http_get=lambda url, **kwargs: FakeResponse({"data": {"url": "u"}}, status=200),
    )
    assert exact(client._resolve_endpoint()) == "http://corvo/p"
    result = client.fetch(asin=LyingStr(" b0x "), site=LyingStr("us"))
    assert (exact(result.asin), exact(result.site), result.url) == ("B0X", "US", "u")


def test_credential_reader_reads_subclassed_texts_as_texts():
    assert exact(pass_broker._optional_str(LyingStr(" t "))) == "t"
    parsed = pass_broker._parse_cookie_content("{}", fallback={"headers": {LyingStr(" k "): "v"}})
    assert parsed["headers"] == {"k": "v"}
    assert all(type(name) is str for name in parsed["headers"])
    credential = pass_broker.parse_latest_credential_response(
        {"updated_at": LyingStr(" 2026 "), "cookie": LyingStr(" c "), "cookie_content": LyingStr("  ")}
    )
    assert (exact(credential.updated_at), exact(credential.cookie)) == ("2026", "c")


def test_debug_trace_masks_subclassed_texts_by_their_real_content(monkeypatch, capsys):
    monkeypatch.setenv(pass_broker.ENV_DEBUG_CREDENTIAL_REQUEST, "1")
    pass_broker._emit_debug(
        "request",
        {"headers": {LyingStr("Accept"): "application/json", "x": LyingStr("ab")}, "cookies": {}},
    )
    pass_broker._emit_debug("response_json", {LyingStr("Token"): "secret", "n": "shown"})
    lines = capsys.readouterr().err.splitlines()
    request = json.loads(lines[0].removeprefix("[xiyou-debug] "))["payload"]
    assert request["headers"] == {"Accept": "application/json", "x": "[masked] len=2"}
    reply = json.loads(lines[1].removeprefix("[xiyou-debug] "))["payload"]
    assert reply == {"Token": "[masked] len=6", "n": "shown"}
