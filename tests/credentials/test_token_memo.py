"""The MCP server's per-user credential memo."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

import vendra
from vendra.auth.storage import key_locker
from vendra.mcp import token_memo

HOST_DIR = Path(vendra.__file__).resolve().parent.parent
NOW = datetime(2026, 1, 1, tzinfo=timezone.utc)


def frozen_clock(moment):
    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            return moment

    return Frozen


@pytest.fixture(autouse=True)
def fresh_registry(monkeypatch):
    monkeypatch.setattr(token_memo, "_mcp_token_memos", {})


@pytest.fixture
def frozen_now(monkeypatch):
    monkeypatch.setattr(token_memo, "datetime", frozen_clock(NOW))
    return NOW


@pytest.fixture
def user_dir(tmp_path):
    return tmp_path / "users" / "u1"


KeyLocker = key_locker.KeyLocker


def store_record(folder, record):
    KeyLocker(folder)._save(record)


class CountingLocker(KeyLocker):
    """A KeyLocker that counts builds and reads, and can hold a read."""

    builds = 0
    reads = 0
    gate: threading.Event | None = None
    gated_folder: str | None = None
    delay = 0.0

    def __init__(self, base_dir=None):
        type(self).builds += 1
        super().__init__(base_dir)

    def load(self):
        cls = type(self)
        cls.reads += 1
        if cls.delay:
            time.sleep(cls.delay)
        if cls.gate is not None and str(self.base_dir) == cls.gated_folder:
            cls.gate.wait(5)
        return super().load()


@pytest.fixture
def counting(monkeypatch):
    class Locker(CountingLocker):
        pass

    monkeypatch.setattr(key_locker, "KeyLocker", Locker)
    yield Locker
    if Locker.gate is not None:
        Locker.gate.set()


# ---------------------------------------------------------------- loading


def test_loading_the_memo_module_does_not_load_the_store(tmp_path):
    script = textwrap.dedent("""
        import sys
        import vendra.mcp.token_memo as m
        print("vendra.auth.storage.key_locker" in sys.modules)
        m.McpTokenMemo(sys.argv[1])
        print("vendra.auth.storage.key_locker" in sys.modules)
    """)
    env = {**os.environ, "PYTHONPATH": str(HOST_DIR)}
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "u")], env=env,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True"]


# ---------------------------------------------------------------- registry


def test_registry_keys(tmp_path, config_dir):
    folder = tmp_path / "u"
    assert token_memo.get_token_memo() is token_memo.get_token_memo()
    assert token_memo.get_token_memo(None) is token_memo.get_token_memo("")
    assert token_memo.get_token_memo(folder) is token_memo.get_token_memo(str(folder))
    with_slash = token_memo.get_token_memo(str(folder) + "/")
    assert with_slash is not token_memo.get_token_memo(folder)
    assert with_slash._store.base_dir == folder
    assert set(token_memo._mcp_token_memos) == {None, str(folder), str(folder) + "/"}
    assert token_memo.get_token_memo()._store.base_dir == config_dir
    assert token_memo.get_token_memo()._store._use_keyring is True
    assert token_memo.get_token_memo(folder)._store._use_keyring is False


def test_invalidating_an_unknown_folder_builds_and_reads_nothing(counting, user_dir):
    token_memo.invalidate_token_memo(user_dir)
    assert (counting.builds, counting.reads) == (0, 0)
    assert token_memo._mcp_token_memos == {}
    token_memo.get_token_memo(user_dir)
    assert (counting.builds, counting.reads) == (1, 1)


def test_one_build_for_a_new_folder_under_concurrent_callers(counting, user_dir):
    store_record(user_dir, {"session_id": "s"})
    counting.delay = 0.05
    barrier = threading.Barrier(32)
    memos = []

    def caller():
        barrier.wait()
        memos.append(token_memo.get_token_memo(str(user_dir)))

    threads = [threading.Thread(target=caller) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(memos) == 32 and all(m is memos[0] for m in memos)
    assert (counting.builds, counting.reads) == (1, 1)
    assert memos[0].get_session_id() == "s"


def test_a_build_does_not_block_callers_of_other_folders(counting, tmp_path):
    ready, slow = tmp_path / "ready", tmp_path / "slow"
    store_record(ready, {"session_id": "ready-user"})
    memo = token_memo.get_token_memo(ready)
    counting.gate, counting.gated_folder = threading.Event(), str(slow)

    builder = threading.Thread(target=token_memo.get_token_memo, args=(slow,))
    builder.start()
    deadline = time.monotonic() + 2
    while counting.reads < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert builder.is_alive(), "the slow build should still be waiting"

    started = time.monotonic()
    assert token_memo.get_token_memo(ready) is memo
    assert memo.get_session_id() == "ready-user"
    assert memo.is_authenticated() is False
    assert memo.list_tokens() == []
    assert time.monotonic() - started < 0.5

    counting.gate.set()
    builder.join(5)
    assert str(slow) in token_memo._mcp_token_memos


def test_a_slow_reload_leaves_the_getters_answering(counting, user_dir):
    store_record(user_dir, {"session_id": "before"})
    memo = token_memo.get_token_memo(user_dir)
    store_record(user_dir, {"session_id": "after"})
    counting.gate, counting.gated_folder = threading.Event(), str(user_dir)
    reload = threading.Thread(target=memo.invalidate)
    reload.start()
    time.sleep(0.05)
    assert memo.get_session_id() == "before"
    counting.gate.set()
    reload.join(5)
    assert memo.get_session_id() == "after"


def test_a_failed_build_registers_nothing(tmp_path):
    taken = tmp_path / "taken"
    taken.write_text("x")
    with pytest.raises(FileExistsError):
        token_memo.get_token_memo(taken)
    assert token_memo._mcp_token_memos == {}
    taken.unlink()
    assert token_memo.get_token_memo(taken).get_session_id() is None


def test_a_failed_reload_keeps_the_previous_copy(user_dir):
    store_record(user_dir, {"session_id": "kept"})
    memo = token_memo.get_token_memo(user_dir)

    def broken():
        raise RuntimeError("store failed")

    memo._store.load = broken
    with pytest.raises(RuntimeError):
        token_memo.invalidate_token_memo(user_dir)
    assert memo.get_session_id() == "kept"
    # The registry lock was released on the way out.
    assert token_memo._mcp_cache_lock.acquire(timeout=1)
    token_memo._mcp_cache_lock.release()


def test_changes_reach_the_memo_only_through_a_reload(user_dir):
    store = KeyLocker(user_dir)
    store.save_session("old-session", "old@example.com", "2999-01-01T00:00:00")
    memo = token_memo.get_token_memo(user_dir)
    store.save_session("new-session", "new@example.com", "2999-01-01T00:00:00")
    assert memo.get_session_id() == "old-session"
    token_memo.invalidate_token_memo(str(user_dir))
    assert (memo.get_session_id(), memo.get_email()) == ("new-session", "new@example.com")
    store.clear()
    memo.invalidate()
    assert (memo.get_session_id(), memo.get_email(), memo.list_tokens()) == (None, None, [])
    assert memo.is_authenticated() is False


def test_the_default_memo_reads_the_keychain(scripted):
    scripted.entries[("vendra-auth", "credentials")] = json.dumps(
        {"session_id": "kc", "tokens": {"corvo": {"jwt": "J", "expires_at": "2999-01-01"}}})
    memo = token_memo.get_token_memo()
    assert memo.get_session_id() == "kc" and memo.get_jwt() == "J"


# ---------------------------------------------------------------- getters


@pytest.mark.parametrize(
    "entry, answer, listed_after",
    [
        ({"jwt": "J", "expires_at": "2026-01-01T00:00:00+00:00"}, None, False),
        ({"jwt": "J", "expires_at": "2026-01-01T00:00:00Z"}, None, False),
        ({"jwt": "J", "expires_at": "2026-01-01"}, None, False),
        ({"jwt": "J", "expires_at": "2026-01-01T00:00:00.000001+00:00"}, "J", True),
        ({"jwt": "J", "expires_at": "2999-01-01T00:00:00"}, "J", True),
        ({"jwt": "J", "expires_at": "2026-01-02"}, "J", True),
        ({"jwt": "J", "expires_at": "2025-12-31T23:59:59+00:00"}, None, False),
        ({"jwt": "J", "expires_at": "2026-01-01T01:00:00+02:00"}, None, False),
        ({"jwt": "J", "expires_at": "2025-12-31T23:30:00-01:00"}, "J", True),
        ({"jwt": "J"}, None, False),
        ({"jwt": "J", "expires_at": "next tuesday"}, None, False),
        ({"jwt": "J", "expires_at": ""}, None, False),
        ({"jwt": "J", "expires_at": 1767225600}, None, False),
        ({"jwt": "J", "expires_at": "9999-12-31T23:59:59-23:59"}, "J", True),
        ({"jwt": "", "expires_at": "2999-01-01"}, None, True),
        ({"jwt": None, "expires_at": "2999-01-01"}, None, True),
        ({}, None, True),
        ("not an entry", None, True),
    ],
)
def test_get_jwt(user_dir, frozen_now, entry, answer, listed_after):
    store_record(user_dir, {"tokens": {"other": {"jwt": "O", "expires_at": "2999-01-01"},
                                       "corvo": entry}})
    memo = token_memo.get_token_memo(user_dir)
    assert memo.list_tokens() == ["other", "corvo"]
    assert memo.get_jwt() == answer
    assert memo.get_jwt("corvo") == answer
    assert ("corvo" in memo.list_tokens()) is listed_after
    assert memo.get_jwt("other") == "O"
    memo.invalidate()
    assert memo.list_tokens() == ["other", "corvo"]


@pytest.mark.parametrize("tokens", [None, [], "corvo", {"corvo": None}])
def test_get_jwt_with_tokens_of_another_kind(user_dir, tokens):
    store_record(user_dir, {"tokens": tokens})
    memo = token_memo.get_token_memo(user_dir)
    assert memo.get_jwt() is None
    assert memo.list_tokens() == (["corvo"] if isinstance(tokens, dict) else [])


def test_get_jwt_needs_a_text(user_dir):
    memo = token_memo.get_token_memo(user_dir)
    for system in (None, 1, b"corvo"):
        with pytest.raises(TypeError):
            memo.get_jwt(system)
    assert memo.get_jwt("missing") is None


TOKEN = "eyJhbGciOiJIUzI1NiJ9.dG9rZW4.c2lnbmF0dXJl"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda memo, folder: memo.get_jwt("corvo", TOKEN),
         "McpTokenMemo.get_jwt() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda memo, folder: memo.get_session_id(TOKEN),
         "McpTokenMemo.get_session_id() takes 1 positional argument but 2 were given"),
        (lambda memo, folder: memo.invalidate(token=TOKEN),
         "McpTokenMemo.invalidate() got an unexpected keyword argument 'token'"),
        (lambda memo, folder: token_memo.McpTokenMemo(folder, TOKEN),
         "McpTokenMemo.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda memo, folder: token_memo.get_token_memo(folder, TOKEN),
         "get_token_memo() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda memo, folder: token_memo.invalidate_token_memo(folder, jwt=TOKEN),
         "invalidate_token_memo() got an unexpected keyword argument 'jwt'"),
    ],
)
def test_wrong_calls_are_refused_as_python_would_without_the_token(user_dir, call, message):
    memo = token_memo.get_token_memo(user_dir)
    with pytest.raises(TypeError) as caught:
        call(memo, user_dir)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "record, authenticated",
    [
        ({"session_id": "s", "session_expires_at": "2026-01-01T00:00:01+00:00"}, True),
        ({"session_id": "s", "session_expires_at": "2999-01-01"}, True),
        ({"session_id": "s", "session_expires_at": "2026-01-01T00:00:00+00:00"}, False),
        ({"session_id": "s", "session_expires_at": "2026-01-01T00:00:00"}, False),
        ({"session_id": "s", "session_expires_at": "soon"}, False),
        ({"session_id": "s"}, False),
        ({"session_id": "", "session_expires_at": "2999-01-01"}, False),
        ({"session_expires_at": "2999-01-01"}, False),
        ({"session_id": "s", "session_expires_at": "2020-01-01",
          "tokens": {"corvo": {"jwt": "J", "expires_at": "2999-01-01"}}}, False),
        ({"session_id": "s", "session_expires_at": "2999-01-01",
          "tokens": {"corvo": {"jwt": "J", "expires_at": "2020-01-01"}}}, True),
    ],
)
def test_is_authenticated(user_dir, frozen_now, record, authenticated):
    store_record(user_dir, record)
    assert token_memo.get_token_memo(user_dir).is_authenticated() is authenticated


def test_getters_answer_from_memory(counting, user_dir):
    store_record(user_dir, {"session_id": "s", "email": "e@x", "session_expires_at": "2999-01-01",
                            "tokens": {"corvo": {"jwt": "J", "expires_at": "2999-01-01"}}})
    memo = token_memo.get_token_memo(user_dir)
    for _ in range(3):
        assert (memo.get_session_id(), memo.get_email(), memo.get_jwt(), memo.list_tokens(),
                memo.is_authenticated()) == ("s", "e@x", "J", ["corvo"], True)
    assert counting.reads == 1
    listed = memo.list_tokens()
    listed.append("x")
    assert memo.list_tokens() == ["corvo"]


def test_memo_state_is_locked_and_released(user_dir):
    memo = token_memo.McpTokenMemo(base_dir=str(user_dir))
    assert type(memo._lock) is type(threading.Lock())
    memo._data = None
    with pytest.raises(TypeError):
        memo.get_session_id()
    assert memo._lock.acquire(timeout=1)
    memo._lock.release()
