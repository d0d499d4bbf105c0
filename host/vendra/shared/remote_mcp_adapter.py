"""Calls of tools on the remote vendra MCP server.

Command-line actions whose work happens on the server are forwarded as MCP
``tools/call`` requests. The transport is a remote client made by
``remote_client_factory(config_client)``; without a factory, a JSON-RPC
client over HTTP posts to the server address of the config client (its
``remote_mcp_url``) or of ``VENDRA_REMOTE_MCP_URL``.
"""

from __future__ import annotations

import itertools
import json
import os
from typing import Any, Callable

import httpx

from vendra.mcp.context import get_mcp_request_headers
from vendra.shared.exceptions import RemoteError

DEFAULT_TIMEOUT = 60.0


class RemoteMcpError(RemoteError):
    code = "REMOTE_MCP_ERROR"


class HttpMcpClient:
    """A minimal MCP client: one JSON-RPC ``tools/call`` per HTTP POST."""

    def __init__(self, url: str, headers: dict[str, str] | None = None, timeout: float = DEFAULT_TIMEOUT):
        self.url = url
        self.headers = dict(headers or {})
        self.timeout = timeout
        self._ids = itertools.count(1)

    def call_tool(self, name: str, arguments: dict[str, Any]) -> dict[str, Any] | None:
        request = {
            "jsonrpc": "2.0",
            "id": next(self._ids),
            "method": "tools/call",
            "params": {"name": name, "arguments": arguments},
        }
        try:
            response = httpx.post(self.url, json=request, headers=self.headers, timeout=self.timeout)
            reply = response.json()
        except (httpx.HTTPError, ValueError) as exc:
            raise RemoteMcpError(f"远端 MCP 工具 {name} 调用失败：{exc}") from exc
        if not isinstance(reply, dict):
            raise RemoteMcpError(f"远端 MCP 工具 {name} 的响应无法识别")
        if reply.get("error"):
            error = reply["error"]
            message = error.get("message") if isinstance(error, dict) else error
            raise RemoteMcpError(f"远端 MCP 工具 {name} 调用失败：{message}")
        result = reply.get("result")
        if not isinstance(result, dict):
            return None
        if result.get("isError"):
            raise RemoteMcpError(f"远端 MCP 工具 {name} 返回错误：{_text_of(result)}")
        if isinstance(result.get("structuredContent"), dict):
            return result["structuredContent"]
        text = _text_of(result)
        if not text:
            return None
        try:
            decoded = json.loads(text)
        except ValueError:
            return {"text": text}
        return decoded if isinstance(decoded, dict) else {"result": decoded}


def _text_of(result: dict[str, Any]) -> str:
    parts = [
        item.get("text", "")
        for item in result.get("content") or []
        if isinstance(item, dict) and item.get("type") == "text"
    ]
    return "".join(parts)


def _default_remote_client_factory(config_client: Any) -> HttpMcpClient:
    url = getattr(config_client, "remote_mcp_url", None) or os.environ.get("VENDRA_REMOTE_MCP_URL", "").strip()
    if not url:
        raise RemoteMcpError("未配置远端 MCP 服务地址（VENDRA_REMOTE_MCP_URL）")
    headers = {k: v for k, v in get_mcp_request_headers().items() if k.lower() == "x-mcp-api-key"}
    return HttpMcpClient(url, headers=headers)


class RemoteMcpAdapter:
    """Base of the integrations' bridges to remote MCP tools."""

    def __init__(
        self,
        config_client: Any = None,
        remote_client_factory: Callable[[Any], Any] | None = None,
    ) -> None:
        self.config_client = config_client
        self._remote_client_factory = remote_client_factory or _default_remote_client_factory
        self._remote_client: Any = None

    def _client(self) -> Any:
        if self._remote_client is None:
            self._remote_client = self._remote_client_factory(self.config_client)
        return self._remote_client

    def call_tool(self, name: str, arguments: dict[str, Any]) -> dict[str, Any] | None:
        return self._client().call_tool(name, arguments)
