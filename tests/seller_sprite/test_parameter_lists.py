"""The catalogue, account and tool-bridge callables take the parameters their
operations declare, and refuse other calls in Python's words."""

import pytest
from def_forms import assert_refuses_like

from vendra.seller_sprite import accounts, tool_bridge
from vendra.seller_sprite.api import categories as cat

Resolver = cat.SellerSpriteCategoryResolver
Provider = accounts.SellerSpriteAccountProvider
Bridge = tool_bridge.SellerSpriteToolBridge


DECLARED = [
    (cat._parse_nodes, "(payload, *, parent_path)"),
    (cat._parse_node, "(item, *, parent_path)"),
    (cat._label, "(item)"),
    (cat._normalize_category_text, "(value)"),
    (cat._exact_matches, "(value, matches)"),
    (cat._raise_match_error, "(value, matches, *, scope)"),
    (cat._category_key, "(params)"),
    (Resolver.__init__, "(self, client)"),
    (Resolver.resolve_params, "(self, *, params, scenario, site, period)"),
    (Resolver.resolve, "(self, value, *, market, table)"),
    (Resolver._resolve_label, "(self, value, *, market, table)"),
    (Resolver._nodes, "(self, *, market, table, node_id_path='', node_label_path='')"),
    (accounts.SellerSpriteAccount.to_public_dict, "(self)"),
    (Provider.__init__, "(self, settings=None, integration_client=None)"),
    (Provider.get_default, "(self, *, refresh=False)"),
    (Provider.list_public, "(self)"),
    (Provider._get_from_pool, "(self, name)"),
    (Provider._get_remote_default, "(self, *, refresh=False)"),
    (Provider._list_remote_accounts, "(self)"),
    (Provider._load_remote_bundle, "(self, *, refresh=False)"),
    (Provider._caller_identity, "(self)"),
    (Bridge.__init__, "(self, config_client=None, remote_client_factory=None, auth_client=None)"),
    (Bridge.scenarios, "(self)"),
    (Bridge.run, "(self, *, scenario, site, period, params, page_size, export_format, output_dir, job_id)"),
    (Bridge.quota_status, "(self)"),
    (Bridge.job_status, "(self, job_id)"),
    (Bridge.export, "(self, job_id)"),
]


@pytest.mark.parametrize("native, parameters", DECLARED, ids=[n.__qualname__ for n, _ in DECLARED])
def test_refused_as_the_declared_python_def_would(native, parameters):
    assert_refuses_like(native, parameters)


def test_constructors_name_their_init():
    with pytest.raises(TypeError, match=r"^SellerSpriteToolBridge\.__init__\(\) takes from 1 to 4 positional arguments but 5 were given$"):
        Bridge(1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"^SellerSpriteCategoryResolver\.__init__\(\) missing 1 required positional argument: 'client'$"):
        Resolver()
