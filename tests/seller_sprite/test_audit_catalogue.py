"""Second look at the catalogue, account and tool-bridge modules."""

import pytest

from vendra.seller_sprite import accounts, tool_bridge


class FakeAuth:
    def get_session(self, system):
        return None


def test_config_client_auth_attribute_errors_other_than_missing_propagate(monkeypatch):
    built = []
    monkeypatch.setattr(tool_bridge, "AuthClient", lambda: built.append(1) or FakeAuth())

    class Broken:
        @property
        def auth_client(self):
            raise RuntimeError("config store unreadable")

    class Missing:
        @property
        def auth_client(self):
            raise AttributeError("auth_client")

    with pytest.raises(RuntimeError, match="config store unreadable"):
        tool_bridge.SellerSpriteToolBridge(Broken())
    assert built == []
    assert isinstance(tool_bridge.SellerSpriteToolBridge(Missing()).auth_client, FakeAuth)
    assert built == [1]


SECRET = "pw-TOPSECRET"


@pytest.mark.parametrize(
    "call",
    [
        lambda: accounts.SellerSpriteAccount(name="n", username="u", password="p").to_public_dict(SECRET),
        lambda: accounts.SellerSpriteAccountProvider(object(), object()).list_public(SECRET),
        lambda: accounts.SellerSpriteAccountProvider(object(), object())._list_remote_accounts(SECRET),
        lambda: accounts.SellerSpriteAccountProvider(object(), object())._caller_identity(SECRET),
        lambda: tool_bridge.SellerSpriteToolBridge(auth_client=FakeAuth()).scenarios(SECRET),
        lambda: tool_bridge.SellerSpriteToolBridge(auth_client=FakeAuth()).quota_status(token=SECRET),
    ],
)
def test_stray_arguments_of_argumentless_operations_are_never_echoed(call):
    with pytest.raises(TypeError) as info:
        call()
    assert SECRET not in str(info.value)
