"""Host authentication client for the Corvo backend.

The signed-in user's session and per-system JWTs are kept by
``vendra.auth.storage.key_locker``; this client reads them to authenticate
outgoing backend requests.
"""

from __future__ import annotations

import os
from typing import Any

CORVO_URL: str = os.environ.get("VENDRA_CORVO_URL", "").strip() or "https://corvo.vendra.app/api"

SESSION_COOKIE = "vendra_session"


class AuthError(Exception):
    """The user is not signed in, or a token could not be had."""


class AuthClient:
    def __init__(self, base_url: str | None = None, store: Any = None) -> None:
        self.base_url = (base_url or CORVO_URL).rstrip("/")
        self._store = store

    def _record(self) -> dict[str, Any]:
        store = self._store
        if store is None:
            from vendra.auth.storage.key_locker import KeyLocker

            store = self._store = KeyLocker()
        return store.load() or {}

    def get_session(self, system: str = "corvo") -> str | None:
        return self._record().get("session_id") or None

    def get_token_by_session(self, session_id: str, system: str = "corvo") -> str:
        tokens = self._record().get("tokens") or {}
        entry = tokens.get(system) or {}
        jwt = entry.get("jwt")
        if not jwt:
            raise AuthError(f"未找到 {system} 的访问令牌，请先运行 vendra auth login")
        return jwt

    def build_request_auth(self, system: str = "corvo") -> tuple[dict[str, str], dict[str, str]]:
        session_id = self.get_session(system)
        if not session_id:
            raise AuthError("未登录，请先运行 vendra auth login")
        headers = {"Authorization": f"Bearer {self.get_token_by_session(session_id, system)}"}
        cookies = {SESSION_COOKIE: session_id}
        return headers, cookies
