"""The Corvo backend clients: the latest Xiyou credential and an ASIN's report file.

Run from the source tree after building:  PYTHONPATH=host python examples/backend_clients.py
A tiny Corvo stand-in is served on loopback for the duration of the script;
nothing leaves the machine and no keychain is read (the signed-in user is a
small object here).
"""

from __future__ import annotations

import contextlib
import http.server
import io
import json
import os
import threading
import urllib.parse

from vendra.asin_data.services.sheet_links import AsinReportFileClient, AsinReportFileNotFoundError
from vendra.mcp.context import reset_mcp_request_headers, set_mcp_request_headers
from vendra.xiyou.config import XiyouSettings
from vendra.xiyou.pass_broker import XiyouPassBrokerClient, get_cached_remote_credential

XIYOU_REPLY = {
    "code": 200,
    "msg": "成功",
    "data": {
        "credential": {
            "cookie_content": json.dumps(
                {
                    "VENDRA_XIYOU_AUTHORIZATION": "Bearer xiyou-demo-token",
                    "VENDRA_XIYOU_COOKIE": "xy_session=demo",
                    "VENDRA_XIYOU_KRS_VER": "2.1",
                }
            ),
            "headers": {"web-version": "5.3"},
        },
        "updated_by": "ops",
        "updated_at": "2024-05-01T08:00:00Z",
        "version": 12,
    },
}

SHEET_REPLY = {
    "code": 0,
    "data": {
        "items": [
            {"asin": "B0OTHER001", "site": "US", "fileUrl": "https://files.example/other.xlsx"},
            {"asin": "B0DEMO0001", "country": "us", "file": {"url": " https://files.example/demo.xlsx "}},
        ]
    },
}


class Corvo(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:  # noqa: N802
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/xiyou/credential/latest":
            body = XIYOU_REPLY
        elif url.path == "/dataMetrics/v1/asin-sheet-links":
            query = urllib.parse.parse_qs(url.query)
            body = SHEET_REPLY if query.get("asin") == ["B0DEMO0001"] else {"code": 0, "data": []}
        else:
            self.send_error(404)
            return
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args) -> None:
        pass


class SignedInUser:
    """What the host's AuthClient hands out for a signed-in user."""

    def build_request_auth(self, system):
        return {"Authorization": "Bearer corvo-user-jwt"}, {"vendra_session": "session-1"}

    def get_token_by_session(self, session_id, system):
        return "corvo-user-jwt"


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Corvo)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://%s:%d" % server.server_address[:2]

try:
    settings = XiyouSettings(credential_latest_url=base + "/xiyou/credential/latest", token_memo_ttl_seconds=60)
    client = XiyouPassBrokerClient(settings, auth_client=SignedInUser())
    credential = get_cached_remote_credential(settings, client=client)
    print("xiyou credential:", credential)
    print("  headers:", credential.headers, "| has authorization:", credential.authorization is not None)
    print("  memo hit returns the same record:", get_cached_remote_credential(settings, client=client) is credential)

    # An MCP request with its own API key is another caller: it fetches anew,
    # and the debug trace shows each stage with every credential value masked.
    os.environ["VENDRA_XIYOU_DEBUG_CREDENTIAL_REQUEST"] = "1"
    token = set_mcp_request_headers({"X-MCP-API-Key": "mcp-user-key"})
    trace = io.StringIO()
    try:
        with contextlib.redirect_stderr(trace):
            get_cached_remote_credential(settings, client=client)
    finally:
        reset_mcp_request_headers(token)
        del os.environ["VENDRA_XIYOU_DEBUG_CREDENTIAL_REQUEST"]
    for line in trace.getvalue().splitlines():
        entry = json.loads(line.removeprefix("[xiyou-debug] "))
        payload = entry["payload"]
        shown = payload["headers"] if entry["stage"] == "request" else payload
        print(f"  trace {entry['stage']}: {json.dumps(shown, ensure_ascii=False)[:110]}")
    print("  secrets in the trace:", any(s in trace.getvalue() for s in ("mcp-user-key", "xiyou-demo-token")))

    lookup = AsinReportFileClient(auth_client=SignedInUser(), corvo_url=base + "/api/")
    report = lookup.fetch(asin=" b0demo0001 ", site="us")
    print("report file:", report.asin, report.site, report.url)
    print("  selected record:", report.record)
    missing = lookup.fetch(asin="B0NOTHERE1", site="DE")
    print("no report:", missing.url, missing.record)
    print("  as an error:", AsinReportFileNotFoundError(asin=missing.asin, site=missing.site).to_dict())
finally:
    server.shutdown()
    server.server_close()
