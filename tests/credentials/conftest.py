"""Fixtures of the credential store and memo tests.

No test here may reach the real user's keychain or configuration folder:
every test runs with keyring's fail backend pinned (unless it sets a backend
of its own) and with the configuration folder in a temporary folder.
"""

from __future__ import annotations

import logging
import os
import threading

import keyring
import keyring.backend
import keyring.errors
import pytest
from keyring.backends import fail
from keyring.compat import properties

import vendra.config

STORE_LOGGER = "vendra.auth.storage"


class ScriptedKeyring(keyring.backend.KeyringBackend):
    """An in-memory keychain whose calls can be made slow, failing or odd.

    - ``delay``: seconds each get/set waits before answering (released early
      at the end of the test, so abandoned calls end with it);
    - ``error``: an exception instance raised by get/set/delete;
    - ``text``: when set, what get_password answers instead of the entry;
    - ``priority_delay``: seconds reading the priority waits (class-wide, as
      keyring reads it from the class; reset and released by the fixture).
    """

    # Never offered to keyring's own backend discovery: only a test that sets
    # it with keyring.set_keyring uses it.
    _in_use = False
    priority_delay = 0.0
    priority_release = threading.Event()

    @properties.classproperty
    def priority(cls):
        if not cls._in_use:
            raise RuntimeError("test keychain, not for discovery")
        if cls.priority_delay:
            cls.priority_release.wait(cls.priority_delay)
        return 1

    def __init__(self):
        super().__init__()
        self.entries: dict[tuple[str, str], str] = {}
        self.calls: list[tuple[str, str, str]] = []
        self.delay = 0.0
        self.error: BaseException | None = None
        self.text: object = None
        self._has_text = False
        self.release = threading.Event()

    def answer(self, text):
        self.text = text
        self._has_text = True

    def _pause(self):
        if self.delay:
            self.release.wait(self.delay)

    def get_password(self, service, username):
        self.calls.append(("get", service, username))
        self._pause()
        if self.error is not None:
            raise self.error
        if self._has_text:
            return self.text
        return self.entries.get((service, username))

    def set_password(self, service, username, password):
        self.calls.append(("set", service, username))
        self._pause()
        if self.error is not None:
            raise self.error
        self.entries[(service, username)] = password

    def delete_password(self, service, username):
        self.calls.append(("delete", service, username))
        if self.error is not None:
            raise self.error
        if (service, username) not in self.entries:
            raise keyring.errors.PasswordDeleteError("no such entry")
        del self.entries[(service, username)]


@pytest.fixture(autouse=True)
def isolated_environment(monkeypatch, tmp_path):
    """Fail keychain and a temporary configuration folder for every test."""
    monkeypatch.setenv("PYTHON_KEYRING_BACKEND", "keyring.backends.fail.Keyring")
    keyring.set_keyring(fail.Keyring())
    config_dir = tmp_path / "config"
    monkeypatch.setenv("VENDRA_CONFIG_DIR", str(config_dir))
    monkeypatch.setattr(vendra.config, "CONFIG_DIR", config_dir)
    yield config_dir
    keyring.set_keyring(fail.Keyring())


@pytest.fixture
def config_dir(isolated_environment):
    return isolated_environment


@pytest.fixture
def scripted():
    backend = ScriptedKeyring()
    ScriptedKeyring._in_use = True
    ScriptedKeyring.priority_release = threading.Event()
    keyring.set_keyring(backend)
    yield backend
    backend.release.set()
    ScriptedKeyring.priority_release.set()
    ScriptedKeyring.priority_delay = 0.0
    ScriptedKeyring._in_use = False
    keyring.set_keyring(fail.Keyring())


@pytest.fixture
def key_locker():
    from vendra.auth.storage import key_locker

    return key_locker


@pytest.fixture
def short_timeout(monkeypatch, key_locker):
    """Keychain time-out of a tenth of a second, to keep slow cases fast."""
    monkeypatch.setattr(key_locker, "_KEYRING_TIMEOUT", 0.1)
    return 0.1


@pytest.fixture
def store_log(caplog):
    caplog.set_level(logging.DEBUG, logger=STORE_LOGGER)
    return caplog


@pytest.fixture
def permissive_umask():
    previous = os.umask(0)
    yield
    os.umask(previous)
