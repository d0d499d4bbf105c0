"""The credential record store: keychain first, else the encrypted file."""

from __future__ import annotations

import json
import os
import random
import stat
import subprocess
import sys
import textwrap
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import keyring
import keyring.errors
import pytest
from cryptography.exceptions import InvalidTag
from keyring.backends import fail, null

import vendra
import vendra.config
from deep_values import DEPTHS, bottom, decodes, nested

HOST_DIR = Path(vendra.__file__).resolve().parent.parent
SERVICE, ACCOUNT = "vendra-auth", "credentials"

READ_TIMEOUT = "Keychain 读取超时（%ds），降级到文件存储"
WRITE_TIMEOUT = "Keychain 写入超时（%ds），降级到文件存储"
READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
CLEAR_FAILED = "Keychain 清除失败（可能无存储记录）: %s"

SECRET_JWT = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.SIGNATURE-0123456789"
SECRET_SESSION = "sess-7f3a9c1e5b2d"


def mode_of(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def file_text(store) -> str:
    """The JSON text inside a store's credential file."""
    return store._crypto.decrypt(store._path.read_bytes())


def log_lines(caplog):
    return [(r.msg, r.args) for r in caplog.records if r.name == "vendra.auth.storage"]


def frozen_clock(moment):
    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            return moment

    return Frozen


@pytest.fixture
def folder_store(key_locker, tmp_path):
    return key_locker.KeyLocker(tmp_path / "user")


@pytest.fixture
def file_record(key_locker, config_dir):
    """A record already in the default store's file (written while keyring's
    fail backend is in place, so it could only go to the file)."""
    record = {"session_id": "from-file", "email": "file@example.com", "tokens": {}}
    current = keyring.get_keyring()
    keyring.set_keyring(fail.Keyring())
    key_locker.KeyLocker()._save(record)
    keyring.set_keyring(current)
    assert (config_dir / "credentials.bin").exists()
    return record


# ---------------------------------------------------------------- the file


def test_folder_store_keeps_the_record_in_its_file_only(key_locker, scripted, tmp_path,
                                                        permissive_umask):
    folder = tmp_path / "users" / "u1"
    store = key_locker.KeyLocker(folder)
    assert store.base_dir == folder and store._use_keyring is False
    assert mode_of(folder) == 0o700

    assert store.load() is None
    store.save_session(SECRET_SESSION, "user@example.com", "2030-01-01T00:00:00+00:00")
    store.save_token("corvo", SECRET_JWT, 3600)
    record = store.load()
    assert record["session_id"] == SECRET_SESSION
    assert record["tokens"]["corvo"]["jwt"] == SECRET_JWT
    assert mode_of(folder / "credentials.bin") == 0o600
    assert mode_of(folder / ".key") == 0o600
    assert sorted(os.listdir(folder)) == [".key", "credentials.bin"]

    assert store.remove_token("corvo") is True
    store.clear()
    assert sorted(os.listdir(folder)) == [".key"]
    assert store.load() is None
    assert scripted.calls == []


def test_file_holds_exactly_the_encrypted_json_text_and_no_secret(folder_store):
    folder_store.save_session(SECRET_SESSION, "用户@example.com", "2030-01-01T00:00:00Z",
                              device_code="dev-1")
    folder_store.save_token("corvo", SECRET_JWT, 60)
    raw = folder_store._path.read_bytes()
    for secret in (SECRET_JWT, SECRET_SESSION, "example.com", "session_id", "dev-1"):
        assert secret.encode() not in raw

    record = folder_store.load()
    assert file_text(folder_store) == json.dumps(record)
    assert file_text(folder_store).startswith(
        '{"session_id": "sess-7f3a9c1e5b2d", "email": "\\u7528\\u6237@example.com", '
        '"session_expires_at": "2030-01-01T00:00:00Z", "tokens": {"corvo": {"jwt": ')
    # Each write encrypts afresh: the same record never gives the same bytes.
    folder_store._save(record)
    assert folder_store._path.read_bytes() != raw


def test_modes_under_a_permissive_umask(key_locker, tmp_path, config_dir, permissive_umask):
    own = tmp_path / "own"
    own.mkdir(mode=0o755)
    os.chmod(own, 0o755)
    store = key_locker.KeyLocker(str(own))
    store.save_token("corvo", "j", 10)
    assert mode_of(own) == 0o700
    assert mode_of(own / "credentials.bin") == 0o600

    # The configuration folder is the host's: created when missing, its
    # mode left as created.
    default = key_locker.KeyLocker()
    assert default.base_dir == config_dir
    assert mode_of(config_dir) == 0o777
    default._save({"a": 1})
    assert mode_of(config_dir / "credentials.bin") == 0o600


@pytest.mark.parametrize("base_dir", [None, ""])
def test_no_folder_or_an_empty_text_is_the_default_store(key_locker, config_dir, base_dir):
    store = key_locker.KeyLocker(base_dir)
    assert store.base_dir == config_dir
    assert store._use_keyring is True
    assert store._path == config_dir / "credentials.bin"


def test_the_configuration_folder_handed_in_still_switches_the_keychain_off(key_locker,
                                                                            config_dir):
    assert key_locker.KeyLocker(base_dir=config_dir)._use_keyring is False


@pytest.mark.parametrize("handed_in", [True, False])
def test_a_file_in_place_of_the_folder(key_locker, tmp_path, monkeypatch, handed_in):
    taken = tmp_path / "taken"
    taken.write_text("x")
    if not handed_in:
        monkeypatch.setattr(vendra.config, "CONFIG_DIR", taken)
    with pytest.raises(FileExistsError) as caught:
        key_locker.KeyLocker(taken if handed_in else None)
    assert str(caught.value) == (
        f"配置文件路径被非目录文件占用: {taken}\n请手动删除该文件后重试: rm \"{taken}\"")


def test_construction_needs_the_configuration_setting(key_locker, monkeypatch, tmp_path):
    monkeypatch.delattr(vendra.config, "CONFIG_DIR")
    with pytest.raises(AttributeError):
        key_locker.KeyLocker(tmp_path / "user")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, m: s.save_token("corvo", SECRET_JWT),
         "KeyLocker.save_token() missing 1 required positional argument: 'expires_in'"),
        (lambda s, m: s.save_session(SECRET_SESSION, "e", "x", None, SECRET_JWT),
         "KeyLocker.save_session() takes from 4 to 5 positional arguments but 6 were given"),
        (lambda s, m: s.save_token("corvo", expires_in=1, jwt_text=SECRET_JWT),
         "KeyLocker.save_token() got an unexpected keyword argument 'jwt_text'"),
        (lambda s, m: s.load(SECRET_JWT),
         "KeyLocker.load() takes 1 positional argument but 2 were given"),
        (lambda s, m: s.clear(SECRET_SESSION),
         "KeyLocker.clear() takes 1 positional argument but 2 were given"),
        (lambda s, m: m.KeyLocker(None, SECRET_JWT),
         "KeyLocker.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda s, m: m._keyring_call(fn=print, text=json.dumps({"jwt": SECRET_JWT})),
         "_keyring_call() got an unexpected keyword argument 'text'"),
    ],
)
def test_arguments_are_never_echoed(key_locker, folder_store, call, message):
    # Refused as a Python def with the same parameters refuses the call.
    with pytest.raises(TypeError) as caught:
        call(folder_store, key_locker)
    assert str(caught.value) == message


# ---------------------------------------------------------------- record rules


@pytest.mark.parametrize(
    "stored, session_id, email, keeps_tokens",
    [
        ({"session_id": "s1", "email": "a@x"}, "s1", "a@x", True),
        ({"session_id": "s1", "email": "a@x"}, "s2", "a@x", False),
        ({"session_id": "s1", "email": "a@x"}, "s1", "b@x", False),
        ({"session_id": "", "email": ""}, "s2", "b@x", True),
        ({}, "s2", "b@x", True),
        ({"session_id": None, "email": "a@x"}, "s2", "a@x", True),
    ],
)
def test_save_session_empties_tokens_only_when_the_identity_changes(
        folder_store, stored, session_id, email, keeps_tokens):
    tokens = {"corvo": {"jwt": "j", "expires_at": "x", "saved_at": 1}}
    folder_store._save({**stored, "tokens": tokens, "extra": [1, {"k": None}]})
    folder_store.save_session(session_id, email, "2030-01-01")
    record = folder_store.load()
    assert record["tokens"] == (tokens if keeps_tokens else {})
    assert record["extra"] == [1, {"k": None}]
    assert (record["session_id"], record["email"], record["session_expires_at"]) == (
        session_id, email, "2030-01-01")


def test_key_order_new_keys_appended_after_existing_ones(folder_store):
    folder_store.save_token("corvo", "j", 5)
    assert list(folder_store.load()) == ["tokens"]
    folder_store.save_session("s", "e", "t")
    assert list(folder_store.load()) == ["tokens", "session_id", "email", "session_expires_at"]
    folder_store.save_session("s", "e", "t", device_code="d")
    assert list(folder_store.load())[-1] == "device_code"


def test_save_session_fresh_record_order(folder_store):
    folder_store.save_session("s", "e", "t", "d")
    assert list(folder_store.load()) == [
        "session_id", "email", "session_expires_at", "tokens", "device_code"]


@pytest.mark.parametrize("device_code, expected", [(None, "old"), ("", ""), ("new", "new")])
def test_device_code_is_only_replaced_when_given(folder_store, device_code, expected):
    folder_store.save_session("s", "e", "t", device_code="old")
    folder_store.save_session("s", "e", "t", device_code=device_code)
    assert folder_store.load()["device_code"] == expected


@pytest.mark.parametrize(
    "moment, expires_in, expires_at, saved_at",
    [
        (datetime(2026, 1, 1, 0, 0, 0, 500000, tzinfo=timezone.utc), 3600,
         "2026-01-01T01:00:00.500000+00:00", 1767225600),
        (datetime(2026, 1, 1, tzinfo=timezone.utc), 3600, "2026-01-01T01:00:00+00:00",
         1767225600),
        (datetime(2026, 1, 1, tzinfo=timezone.utc), 0, "2026-01-01T00:00:00+00:00", 1767225600),
        (datetime(2026, 1, 1, tzinfo=timezone.utc), -86400, "2025-12-31T00:00:00+00:00",
         1767225600),
    ],
)
def test_save_token_entry(folder_store, key_locker, monkeypatch, moment, expires_in,
                          expires_at, saved_at):
    monkeypatch.setattr(key_locker, "datetime", frozen_clock(moment))
    folder_store.save_token("corvo", "jwt-1", expires_in)
    assert folder_store.load() == {
        "tokens": {"corvo": {"jwt": "jwt-1", "expires_at": expires_at, "saved_at": saved_at}}}


def test_save_token_replaces_one_entry_in_place(folder_store):
    for system in ("a", "corvo", "b"):
        folder_store.save_token(system, f"{system}-1", 10)
    folder_store.save_token("corvo", "corvo-2", 10)
    tokens = folder_store.load()["tokens"]
    assert list(tokens) == ["a", "corvo", "b"]
    assert tokens["corvo"]["jwt"] == "corvo-2"
    assert list(tokens["corvo"]) == ["jwt", "expires_at", "saved_at"]


@pytest.mark.parametrize("expires_in", [10**12, -(10**12), 9000 * 366 * 86400])
def test_expiry_outside_the_calendar_writes_nothing(folder_store, expires_in):
    folder_store.save_session("s", "e", "t")
    before = folder_store._path.read_bytes()
    with pytest.raises(OverflowError):
        folder_store.save_token("corvo", "j", expires_in)
    assert folder_store._path.read_bytes() == before


def test_tokens_of_another_kind(folder_store):
    folder_store._save({"session_id": "s", "email": "e", "tokens": ["corvo"]})
    before = folder_store._path.read_bytes()
    with pytest.raises(TypeError):
        folder_store.save_token("corvo", "j", 10)
    assert folder_store.remove_token("corvo") is False
    assert folder_store._path.read_bytes() == before

    folder_store.save_session("s", "e", "t")
    assert folder_store.load()["tokens"] == ["corvo"]
    folder_store.save_session("other", "e", "t")
    assert folder_store.load()["tokens"] == {}


def test_remove_token(folder_store):
    assert folder_store.remove_token("corvo") is False
    assert not folder_store._path.exists()

    folder_store.save_token("corvo", "j", 10)
    assert folder_store.remove_token("missing") is False
    assert folder_store.remove_token("corvo") is True
    assert folder_store.load() == {"tokens": {}}


def test_load_returns_a_new_record_each_time(folder_store):
    folder_store.save_session("s", "e", "t")
    first = folder_store.load()
    first["tokens"]["x"] = 1
    assert folder_store.load()["tokens"] == {}


# ---------------------------------------------------------------- unreadable files


def flip_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def truncate(path):
    path.write_bytes(path.read_bytes()[:-5])


def replace_key(path):
    (path.parent / ".key").write_bytes(os.urandom(32))


def json_list(path):
    from vendra.auth.storage.crypto import Crypto

    path.write_bytes(Crypto(path.parent / ".key").encrypt("[1, 2]"))


def not_json(path):
    from vendra.auth.storage.crypto import Crypto

    path.write_bytes(Crypto(path.parent / ".key").encrypt("{not json"))


@pytest.mark.parametrize("damage", [flip_byte, truncate, replace_key, json_list, not_json,
                                    lambda p: p.write_bytes(b"")])
def test_an_unreadable_file_is_deleted(folder_store, store_log, damage):
    folder_store.save_session(SECRET_SESSION, "e", "t")
    damage(folder_store._path)
    assert folder_store.load() is None
    assert not folder_store._path.exists()
    assert (folder_store.base_dir / ".key").exists()
    assert log_lines(store_log) == []


def test_a_file_holding_json_null_stays(folder_store):
    from vendra.auth.storage.crypto import Crypto

    folder_store._path.write_bytes(Crypto(folder_store.base_dir / ".key").encrypt("null"))
    assert folder_store.load() is None
    assert folder_store._path.exists()


def test_a_passing_read_failure_keeps_the_file(folder_store, monkeypatch):
    folder_store.save_session("s", "e", "t")

    def busy(blob):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(folder_store._crypto, "decrypt", busy)
    assert folder_store.load() is None
    assert folder_store._path.exists()
    monkeypatch.undo()
    assert folder_store.load()["session_id"] == "s"


def test_a_folder_in_place_of_the_file_is_left_alone(folder_store):
    folder_store._path.mkdir()
    assert folder_store.load() is None
    assert folder_store._path.is_dir()


def test_a_good_file_saved_meanwhile_is_not_deleted(key_locker, tmp_path):
    """A damaged file replaced by a concurrent save while it was being read:
    the good file that took its place stays."""
    folder = tmp_path / "user"
    reader, writer = key_locker.KeyLocker(folder), key_locker.KeyLocker(folder)
    writer.save_session("old", "e", "t")
    flip_byte(writer._path)
    real_decrypt = reader._crypto.decrypt

    def decrypt_while_a_save_lands(blob):
        writer.save_session("new", "e", "t")
        return real_decrypt(blob)

    reader._crypto.decrypt = decrypt_while_a_save_lands
    assert reader.load() is None
    assert writer.load()["session_id"] == "new"


def test_random_file_content_never_crashes(folder_store):
    rng = random.Random(8)
    folder_store.save_session("s", "e", "t")
    good = folder_store._path.read_bytes()
    for _ in range(20000):
        if rng.random() < 0.5:
            blob = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
        else:
            blob = bytearray(good)
            for _ in range(rng.randrange(1, 4)):
                blob[rng.randrange(len(blob))] = rng.randrange(256)
            blob = bytes(blob)
        folder_store._path.write_bytes(blob)
        result = folder_store.load()
        assert result is None or result == {"session_id": "s", "email": "e",
                                            "session_expires_at": "t", "tokens": {}}


def test_a_writer_process_never_shows_a_missing_or_broken_record(key_locker, tmp_path):
    folder = tmp_path / "shared"
    reader = key_locker.KeyLocker(folder)
    reader._save({"session_id": "s-first", "tokens": {}})
    script = textwrap.dedent("""
        import sys, time
        from vendra.auth.storage.key_locker import KeyLocker
        store = KeyLocker(sys.argv[1])
        deadline = time.monotonic() + float(sys.argv[2])
        count = 0
        while time.monotonic() < deadline:
            store._save({"session_id": f"s-{count}", "tokens": {"corvo": {"jwt": "x" * (count % 300)}}})
            count += 1
        print(count)
    """)
    env = {**os.environ, "PYTHONPATH": str(HOST_DIR)}
    child = subprocess.Popen([sys.executable, "-c", script, str(folder), "1.5"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    loads = 0
    while child.poll() is None:
        record = reader.load()
        assert record is not None and record["session_id"].startswith("s-")
        loads += 1
    out, err = child.communicate()
    assert child.returncode == 0, err
    assert int(out) > 10 and loads > 10
    assert reader.load() is not None
    assert sorted(os.listdir(folder)) == [".key", "credentials.bin"]


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("where", ["file", "keychain"])
def test_a_deep_record_is_read_and_carried_along_as_the_running_json_decodes_it(
        key_locker, scripted, tmp_path, store_log, depth, where):
    from vendra.auth.storage.crypto import Crypto
    from vendra.mcp.token_memo import McpTokenMemo

    deep = nested(depth, '"bottom"')
    text = '{"session_id": "s", "extra": ' + deep + "}"
    if where == "file":
        folder = tmp_path / "user"
        store = key_locker.KeyLocker(folder)
        store._path.write_bytes(Crypto(folder / ".key").encrypt(text))
        stored = lambda: file_text(store)  # noqa: E731
    else:
        store = key_locker.KeyLocker()
        scripted.entries[(SERVICE, ACCOUNT)] = text
        stored = lambda: scripted.entries[(SERVICE, ACCOUNT)]  # noqa: E731
    decoded = decodes(text)
    if where == "file":
        assert McpTokenMemo(folder).get_session_id() == ("s" if decoded else None)
    record = store.load()
    store.save_session("s", "e", "t")
    fresh = '"email": "e", "session_expires_at": "t", "tokens": {}}'
    if decoded:
        assert list(record) == ["session_id", "extra"]
        assert bottom(record["extra"], depth) == "bottom"
        # The unknown member goes back as it came, in its place.
        assert stored() == '{"session_id": "s", "extra": ' + deep + ", " + fresh
    else:
        # Unreadable, as text that is not JSON: the file is deleted, each
        # keychain read (the load's and the save's) logged; the save starts
        # afresh.
        assert record is None
        assert stored() == '{"session_id": "s", ' + fresh
        assert [msg for msg, _ in log_lines(store_log)] == ([] if where == "file" else [READ_FAILED] * 2)


# ---------------------------------------------------------------- the keychain


def test_keychain_record_wins_and_the_file_is_not_read(key_locker, scripted, file_record,
                                                       config_dir):
    flip_byte(config_dir / "credentials.bin")
    scripted.entries[(SERVICE, ACCOUNT)] = json.dumps({"session_id": "from-keychain"})
    assert key_locker.KeyLocker().load() == {"session_id": "from-keychain"}
    assert (config_dir / "credentials.bin").exists()
    assert scripted.calls == [("get", SERVICE, ACCOUNT)]


def test_keychain_null_means_no_record(key_locker, scripted, file_record):
    scripted.answer("null")
    assert key_locker.KeyLocker().load() is None


@pytest.mark.parametrize("text", [None, ""])
def test_an_empty_keychain_falls_back_quietly(key_locker, scripted, file_record, store_log,
                                              text):
    scripted.answer(text)
    assert key_locker.KeyLocker().load() == file_record
    assert log_lines(store_log) == []


@pytest.mark.parametrize(
    "text",
    [f'["{SECRET_JWT}"]', f"not json {SECRET_JWT}", "42", '"a text"', b"\xff" + SECRET_JWT.encode(),
     12345],
)
def test_bad_keychain_text_is_logged_without_the_secret(key_locker, scripted, file_record,
                                                        store_log, text):
    scripted.answer(text)
    assert key_locker.KeyLocker().load() == file_record
    lines = log_lines(store_log)
    assert [msg for msg, _ in lines] == [READ_FAILED]
    (arg,) = lines[0][1]
    assert isinstance(arg, str) and SECRET_JWT not in arg
    assert SECRET_JWT not in store_log.text


@pytest.mark.parametrize(
    "error, logged",
    [
        (keyring.errors.NoKeyringError("no keychain"), []),
        (keyring.errors.KeyringLocked("locked"), [(READ_FAILED, ("locked",))]),
        (RuntimeError("backend broke"), [(READ_FAILED, ("backend broke",))]),
    ],
)
def test_keychain_read_errors(key_locker, scripted, file_record, store_log, error, logged):
    scripted.error = error
    assert key_locker.KeyLocker().load() == file_record
    assert log_lines(store_log) == logged


def test_slow_keychain_read_falls_back_to_the_file(key_locker, scripted, file_record, store_log,
                                                   short_timeout):
    scripted.delay = 5
    scripted.entries[(SERVICE, ACCOUNT)] = json.dumps({"session_id": "late"})
    started = time.monotonic()
    assert key_locker.KeyLocker().load() == file_record
    assert time.monotonic() - started < 1.5
    assert log_lines(store_log) == [(READ_TIMEOUT, (0.1,))]


def test_a_slow_backend_check_counts_within_the_time_out(key_locker, scripted, store_log,
                                                          short_timeout):
    """Asking the backend for its priority may be as slow as the keychain
    itself; neither a read nor a write waits for it past the time-out."""
    type(scripted).priority_delay = 5
    store = key_locker.KeyLocker()
    started = time.monotonic()
    store._save({"session_id": "s"})
    assert store.load() == {"session_id": "s"}
    assert time.monotonic() - started < 1.5
    assert log_lines(store_log) == [(WRITE_TIMEOUT, (0.1,)), (READ_TIMEOUT, (0.1,))]


def test_a_hung_keychain_holds_a_read_for_three_seconds(key_locker, scripted, file_record,
                                                        store_log):
    scripted.delay = 10
    started = time.monotonic()
    assert key_locker.KeyLocker().load() == file_record
    waited = time.monotonic() - started
    assert 2.9 <= waited < 4.5
    assert log_lines(store_log) == [(READ_TIMEOUT, (3,))]
    assert store_log.records[0].getMessage() == "Keychain 读取超时（3s），降级到文件存储"


def test_keychain_save_goes_to_the_keychain_only(key_locker, scripted, config_dir):
    store = key_locker.KeyLocker()
    store.save_session("s", "e", "t")
    store.save_token("corvo", SECRET_JWT, 60)
    assert not (config_dir / "credentials.bin").exists()
    stored = json.loads(scripted.entries[(SERVICE, ACCOUNT)])
    assert stored == store.load()
    assert stored["tokens"]["corvo"]["jwt"] == SECRET_JWT


def test_a_keychain_save_removes_an_older_fallback_file(key_locker, scripted, config_dir,
                                                        file_record):
    """Once the keychain holds the newest record, a file left by an earlier
    fall-back would bring an older (or another user's) record back whenever
    the keychain fails to answer."""
    store = key_locker.KeyLocker()
    store.save_session("newer", "new@example.com", "t")
    assert not (config_dir / "credentials.bin").exists()
    scripted.error = RuntimeError("locked now")
    assert store.load() is None


def test_slow_keychain_save_goes_to_the_file(key_locker, scripted, config_dir, store_log,
                                             short_timeout, permissive_umask):
    scripted.delay = 5
    store = key_locker.KeyLocker()
    store._save({"session_id": "s"})
    assert log_lines(store_log) == [(WRITE_TIMEOUT, (0.1,))]
    assert mode_of(config_dir / "credentials.bin") == 0o600
    scripted.delay = 0
    scripted.error = keyring.errors.NoKeyringError()
    assert store.load() == {"session_id": "s"}


@pytest.mark.parametrize(
    "error, logged",
    [
        (keyring.errors.NoKeyringError("no keychain"), []),
        (keyring.errors.PasswordSetError("denied"), [(WRITE_FAILED, ("denied",))]),
    ],
)
def test_keychain_write_errors_fall_back_to_the_file(key_locker, scripted, config_dir, store_log,
                                                     error, logged):
    store = key_locker.KeyLocker()
    scripted.error = error
    store._save({"session_id": "s"})
    assert store.load() == {"session_id": "s"}
    assert (config_dir / "credentials.bin").exists()
    # Read failures are logged too; only the write's line is checked here.
    assert [line for line in log_lines(store_log) if line[0] == WRITE_FAILED] == logged


def test_keyring_fail_backend_uses_the_file_without_a_message(key_locker, config_dir,
                                                              store_log):
    keyring.set_keyring(fail.Keyring())
    store = key_locker.KeyLocker()
    store.save_session("s", "e", "t")
    store.save_token("corvo", "j", 10)
    assert store.load()["tokens"]["corvo"]["jwt"] == "j"
    assert (config_dir / "credentials.bin").exists()
    assert log_lines(store_log) == []
    store.clear()
    assert [msg for msg, _ in log_lines(store_log)] == [CLEAR_FAILED]
    assert not (config_dir / "credentials.bin").exists()


def test_keyring_null_backend_counts_as_no_keychain(key_locker, config_dir):
    """The null backend accepts every save and stores nothing: saving there
    would lose the record."""
    keyring.set_keyring(null.Keyring())
    store = key_locker.KeyLocker()
    store.save_session("s", "e", "t")
    assert (config_dir / "credentials.bin").exists()
    assert store.load()["session_id"] == "s"


def test_clear_removes_both_copies_and_keeps_the_key(key_locker, scripted, config_dir,
                                                     store_log):
    store = key_locker.KeyLocker()
    store._save({"session_id": "keychain"})
    scripted.error = keyring.errors.NoKeyringError()
    store._save({"session_id": "file"})
    scripted.error = None
    assert (config_dir / "credentials.bin").exists() and scripted.entries

    store.clear()
    assert scripted.entries == {}
    assert sorted(os.listdir(config_dir)) == [".key"]
    assert log_lines(store_log) == []

    store.clear()
    assert log_lines(store_log) == [(CLEAR_FAILED, ("no such entry",))]


def test_clear_deletes_the_keychain_entry_without_a_time_out(key_locker, scripted,
                                                             short_timeout):
    store = key_locker.KeyLocker()
    scripted.entries[(SERVICE, ACCOUNT)] = "{}"
    original = scripted.delete_password
    seen = []

    def slow_delete(service, username):
        time.sleep(0.3)
        seen.append(threading.current_thread() is threading.main_thread())
        original(service, username)

    scripted.delete_password = slow_delete
    store.clear()
    assert seen == [True] and scripted.entries == {}


def test_nothing_stored_anywhere(key_locker, scripted):
    store = key_locker.KeyLocker()
    assert store.load() is None
    assert store.remove_token("corvo") is False
    assert [call[0] for call in scripted.calls] == ["get", "get"]


# ---------------------------------------------------------------- _keyring_call


def test_keyring_call_returns_the_result(key_locker):
    assert key_locker._keyring_call(lambda a, b: a + b, 2, 3) == (5, "ok")
    assert key_locker._keyring_call(lambda: None) == (None, "ok")


def test_keyring_call_raises_the_same_error(key_locker):
    error = keyring.errors.KeyringError("boom")

    def failing():
        raise error

    with pytest.raises(keyring.errors.KeyringError) as caught:
        key_locker._keyring_call(failing)
    assert caught.value is error


def test_keyring_call_abandons_a_slow_call_on_a_daemon_thread(key_locker, short_timeout):
    release = threading.Event()
    threads = []

    def slow():
        threads.append(threading.current_thread())
        release.wait(5)
        return "late"

    assert key_locker._keyring_call(slow) == (None, "timeout")
    assert threads[0].daemon and threads[0].is_alive()
    release.set()
    threads[0].join(2)


def test_without_the_keychain_library_the_file_is_used(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["keyring"] = None
        from vendra.auth.storage import key_locker
        store = key_locker.KeyLocker()
        store.save_session("s", "e", "t")
        print(key_locker._KEYRING_AVAILABLE, store._use_keyring, store.load()["session_id"])
    """)
    env = {**os.environ, "PYTHONPATH": str(HOST_DIR), "VENDRA_CONFIG_DIR": str(tmp_path / "c")}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "False", "s"]
    assert (tmp_path / "c" / "credentials.bin").exists()


def test_crypto_rejects_a_wrong_key(tmp_path):
    from vendra.auth.storage.crypto import Crypto

    blob = Crypto(tmp_path / "a.key").encrypt("{}")
    (tmp_path / "b.key").write_bytes(os.urandom(32))
    with pytest.raises(InvalidTag):
        Crypto(tmp_path / "b.key").decrypt(blob)
    assert Crypto(tmp_path / "a.key").decrypt(blob) == "{}"
    assert mode_of(tmp_path / "a.key") == 0o600 and len((tmp_path / "a.key").read_bytes()) == 32
    # No key, no decryption, and no new key made up for it.
    with pytest.raises(FileNotFoundError):
        Crypto(tmp_path / "c.key").decrypt(blob)
    assert not (tmp_path / "c.key").exists()
