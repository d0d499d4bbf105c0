"""Host objects at the credential store's and the memo's boundaries.

Keychain errors with texts of their own, stored records that are dict
subclasses, locks that fail to be left, and a keychain call still running
when the process exits: each is met as the same code written in Python
meets it.
"""

from __future__ import annotations

import os
import tempfile
import textwrap
import threading

import keyring
import pytest

from isolated import run_python
from vendra.mcp import token_memo


def outcome(call):
    """What a call gave: its result, or its error (type, text) with the type
    and text of the error it was raised while handling."""
    try:
        return ("ok", call())
    except BaseException as error:  # an interrupt included
        context = error.__context__
        return ("raise", type(error).__name__, str(error),
                context and (type(context).__name__, str(context)))


# ---------------------------------------------------------------- keychain error texts


class Text(Exception):
    """A keychain error whose text is `shown`, or raises it when it is an error."""

    def __init__(self, shown):
        super().__init__()
        self.shown = shown

    def __str__(self):
        if isinstance(self.shown, BaseException):
            raise self.shown
        return self.shown


def python_error_text(error):
    """The error's text for the log line, as the store's Python takes it in
    the `except` block that caught the keychain error."""
    try:
        raise error
    except Exception as handled:
        try:
            return str(handled)
        except Exception:
            return type(handled).__name__


def raised(call):
    """What a call gave: its result, or its error (type, text) and the error
    it was raised while handling (its __context__, by identity)."""
    try:
        return ("ok", call()), None
    except BaseException as error:  # an interrupt included
        return ("raise", type(error).__name__, str(error)), error.__context__


SHOWN = {"text": lambda: "plain text", "error": lambda: ValueError("no text"),
         "interrupt": KeyboardInterrupt}


@pytest.mark.parametrize("operation", ["load", "save", "clear"])
@pytest.mark.parametrize("shown", list(SHOWN))
def test_keychain_error_texts(key_locker, scripted, store_log, operation, shown):
    scripted.error = Text(SHOWN[shown]())
    store = key_locker.KeyLocker()
    calls = {"load": store.load, "save": lambda: store._save({}), "clear": store.clear}
    got, got_context = raised(calls[operation])
    twin_error = Text(SHOWN[shown]())
    expected, expected_context = raised(lambda: python_error_text(twin_error))
    if expected[0] == "ok":
        assert got[0] == "ok"
        assert [r.args for r in store_log.records] == [(expected[1],)]
    else:
        # Raised while the keychain's error is handled: that error is its context.
        assert got == expected
        assert expected_context is twin_error and got_context is scripted.error


# ---------------------------------------------------------------- clean-up after a failure
#
# A failed write closes its temporary file and removes it, and a file that
# does not decrypt is removed, each while the failure is handled. Only what
# the clean-up is there to tolerate is dropped (a save reports its own error
# rather than a failure to remove its temporary file; the damaged file may
# be gone already); anything else, an interrupt first, goes on with the
# failure as its context.


CLEANUP_ERRORS = {
    "interrupt": KeyboardInterrupt,
    "already gone": lambda: FileNotFoundError(2, "No such file or directory"),
    "refused": lambda: PermissionError(13, "Permission denied"),
    "odd": lambda: RuntimeError("odd clean-up"),
}


class FailingWrite:
    """A temporary file whose write fails and whose closing raises `error`."""

    def __init__(self, handle, error):
        self.handle, self.error = handle, error

    def fileno(self):
        return self.handle.fileno()

    def write(self, data):
        raise OSError(28, "No space left on device")

    def close(self):
        self.handle.close()
        raise self.error

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def python_write(folder, target):
    """The store's write of its file, in Python."""
    fd, tmp = tempfile.mkstemp(dir=folder)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(b"sealed")
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def python_discard(path, decrypt):
    """The store's reading of a file that does not decrypt, in Python."""
    try:
        decrypt()
    except Exception:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return None


@pytest.mark.parametrize("cleanup_error", list(CLEANUP_ERRORS))
@pytest.mark.parametrize("failure", ["replace refused", "write refused", "damaged file"])
def test_clean_up_errors_pass_as_python_s_except_lets_them(key_locker, tmp_path, monkeypatch,
                                                          failure, cleanup_error):
    store = key_locker.KeyLocker(tmp_path / "store")
    store._save({})  # the key exists before the file system misbehaves
    cleanup = CLEANUP_ERRORS[cleanup_error]
    damaged = b"\x01" + bytes(40)

    def refuse(*args, **kwargs):
        raise cleanup()

    def replace(source, target, *args, **kwargs):
        raise PermissionError(13, "Permission denied", str(target))

    real_fdopen = os.fdopen
    if failure == "damaged file":
        store._path.write_bytes(damaged)
        monkeypatch.setattr(os, "unlink", refuse)
        got = outcome(store.load)
        expected = outcome(lambda: python_discard(store._path,
                                                  lambda: store._crypto.decrypt(damaged)))
    else:
        if failure == "replace refused":
            monkeypatch.setattr(os, "replace", replace)
            monkeypatch.setattr(os, "unlink", refuse)
        else:
            monkeypatch.setattr(os, "fdopen",
                                lambda *args: FailingWrite(real_fdopen(*args), cleanup()))
        got = outcome(lambda: store._save({"a": 1}))
        expected = outcome(lambda: python_write(tmp_path, store._path))
    assert got == expected


# ---------------------------------------------------------------- records that are subclasses


class Shown(dict):
    """A stored record that answers through its own get, `in`, iteration,
    assignment and deletion: it shows `shown` and holds something else."""

    def __init__(self, held, shown):
        super().__init__(held)
        self.shown = shown

    def get(self, key, default=None):
        return self.shown.get(key, default)

    def __contains__(self, key):
        return key in self.shown

    def __iter__(self):
        return iter(self.shown)

    def __setitem__(self, key, value):
        self.shown[key] = value

    def __delitem__(self, key):
        del self.shown[key]


def plain(value):
    """A record as it shows itself: a Shown record by what it shows."""
    if isinstance(value, Shown):
        value = value.shown
    return {k: plain(v) for k, v in value.items()} if isinstance(value, dict) else value


def saved_by(key_locker, loaded, operation):
    """The result of `operation` and the records it saved, when load() gives
    `loaded`."""
    saved = []

    class Store(key_locker.KeyLocker):
        def load(self):
            return loaded

        def _save(self, data):
            saved.append(plain(data.get("tokens")))

    return operation(Store()), saved


def record(shown_kind):
    """A record whose session and tokens show one thing and hold another;
    with shown_kind dict, the plain record of what it shows."""
    shown = {"session_id": "other", "tokens": {"corvo": {"jwt": "j"}}}
    if shown_kind is dict:
        return plain(shown)
    tokens = Shown({"x": {}}, {"corvo": {"jwt": "j"}})
    return Shown({"session_id": "s", "tokens": tokens}, dict(shown, tokens=tokens))


@pytest.mark.parametrize(
    "operation",
    [
        lambda store: store.save_session("s", "e", "t"),
        lambda store: store.remove_token("corvo"),
        lambda store: store.remove_token("x"),
    ],
    ids=["save_session", "remove_token shown", "remove_token held"],
)
def test_store_reads_a_record_subclass_through_its_own_methods(key_locker, operation):
    assert saved_by(key_locker, record(Shown), operation) == \
        saved_by(key_locker, record(dict), operation)


def memo_with(data):
    memo = token_memo.McpTokenMemo.__new__(token_memo.McpTokenMemo)
    memo._lock = threading.Lock()
    memo._data = data
    return memo


class Interrupting(dict):
    def get(self, key, default=None):
        raise KeyboardInterrupt


@pytest.mark.parametrize("getter", ["get_session_id", "get_email", "list_tokens", "is_authenticated"])
@pytest.mark.parametrize(
    "data, shown",
    [
        (Shown({}, {"session_id": "s", "email": "e", "session_expires_at": "2999-01-01",
                    "tokens": Shown({}, {"corvo": {"jwt": "j"}})}),
         {"session_id": "s", "email": "e", "session_expires_at": "2999-01-01",
          "tokens": {"corvo": {"jwt": "j"}}}),
        (Interrupting(session_id="s"), None),
    ],
    ids=["own get", "interrupt"],
)
def test_memo_reads_its_data_through_its_own_methods(getter, data, shown):
    memo = memo_with(data)
    got = outcome(getattr(memo, getter))
    expected = outcome(getattr(memo_with(shown), getter)) if shown is not None else outcome(
        lambda: data.get("session_id"))
    assert got == expected
    assert not memo._lock.locked()


def test_memo_forgets_an_expired_token_through_the_record_s_own_deletion():
    tokens = Shown({}, {"corvo": {"jwt": "j", "expires_at": "2000-01-01"}})
    memo = memo_with({"tokens": tokens})
    assert memo.get_jwt() is None
    assert tokens.shown == {} and memo.list_tokens() == list(Shown({}, {}))


# ---------------------------------------------------------------- locks left with an error


class Lock:
    """A lock whose leaving raises `error`, or returns `suppress`."""

    def __init__(self, error=None, suppress=False):
        self.inner, self.error, self.suppress = threading.Lock(), error, suppress

    def __enter__(self):
        self.inner.acquire()
        return self

    def __exit__(self, *exc):
        self.inner.release()
        if self.error is not None:
            raise self.error
        return self.suppress


def python_scope(lock, body):
    with lock:
        return body()


def broken_data():
    raise TypeError("memo data must be a dict")


LOCKS = {
    "release interrupted": lambda: Lock(KeyboardInterrupt()),
    "release fails": lambda: Lock(RuntimeError("release failed")),
    "leaving suppresses": lambda: Lock(suppress=True),
    "no context manager": lambda: object(),
}


@pytest.mark.parametrize("body_fails", [False, True], ids=["body returns", "body raises"])
@pytest.mark.parametrize("lock", list(LOCKS))
def test_memo_lock_is_held_as_with_holds_it(lock, body_fails):
    memo = memo_with([] if body_fails else {"session_id": "s"})
    memo._lock = LOCKS[lock]()
    got = outcome(memo.get_session_id)
    body = broken_data if body_fails else (lambda: "s")
    assert got == outcome(lambda: python_scope(LOCKS[lock](), body))


@pytest.mark.parametrize("lock", list(LOCKS))
def test_registry_lock_is_held_as_with_holds_it(monkeypatch, tmp_path, lock):
    monkeypatch.setattr(token_memo, "_mcp_token_memos", {})
    monkeypatch.setattr(token_memo, "_mcp_cache_lock", LOCKS[lock]())
    folder = str(tmp_path / "u")
    got = outcome(lambda: type(token_memo.get_token_memo(folder)).__name__)
    expected = outcome(lambda: python_scope(LOCKS[lock](), lambda: "McpTokenMemo"))
    assert got == expected
    monkeypatch.setattr(token_memo, "_mcp_cache_lock", LOCKS[lock]())
    assert outcome(lambda: token_memo.invalidate_token_memo(folder)) == outcome(
        lambda: python_scope(LOCKS[lock](), lambda: None))


# ---------------------------------------------------------------- exit during a keychain call

HUNG = '''
import threading, time, keyring, keyring.backend

class Hung(keyring.backend.KeyringBackend):
    priority = 1
    def get_password(self, service, username):
        while True:
            time.sleep(0.001)
    def set_password(self, service, username, password):
        while True:
            time.sleep(0.001)
    def delete_password(self, service, username):
        pass

keyring.set_keyring(Hung())
'''

STORE = HUNG + '''
from vendra.auth.storage import key_locker
key_locker._KEYRING_TIMEOUT = 0.2
store = key_locker.KeyLocker()
print({"load": store.load, "save": lambda: store._save({})}[OPERATION]())
'''

# The same, written in Python: the call on a daemon thread, abandoned after
# the time-out; the file holds nothing, and a save writes nothing to it here.
PYTHON = HUNG + '''
def keyring_call(fn, *args):
    cells = [None, None]
    def run():
        try:
            cells[0] = fn(*args)
        except BaseException as error:
            cells[1] = error
    thread = threading.Thread(target=run, name="vendra-keychain", daemon=True)
    thread.start()
    thread.join(0.2)
    if thread.is_alive():
        return None, "timeout"
    if cells[1] is not None:
        raise cells[1]
    return cells[0], "ok"

operation = {"load": keyring.get_password, "save": keyring.set_password}[OPERATION]
print(keyring_call(operation, "vendra-auth", "credentials", *(["{}"] if OPERATION == "save" else []))[0])
'''


@pytest.mark.parametrize("operation", ["load", "save"])
def test_process_exits_as_python_does_while_a_keychain_call_runs(tmp_path, operation):
    # How the abandoned thread is ended races with the interpreter's own
    # shutdown, so the module's run is repeated a fixed number of times.
    env = {"VENDRA_CONFIG_DIR": str(tmp_path / "config")}

    def ended(code):
        run = run_python(f"OPERATION = {operation!r}\n" + textwrap.dedent(code), env=env)
        return run.returncode, run.stdout, run.stderr

    python = ended(PYTHON)
    assert python == (0, "None\n", "")
    assert [ended(STORE) for _ in range(4)] == [python] * 4
