"""The credential record kept in a user's own folder, and the MCP memo of it.

A store given a folder of its own never touches the keychain: the record is
AES-256-GCM encrypted in credentials.bin beside its key file. Everything here
happens in a temporary folder that is removed at the end.
"""

import os
import stat
import tempfile
from pathlib import Path

from vendra.auth.storage.key_locker import KeyLocker
from vendra.mcp.token_memo import get_token_memo, invalidate_token_memo

with tempfile.TemporaryDirectory() as tmp:
    user_dir = Path(tmp) / "mcp-users" / "alice"
    store = KeyLocker(user_dir)
    print("folder:", store.base_dir.relative_to(tmp), oct(stat.S_IMODE(os.stat(user_dir).st_mode)))

    store.save_session("session-alice-1", "alice@example.com", "2999-01-01T00:00:00+00:00")
    store.save_token("corvo", "header.payload-alice.signature", 3600)
    store.save_token("expired-system", "header.old.signature", -60)

    record = store.load()
    print("record keys:", list(record))
    print("corvo token fields:", list(record["tokens"]["corvo"]))
    raw = (user_dir / "credentials.bin").read_bytes()
    print("file:", len(raw), "bytes,", oct(stat.S_IMODE(os.stat(user_dir / "credentials.bin").st_mode)),
          "| JWT visible in file:", b"payload-alice" in raw)

    memo = get_token_memo(str(user_dir))
    print("memo is shared per folder:", memo is get_token_memo(user_dir))
    print("session id:", memo.get_session_id(), "| authenticated:", memo.is_authenticated())
    print("stored systems:", memo.list_tokens())
    print("corvo JWT present:", memo.get_jwt() is not None)
    print("expired JWT:", memo.get_jwt("expired-system"), "| systems now:", memo.list_tokens())

    store.save_session("session-bob-1", "bob@example.com", "2999-01-01T00:00:00+00:00")
    print("after another sign-in, memo still says:", memo.get_session_id())
    invalidate_token_memo(str(user_dir))
    print("after invalidate:", memo.get_session_id(), "| systems:", memo.list_tokens())

    store.clear()
    print("after clear:", store.load(), "| left in folder:", sorted(os.listdir(user_dir)))
