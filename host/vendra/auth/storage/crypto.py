"""AES-256-GCM encryption of the credential file with a per-folder key file.

The key is 32 random bytes kept in a key file readable by the owner alone. It
is created on the first encryption and never on a decryption: without its key
a credential file can no longer be read, and a fresh key would not change that.

Ciphertext layout: one version byte, the 12-byte nonce, then the GCM
ciphertext with its 16-byte tag.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

_KEY_SIZE = 32
_NONCE_SIZE = 12
_VERSION = b"\x01"


class Crypto:
    def __init__(self, key_path: str | os.PathLike[str]) -> None:
        self._key_path = Path(key_path)

    @property
    def key_path(self) -> Path:
        return self._key_path

    def encrypt(self, text: str) -> bytes:
        nonce = os.urandom(_NONCE_SIZE)
        sealed = AESGCM(self._key(create=True)).encrypt(nonce, text.encode("utf-8"), None)
        return _VERSION + nonce + sealed

    def decrypt(self, blob: bytes) -> str:
        blob = bytes(blob)
        if not blob.startswith(_VERSION) or len(blob) < 1 + _NONCE_SIZE:
            raise InvalidTag()
        nonce = blob[1 : 1 + _NONCE_SIZE]
        plain = AESGCM(self._key(create=False)).decrypt(nonce, blob[1 + _NONCE_SIZE :], None)
        return plain.decode("utf-8")

    def _key(self, *, create: bool) -> bytes:
        try:
            key = self._key_path.read_bytes()
        except FileNotFoundError:
            if not create:
                raise
            key = self._create_key()
        if len(key) != _KEY_SIZE:
            raise ValueError(f"密钥文件已损坏: {self._key_path}")
        return key

    def _create_key(self) -> bytes:
        # The key appears under its name whole or not at all (a link never
        # replaces an existing file), so a process reading it concurrently
        # never sees a half-written key, and two processes creating it at
        # once end up sharing the one that landed first.
        key = os.urandom(_KEY_SIZE)
        folder = self._key_path.parent
        fd, tmp = tempfile.mkstemp(prefix=".key.", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "wb") as handle:
                handle.write(key)
                handle.flush()
                os.fsync(handle.fileno())
            try:
                os.link(tmp, self._key_path)
            except FileExistsError:
                return self._key_path.read_bytes()
            return key
        finally:
            os.unlink(tmp)
