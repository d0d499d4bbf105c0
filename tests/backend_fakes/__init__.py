"""Fakes for the backend data-service clients' tests.

A real HTTP server on loopback stands in for the Corvo backend: each test
scripts its replies by path and reads back what arrived on the wire.
"""

from __future__ import annotations

import contextlib
import http.server
import json
import threading
import urllib.parse
from dataclasses import dataclass, field
from typing import Any

from vendra.mcp.context import reset_mcp_request_headers, set_mcp_request_headers


@dataclass
class Seen:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]  # lower-case names
    header_list: list[tuple[str, str]]


@dataclass
class Reply:
    status: int = 200
    body: str | bytes = ""
    headers: dict[str, str] = field(default_factory=dict)


class CorvoStub:
    """Scripted replies by path, or by path and the caller's Authorization
    header; every request is recorded."""

    def __init__(self) -> None:
        self.replies: dict[str | tuple[str, str], Reply] = {}
        self.seen: list[Seen] = []
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def reply(self, path: str, status: int = 200, body: Any = "", *, to: str | None = None,
              **headers: str) -> str:
        """Scripts the reply to `path`; with `to`, only for requests whose
        Authorization header is exactly that."""
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body, ensure_ascii=False)
            headers.setdefault("Content-Type", "application/json")
        self.replies[path if to is None else (path, to)] = Reply(status, body, headers)
        return self.base + path

    def paths(self) -> list[str]:
        return [s.path for s in self.seen]

    def reset(self) -> None:
        self.replies.clear()
        self.seen.clear()

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def _handler(self):
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (http.server's naming)
                split = urllib.parse.urlsplit(self.path)
                stub.seen.append(
                    Seen(
                        "GET",
                        split.path,
                        urllib.parse.parse_qs(split.query, keep_blank_values=True),
                        {k.lower(): v for k, v in self.headers.items()},
                        list(self.headers.items()),
                    )
                )
                caller = (split.path, self.headers.get("Authorization", ""))
                reply = stub.replies.get(caller) or stub.replies.get(split.path, Reply(404, "no route"))
                body = reply.body.encode("utf-8") if isinstance(reply.body, str) else reply.body
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args: Any) -> None:
                pass

        return Handler


class RecordingAuth:
    """The host's AuthClient calls the clients make, recorded."""

    def __init__(self, token: str = "session-bearer", local=None) -> None:
        self.token = token
        self.local = local or ({"Authorization": "Bearer local-jwt"}, {"vendra_session": "local-sess"})
        self.calls: list[tuple] = []

    def get_token_by_session(self, session_id, system):
        self.calls.append(("get_token_by_session", session_id, system))
        return self.token

    def build_request_auth(self, system):
        self.calls.append(("build_request_auth", system))
        headers, cookies = self.local
        return dict(headers), dict(cookies)


@contextlib.contextmanager
def mcp_headers(headers):
    token = set_mcp_request_headers(headers)
    try:
        yield
    finally:
        reset_mcp_request_headers(token)


class FakeResponse:
    """A response as an injected GET may return it: any attribute may be missing."""

    def __init__(self, payload=None, *, status=None, text=None, json_error=None):
        if status is not None:
            self.status_code = status
        if text is not None:
            self.text = text
        self._payload = payload
        self._json_error = json_error

    def json(self):
        if self._json_error is not None:
            raise self._json_error
        return self._payload


class RecordingGet:
    """An injected GET returning scripted responses (or raising) in turn."""

    def __init__(self, *results) -> None:
        self.results = list(results)
        self.calls: list[tuple[tuple, dict]] = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.results[0] if len(self.results) == 1 else self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result
