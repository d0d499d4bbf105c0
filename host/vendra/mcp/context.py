"""Per-request context of the MCP server.

The server sets the headers of the request it is serving with
``set_mcp_request_headers``; the integrations read them back with
``get_mcp_request_headers`` (an empty map outside a request).
"""

from __future__ import annotations

import contextvars
from typing import Mapping

_REQUEST_HEADERS: contextvars.ContextVar[dict[str, str] | None] = contextvars.ContextVar(
    "vendra_mcp_request_headers", default=None
)


def get_mcp_request_headers() -> dict[str, str]:
    headers = _REQUEST_HEADERS.get()
    return dict(headers) if headers else {}


def set_mcp_request_headers(headers: Mapping[str, str] | None) -> contextvars.Token:
    return _REQUEST_HEADERS.set(dict(headers) if headers else None)


def reset_mcp_request_headers(token: contextvars.Token) -> None:
    _REQUEST_HEADERS.reset(token)
