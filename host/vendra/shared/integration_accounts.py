"""Integration accounts handed out by the Corvo backend, per system.

The backend keeps the website accounts that the signed-in user (or the MCP
caller's API key) may use for an integration such as "seller_sprite". The
client authenticates with the MCP request's "X-MCP-API-Key" when it serves
an MCP request, else with the local session of ``vendra auth login``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import httpx

from vendra.auth import CORVO_URL, AuthClient
from vendra.mcp.context import get_mcp_request_headers

DEFAULT_TIMEOUT = 10.0
MCP_API_KEY_HEADER = "X-MCP-API-Key"


class IntegrationAccountError(Exception):
    """The backend did not deliver the integration accounts."""


@dataclass(frozen=True)
class IntegrationAccount:
    name: str
    username: str
    password: str = field(repr=False)


@dataclass(frozen=True)
class IntegrationAccountBundle:
    system: str
    accounts: list[IntegrationAccount]
    default_account: str = ""


def _mcp_api_key() -> str | None:
    for key, value in get_mcp_request_headers().items():
        if key.lower() == MCP_API_KEY_HEADER.lower() and isinstance(value, str) and value.strip():
            return value.strip()
    return None


class IntegrationAccountClient:
    def __init__(
        self,
        base_url: str | None = None,
        auth_client: AuthClient | None = None,
        http_get: Callable[..., Any] | None = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        self.base_url = (base_url or CORVO_URL).rstrip("/")
        self._auth_client = auth_client
        self._http_get = http_get or httpx.get
        self.timeout = timeout

    def _auth(self) -> tuple[dict[str, str], dict[str, str]]:
        api_key = _mcp_api_key()
        if api_key:
            return {MCP_API_KEY_HEADER: api_key}, {}
        auth = self._auth_client or AuthClient()
        try:
            return auth.build_request_auth("corvo")
        except Exception as exc:
            raise IntegrationAccountError(str(exc)) from exc

    def get_accounts(self, system: str) -> IntegrationAccountBundle | None:
        headers, cookies = self._auth()
        url = f"{self.base_url}/integrationAccounts/v1/{system}"
        try:
            response = self._http_get(url, headers=headers, cookies=cookies, timeout=self.timeout)
        except httpx.HTTPError as exc:
            raise IntegrationAccountError(f"请求集成账号失败：{exc}") from exc
        if response.status_code == 404:
            return None
        if response.status_code in (401, 403):
            raise IntegrationAccountError(f"未授权（HTTP {response.status_code}）")
        if response.status_code >= 400:
            raise IntegrationAccountError(f"HTTP {response.status_code}")
        try:
            body = response.json()
        except ValueError as exc:
            raise IntegrationAccountError("集成账号响应不是有效的 JSON") from exc
        data = body.get("data") if isinstance(body, dict) else None
        if not isinstance(data, dict):
            return None
        accounts = [
            IntegrationAccount(
                name=str(item.get("name") or ""),
                username=str(item.get("username") or ""),
                password=str(item.get("password") or ""),
            )
            for item in data.get("accounts") or []
            if isinstance(item, dict)
        ]
        return IntegrationAccountBundle(
            system=system,
            accounts=accounts,
            default_account=str(data.get("defaultAccount") or ""),
        )
