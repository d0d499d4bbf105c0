"""The bridge from command-line Seller Sprite actions to remote MCP tools."""

from decimal import Decimal
from fractions import Fraction

import pytest

from vendra.seller_sprite import tool_bridge
from vendra.shared.remote_mcp_adapter import RemoteMcpAdapter

Bridge = tool_bridge.SellerSpriteToolBridge

RUN_KEYS = ["scenario", "site", "period", "params", "page_size", "export_format", "output_dir",
            "job_id", "session_id"]


class FakeAuth:
    def __init__(self, session="sess-1"):
        self.session = session
        self.calls = []

    def get_session(self, *args):
        self.calls.append(args)
        return self.session


class RemoteClient:
    """What the base adapter's factory hands out: records tool calls."""

    def __init__(self, result=None):
        self.result = {"ok": True} if result is None else result
        self.calls = []

    def call_tool(self, name, arguments):
        self.calls.append((name, arguments))
        return self.result


@pytest.fixture
def wired():
    remote, auth = RemoteClient(), FakeAuth()
    bridge = Bridge(config_client=None, remote_client_factory=lambda config: remote, auth_client=auth)
    return bridge, remote, auth


def run_args(**overrides):
    args = dict(scenario="keyword-mining", site="US", period="2024-05", params={"keyword": "cup"},
                page_size=50, export_format="xlsx", output_dir="/tmp/out", job_id="job-1")
    args.update(overrides)
    return args


def test_bridge_is_the_hosts_adapter():
    assert issubclass(Bridge, RemoteMcpAdapter) and Bridge.__bases__ == (RemoteMcpAdapter,)
    assert Bridge.__doc__ == "将正式 CLI 动作映射到远端卖家精灵 MCP 工具。"
    assert Bridge.__module__ == "vendra.seller_sprite.tool_bridge"
    assert "call_tool" not in vars(Bridge)


@pytest.mark.parametrize(
    "call, tool, arguments",
    [
        (lambda b: b.scenarios(), "seller_sprite_scenarios", {}),
        (lambda b: b.quota_status(), "seller_sprite_quota_status", {}),
        (lambda b: b.job_status("j-9"), "seller_sprite_job_status", {"job_id": "j-9"}),
        (lambda b: b.job_status(job_id="j-9"), "seller_sprite_job_status", {"job_id": "j-9"}),
        (lambda b: b.export("j-9"), "seller_sprite_export", {"job_id": "j-9"}),
    ],
)
def test_tools_and_argument_records(wired, call, tool, arguments):
    bridge, remote, auth = wired
    assert call(bridge) == {"ok": True}
    assert remote.calls == [(tool, arguments)] and auth.calls == []


def test_run_sends_every_key_in_order_with_the_session(wired):
    bridge, remote, auth = wired
    params = {"keyword": "cup"}
    result = bridge.run(**run_args(params=params))
    assert result is remote.result
    ((tool, arguments),) = remote.calls
    assert tool == "seller_sprite_run"
    assert list(arguments) == RUN_KEYS
    assert arguments["params"] is params and arguments["session_id"] == "sess-1"
    assert auth.calls == [("corvo",)]
    bridge.run(**run_args())
    assert len(auth.calls) == 2  # asked at every run, never memoised


def test_run_without_a_session_or_optional_values_sends_nulls(wired):
    bridge, remote, auth = wired
    auth.session = None
    bridge.run(**run_args(output_dir=None, job_id=None))
    arguments = remote.calls[0][1]
    assert list(arguments) == RUN_KEYS
    assert arguments["output_dir"] is None and arguments["job_id"] is None and arguments["session_id"] is None


@pytest.mark.parametrize(
    "given, sent",
    [(50, 50), (50.9, 50), (-3.7, -3), (Fraction(7, 2), 3), (Decimal("9.99"), 9), (10**20, 10**20)],
)
def test_page_size_becomes_an_integer(wired, given, sent):
    bridge, remote, _ = wired
    bridge.run(**run_args(page_size=given))
    assert type(remote.calls[0][1]["page_size"]) is int and remote.calls[0][1]["page_size"] == sent


@pytest.mark.parametrize(
    "overrides",
    [
        {"page_size": "50"},
        {"page_size": None},
        {"page_size": True},
        {"page_size": 1j},
        {"scenario": None},
        {"site": 1},
        {"period": b"2024-05"},
        {"params": None},
        {"params": [("a", 1)]},
        {"export_format": None},
        {"output_dir": 5},
        {"job_id": 7},
    ],
)
def test_wrong_argument_types_fail_before_any_call(wired, overrides):
    bridge, remote, auth = wired
    with pytest.raises(TypeError):
        bridge.run(**run_args(**overrides))
    assert remote.calls == [] and auth.calls == []


def test_run_arguments_are_keyword_only_and_required(wired):
    bridge, remote, _ = wired
    args = run_args()
    with pytest.raises(TypeError):
        bridge.run(*args.values())
    del args["job_id"]
    with pytest.raises(TypeError, match="job_id"):
        bridge.run(**args)
    assert remote.calls == []


@pytest.mark.parametrize("call", [lambda b: b.job_status(None), lambda b: b.export(None), lambda b: b.export(3)])
def test_job_id_must_be_text(wired, call):
    bridge, remote, _ = wired
    with pytest.raises(TypeError):
        call(bridge)
    assert remote.calls == []


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("result", [None, {}, {"rows": [1]}, DictSubclass(a=1)])
def test_records_and_null_are_handed_back_unchanged(result):
    class Returning(Bridge):
        def call_tool(self, name, arguments):
            return result

    bridge = Returning(auth_client=FakeAuth())
    for call in (bridge.scenarios, bridge.quota_status, lambda: bridge.export("j"),
                 lambda: bridge.job_status("j"), lambda: bridge.run(**run_args())):
        assert call() is result


@pytest.mark.parametrize("result", [[{"a": 1}], "done", 0, ("a",)])
def test_other_results_are_type_errors(result):
    class Returning(Bridge):
        def call_tool(self, name, arguments):
            return result

    bridge = Returning(auth_client=FakeAuth())
    with pytest.raises(TypeError):
        bridge.scenarios()
    with pytest.raises(TypeError):
        bridge.run(**run_args())


def test_overridden_call_tool_is_honoured_and_its_errors_pass_unchanged():
    err = ConnectionError("remote gone")
    seen = []

    class Failing(Bridge):
        def call_tool(self, name, arguments):
            seen.append(name)
            raise err

    with pytest.raises(ConnectionError) as info:
        Failing(auth_client=FakeAuth()).quota_status()
    assert info.value is err and seen == ["seller_sprite_quota_status"]


def test_auth_client_choice(monkeypatch):
    built = []

    class DefaultAuth(FakeAuth):
        def __init__(self):
            built.append(self)
            super().__init__()

    monkeypatch.setattr(tool_bridge, "AuthClient", DefaultAuth)

    class Config:
        def __init__(self, auth_client=None):
            self.auth_client = auth_client

    given, configured = FakeAuth(), FakeAuth()
    assert Bridge(Config(configured), None, given).auth_client is given
    assert Bridge(config_client=Config(configured)).auth_client is configured
    assert built == []
    for config in (None, object(), Config(None)):
        bridge = Bridge(config)
        assert bridge.auth_client is built[-1] and bridge.config_client is config
    assert len(built) == 3


def test_base_constructor_receives_both_keywords(monkeypatch):
    seen = {}

    class Recording(Bridge):
        pass

    def spy(self, *args, **kwargs):
        seen.update(args=args, kwargs=kwargs)

    monkeypatch.setattr(RemoteMcpAdapter, "__init__", spy)
    bridge = Recording("cfg", "factory", FakeAuth())
    assert seen == {"args": (), "kwargs": {"config_client": "cfg", "remote_client_factory": "factory"}}
    assert isinstance(bridge, RemoteMcpAdapter)


def test_constructor_errors_never_show_values():
    class Loud:
        def __repr__(self):
            return "Loud(token='TOPSECRET')"

    with pytest.raises(TypeError) as info:
        Bridge(Loud(), Loud(), Loud(), Loud())
    assert "TOPSECRET" not in str(info.value)
