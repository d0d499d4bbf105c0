"""Suite-wide safety: no test reaches the real user's keychain or folders."""

import os
import tempfile

# Chosen before anything imports keyring: the fail backend refuses every call.
# Tests that need a keychain set their own backend with keyring.set_keyring.
os.environ["PYTHON_KEYRING_BACKEND"] = "keyring.backends.fail.Keyring"
os.environ.setdefault("VENDRA_CONFIG_DIR", tempfile.mkdtemp(prefix="vendra-test-config-"))
