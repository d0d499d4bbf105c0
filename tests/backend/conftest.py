"""Fixtures of the backend data-service clients' tests."""

from __future__ import annotations

import pytest

from backend_fakes import CorvoStub, RecordingAuth
from vendra.mcp.context import reset_mcp_request_headers, set_mcp_request_headers
from vendra.xiyou import pass_broker


@pytest.fixture(autouse=True)
def _quiet_and_fresh(monkeypatch):
    """Each test starts with the debug trace off and an empty credential memo."""
    monkeypatch.delenv(pass_broker.ENV_DEBUG_CREDENTIAL_REQUEST, raising=False)
    pass_broker._TOKEN_MEMO.clear()
    yield
    pass_broker._TOKEN_MEMO.clear()


@pytest.fixture(scope="session")
def _corvo_server():
    stub = CorvoStub()
    yield stub
    stub.close()


@pytest.fixture
def corvo(_corvo_server):
    _corvo_server.reset()
    yield _corvo_server
    _corvo_server.reset()


@pytest.fixture
def auth():
    return RecordingAuth()


@pytest.fixture
def mcp_request():
    """Serve as if inside an MCP request carrying the given headers."""
    tokens = []

    def enter(headers):
        tokens.append(set_mcp_request_headers(headers))

    yield enter
    for token in reversed(tokens):
        reset_mcp_request_headers(token)


@pytest.fixture
def clock(monkeypatch):
    """The memo's wall clock, set by the test."""

    class Clock:
        now = 1_000_000.0

        def time(self):
            return self.now

    fake = Clock()
    monkeypatch.setattr(pass_broker, "time", fake)
    return fake
