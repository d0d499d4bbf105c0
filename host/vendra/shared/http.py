"""Reading the JSON replies of the Corvo backend services."""

from __future__ import annotations

from typing import Any

from vendra.shared.exceptions import RemoteError

_OK_CODES = (0, 200, "0", "200")


class RemoteHttpError(RemoteError):
    code = "REMOTE_HTTP_ERROR"

    def __init__(self, status_code: int, message: str) -> None:
        super().__init__(message)
        self.status_code = status_code


class RemoteBusinessError(RemoteError):
    code = "REMOTE_BUSINESS_ERROR"

    def __init__(self, business_code: Any, message: str) -> None:
        super().__init__(message)
        self.business_code = business_code


class RemoteBadJsonError(RemoteError):
    code = "REMOTE_BAD_JSON"


def _reply_message(payload: Any) -> str | None:
    if not isinstance(payload, dict):
        return None
    error = payload.get("error")
    if isinstance(error, dict) and error.get("message"):
        return str(error["message"])
    for key in ("message", "msg"):
        if payload.get(key):
            return str(payload[key])
    return None


def parse_remote_response(
    response: Any,
    *,
    http_error_cls: type = RemoteHttpError,
    business_error_cls: type = RemoteBusinessError,
    bad_json_error_cls: type = RemoteBadJsonError,
) -> dict[str, Any]:
    """The decoded reply of a backend call, or the matching error raised.

    A status of 400 or more is an HTTP failure; a body that is not a JSON
    object is a bad reply; ``success`` false or a ``code`` other than 0/200
    is a business failure.
    """
    status = int(getattr(response, "status_code", 200) or 200)
    try:
        payload = response.json()
    except Exception:
        payload = None
        decoded = False
    else:
        decoded = True
    if status >= 400:
        message = _reply_message(payload) or f"远程服务返回 HTTP {status}"
        raise http_error_cls(status, message)
    if not decoded or not isinstance(payload, dict):
        raise bad_json_error_cls("远程服务返回的不是有效 JSON 对象")
    code = payload.get("code")
    if payload.get("success") is False or (code is not None and code not in _OK_CODES):
        message = _reply_message(payload) or "远程服务返回业务错误"
        raise business_error_cls(code if code is not None else "success=false", message)
    return payload
