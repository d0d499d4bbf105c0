"""Seller Sprite category nodes, matching and the category resolver."""

import asyncio
import copy
import dataclasses
import random
import re

import pytest

from vendra.seller_sprite.api import categories as cat
from vendra.seller_sprite.domain.exceptions import SellerSpriteConfigError

Node = cat.CategoryNode


def node(path, label="", label_path=None, id_=""):
    return Node(id_, path, label, label if label_path is None else label_path, False)


# ---------------------------------------------------------------- node id paths


def test_node_path_re_is_the_compiled_pattern():
    assert isinstance(cat.NODE_PATH_RE, re.Pattern)
    assert cat.NODE_PATH_RE.pattern == r"^\d+(?::\d+)*$"
    assert cat.NODE_PATH_RE.flags == re.compile("").flags


@pytest.mark.parametrize(
    "text, is_path",
    [
        ("12", True),
        ("1:2:30", True),
        ("１２:３", True),  # full-width digits are decimal digits
        ("١:٢", True),
        ("1:", False),
        (":1", False),
        ("1::2", False),
        ("1: 2", False),
        (" 1", False),
        ("+1", False),
        ("-1:2", False),
        ("12\n", False),
        ("", False),
        ("1a", False),
    ],
)
def test_node_id_path_form(text, is_path):
    assert (cat.NODE_PATH_RE.fullmatch(text) is not None) is is_path


# ---------------------------------------------------------------- parsing


def test_category_node_is_a_frozen_record_without_defaults():
    assert [f.name for f in dataclasses.fields(Node)] == [
        "id", "node_id_path", "label", "label_path", "has_children"
    ]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(Node))
    n = node("1")
    with pytest.raises(dataclasses.FrozenInstanceError):
        n.id = "2"
    with pytest.raises(TypeError):
        Node("1", "1", "a", "a")
    assert Node.__module__ == "vendra.seller_sprite.api.categories"


ITEM = {"id": "7", "label": "x"}


@pytest.mark.parametrize(
    "payload, count",
    [
        ({"items": []}, 0),
        ({"items": None, "data": {"items": [ITEM, ITEM]}}, 2),
        ({"data": {"items": [ITEM]}}, 1),
        ({"items": {"a": ITEM}, "data": {"items": [ITEM]}}, 0),
        ({"items": False, "data": {"items": [ITEM]}}, 0),
        ({"items": "", "data": {"items": [ITEM]}}, 0),
        ({"data": [ITEM]}, 0),
        ({"data": {"items": None}}, 0),
        ({}, 0),
        ({"items": [ITEM, "text", 3, None, [ITEM]]}, 1),
    ],
)
def test_parse_nodes_finds_the_node_list(payload, count):
    nodes = cat._parse_nodes(payload, parent_path="")
    assert isinstance(nodes, list) and len(nodes) == count
    assert all(isinstance(n, Node) for n in nodes)


@pytest.mark.parametrize(
    "item, parent, expected",
    [
        ({"id": 12}, "1:2", ("12", "1:2:12", "", "", False)),
        ({"id": 12}, "", ("12", "12", "", "", False)),
        ({"nodeId": " 9 "}, "1", ("9", "1:9", "", "", False)),
        ({}, "1:2", ("", "", "", "", False)),
        ({"id": "  ", "nodeId": "5"}, "1", ("", "", "", "", False)),
        ({"id": 0, "nodeId": "5"}, "", ("5", "5", "", "", False)),
        ({"id": "3", "nodeIdPath": " 1:3 ", "nodeIdPaths": "9"}, "7", ("3", "1:3", "", "", False)),
        ({"id": "3", "nodeIdPaths": "x y"}, "7", ("3", "x y", "", "", False)),
        ({"label": "  ", "nodeLabel": "Kitchen", "nodeLabelPath": "Home:Kitchen"}, "",
         ("", "", "Kitchen", "Kitchen", False)),
        ({"nodeLabelPathLocale": " Home:Kitchen ", "nodeLabelPath": "Other", "alias": "K"}, "",
         ("", "", "K", "Home:Kitchen", False)),
        ({"nodeLabelLocale": "Küche"}, "", ("", "", "Küche", "Küche", False)),
        ({"label": "Kitchen", "nodeLabelPath": "Home:Kitchen"}, "", ("", "", "Kitchen", "Kitchen", False)),
        ({"label": None, "nodeLabelLocale": 5}, "", ("", "", "5", "5", False)),
        ({"children": [], "hasChildren": True}, "", ("", "", "", "", True)),
        ({"children": [{}]}, "", ("", "", "", "", True)),
        ({"leaf": False}, "", ("", "", "", "", True)),
        ({"leaf": 0}, "", ("", "", "", "", False)),
        ({"leaf": None}, "", ("", "", "", "", False)),
        ({"hasChildren": 1}, "", ("", "", "", "", False)),
        ({"hasChildren": "true"}, "", ("", "", "", "", False)),
    ],
)
def test_parse_node(item, parent, expected):
    parsed = cat._parse_node(item, parent_path=parent)
    assert dataclasses.astuple(parsed) == expected
    assert cat._parse_nodes({"items": [item]}, parent_path=parent) == [parsed]


def test_label_tries_four_keys_and_skips_blank_ones():
    assert cat._label({"label": " ", "nodeLabelLocale": "", "nodeLabel": "\u3000", "alias": " a "}) == "a"
    assert cat._label({"label": 0, "alias": "b"}) == "b"
    assert cat._label({}) == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda: cat._parse_nodes(None, parent_path=""),
        lambda: cat._parse_nodes([], parent_path=""),
        lambda: cat._parse_nodes({}, parent_path=None),
        lambda: cat._parse_nodes({}, ""),  # parent_path is keyword-only
        lambda: cat._parse_node("x", parent_path=""),
        lambda: cat._parse_node({}, parent_path=b""),
        lambda: cat._label(None),
        lambda: cat._normalize_category_text(b"a"),
        lambda: cat._normalize_category_text(None),
        lambda: cat._exact_matches("a", ()),
        lambda: cat._exact_matches(None, []),
        lambda: cat._raise_match_error("a", [], scope=None),
        lambda: cat._raise_match_error("a", (), scope="s"),
        lambda: cat._raise_match_error("a", [], "s"),
        lambda: cat._category_key(None),
    ],
)
def test_wrong_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- normalisation


def reference_normalize(value):
    value = value.strip().replace("：", ":")
    value = re.sub(r"\s*:\s*", ":", value)
    value = re.sub(r"\s+", " ", value)
    return value.casefold()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  Home ： Kitchen &  DINING :Cups  ", "home:kitchen & dining:cups"),
        ("Home\u3000：\u3000Kitchen", "home:kitchen"),
        ("a\u3000\u3000b", "a b"),
        ("Straße", "strasse"),  # full case folding, not lower()
        ("ΣΊΣΥΦΟΣ", "σίσυφοσ"),
        ("a : : b", "a::b"),
        (" \t\n", ""),
        ("a\u2028b", "a b"),
    ],
)
def test_normalize(text, expected):
    assert cat._normalize_category_text(text) == expected


def test_normalize_agrees_with_the_regex_definition_on_random_text():
    rng = random.Random(7)
    alphabet = ["a", "B", "ß", "İ", ":", "：", " ", "\t", "\u3000", "\xa0", "\x1c", "\u2028", "\n",
                "中", "\ud800", "Σ", "ﬃ"]
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        assert cat._normalize_category_text(text) == reference_normalize(text), repr(text)


# ---------------------------------------------------------------- matching


def test_exact_matches_keeps_label_and_label_path_matches_in_order():
    by_label = node("1", label="Kitchen", label_path="Home:Kitchen")
    by_path = node("2", label="Other", label_path="kitchen")
    neither = node("3", label="Kitch", label_path="Home")
    matches = [neither, by_label, by_path]
    before = list(matches)
    assert cat._exact_matches(" KITCHEN ", matches) == [by_label, by_path]
    assert cat._exact_matches("home ： kitchen", matches) == [by_label]
    assert matches == before


def test_exact_matches_of_a_blank_value_is_empty():
    assert cat._exact_matches(" \u3000 ", [node("1", label="", label_path="")]) == []


def test_no_match_message_carries_the_scope():
    with pytest.raises(SellerSpriteConfigError) as info:
        cat._raise_match_error(" Küche ", [], scope="全部类目")
    assert str(info.value) == "未匹配到卖家精灵类目： Küche （范围：全部类目）"
    assert info.value.args == ("未匹配到卖家精灵类目： Küche （范围：全部类目）",)


def test_multiple_match_message_lists_the_first_ten_in_the_hosts_repr_form():
    nodes = [node(f"1:{i}", label_path=f"Home:K{i}") for i in range(12)]
    with pytest.raises(SellerSpriteConfigError) as info:
        cat._raise_match_error("Kitchen", nodes, scope="unused")
    expected = [{"nodeIdPath": f"1:{i}", "labelPath": f"Home:K{i}"} for i in range(10)]
    assert str(info.value) == (
        "卖家精灵类目存在多个匹配：Kitchen。请补充完整类目路径或 nodeIdPath。候选：" + repr(expected)
    )
    assert "unused" not in str(info.value)


@pytest.mark.parametrize(
    "label_path, shown",
    [
        ("it's", "\"it's\""),
        ("say \"hi\" it's", "'say \"hi\" it\\'s'"),
        ("a\\b\tc", "'a\\\\b\\tc'"),
        ("厨房\u2028\x07\U000e0001", "'厨房\\u2028\\x07\\U000e0001'"),
    ],
)
def test_candidates_are_quoted_like_the_host(label_path, shown):
    with pytest.raises(SellerSpriteConfigError) as info:
        cat._raise_match_error("v", [node("1", label_path=label_path), node("2", label_path="x")], scope="s")
    assert f"{{'nodeIdPath': '1', 'labelPath': {shown}}}" in str(info.value)


# ---------------------------------------------------------------- resolver

ALL = "全部类目"


class FakeClient:
    """Answers category searches from a table keyed by the label path searched."""

    def __init__(self, answers=None, default=None):
        self.answers = answers or {}
        self.default = {"items": []} if default is None else default
        self.calls = []

    async def category_nodes(self, **kwargs):
        self.calls.append(kwargs)
        await asyncio.sleep(0)
        answer = self.answers.get(kwargs["node_label_path"], self.default)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def items(*nodes):
    return {"items": [dict(n) for n in nodes]}


KITCHEN = {"nodeIdPath": "1:2", "label": "", "nodeLabelPath": "Home:Kitchen"}
KITCHEN_TOOLS = {"nodeIdPath": "1:2:3", "label": "", "nodeLabelPath": "Home:Kitchen:Tools"}


def resolve_params(resolver, params, scenario="keyword-mining", site="US", period="2024-05"):
    return asyncio.run(resolver.resolve_params(params=params, scenario=scenario, site=site, period=period))


@pytest.fixture
def payload_calls(monkeypatch):
    """Records the calls of the three request-value functions."""
    calls = []
    for name in ("csv", "month_name", "market_id"):
        real = getattr(cat, name)

        def recording(value, _real=real, _name=name):
            calls.append((_name, value))
            return _real(value)

        monkeypatch.setattr(cat, name, recording)
    return calls


@pytest.mark.parametrize(
    "params, key",
    [
        ({}, None),
        ({"nodeIdPaths": [], "nodeIdPath": 0, "node": None, "category": ""}, None),
        ({"category": "a", "node": "b"}, "node"),
        ({"nodeIdPaths": [], "category": "a"}, "category"),
        ({"nodeIdPath": "1", "nodeIdPaths": "2"}, "nodeIdPaths"),
        ({"category": {"x": 1}}, "category"),
    ],
)
def test_category_key(params, key):
    assert cat._category_key(params) == key


def test_resolver_class_shape():
    cls = cat.SellerSpriteCategoryResolver
    assert cls.__doc__ == "通过卖家精灵类目接口解析类目文本。"
    assert cls.__bases__ == (object,)
    client = FakeClient()
    r = cls(client=client)
    assert list(vars(r)) == ["client", "_cache"] and r.client is client and r._cache == {}
    assert cat.CATEGORY_KEYS == ("nodeIdPaths", "nodeIdPath", "node", "category")


@pytest.mark.parametrize(
    "params, scenario",
    [
        ({"keyword": "cup"}, "keyword-mining"),
        ({"category": "Home:Kitchen", "month": "2024-05"}, "niche-survey"),
        ({"category": ""}, "keyword-mining"),
    ],
)
def test_unresolved_params_come_back_as_the_same_object(params, scenario, payload_calls):
    client = FakeClient()
    assert resolve_params(cat.SellerSpriteCategoryResolver(client), params, scenario) is params
    assert client.calls == [] and payload_calls == []


def test_empty_csv_result_returns_the_same_object(monkeypatch):
    monkeypatch.setattr(cat, "csv", lambda value: [])
    client = FakeClient()
    params = {"category": "Home"}
    assert resolve_params(cat.SellerSpriteCategoryResolver(client), params) is params
    assert client.calls == []


def test_label_is_resolved_into_a_new_record_in_key_order(payload_calls):
    client = FakeClient({"Home:Kitchen": items(KITCHEN, KITCHEN_TOOLS)})
    params = {"keyword": "cup", "category": "Home:Kitchen", "month": "2024-05", "site": "JP"}
    before = copy.deepcopy(params)
    result = resolve_params(cat.SellerSpriteCategoryResolver(client), params, site="US")
    assert result == {"keyword": "cup", "category": ["1:2"], "month": "2024-05", "site": "JP"}
    assert list(result) == list(params) and result is not params and params == before
    assert client.calls == [
        {"market_id": 2, "table": "202405", "node_id_path": None, "node_label_path": "Home:Kitchen"}
    ]
    assert list(client.calls[0]) == ["market_id", "table", "node_id_path", "node_label_path"]
    assert [name for name, _ in payload_calls] == ["csv", "month_name", "market_id"]


def test_niche_survey_joins_resolved_node_paths():
    client = FakeClient({"Home:Kitchen": items(KITCHEN)})
    params = {"nodeIdPaths": "1:9, Home:Kitchen", "category": "Home"}
    result = resolve_params(cat.SellerSpriteCategoryResolver(client), params, "niche-survey")
    assert result == {"nodeIdPaths": "1:9,1:2", "category": "Home"}


def test_blank_value_resolves_to_empty_text_without_a_query():
    client = FakeClient()
    params = {"nodeIdPaths": ["1", "  ", "2"]}
    result = resolve_params(cat.SellerSpriteCategoryResolver(client), params, "niche-survey")
    assert result == {"nodeIdPaths": "1,,2"} and client.calls == []


def test_node_path_value_becomes_a_list_without_a_query():
    client = FakeClient()
    params = {"nodeIdPath": "1:2:3", "category": "Home"}
    result = resolve_params(cat.SellerSpriteCategoryResolver(client), params)
    assert result == {"nodeIdPath": ["1:2:3"], "category": "Home"} and client.calls == []


def test_empty_higher_key_gives_way_to_category():
    client = FakeClient({"Home:Kitchen": items(KITCHEN)})
    result = resolve_params(cat.SellerSpriteCategoryResolver(client), {"nodeIdPaths": [], "category": "Home:Kitchen"})
    assert result == {"nodeIdPaths": [], "category": ["1:2"]}


@pytest.mark.parametrize(
    "params, site, market_id, table",
    [
        ({"month": "", "market": "", "site": "DE"}, "US", 4, "202403"),
        ({"month": None, "market": None, "site": None}, "JP", 2, "202403"),
        ({"month": "2023-11", "market": "FR", "site": "DE"}, "US", 5, "202311"),
    ],
)
def test_month_and_market_sources(params, site, market_id, table):
    client = FakeClient({"Home:Kitchen": items(KITCHEN)})
    resolve_params(cat.SellerSpriteCategoryResolver(client), {"category": "Home:Kitchen", **params},
                   site=site, period="2024-03")
    assert (client.calls[0]["market_id"], client.calls[0]["table"]) == (market_id, table)


def test_cache_serves_repeats_and_keeps_texts_apart():
    client = FakeClient({"Home:Kitchen": items(KITCHEN), "home : kitchen": items(KITCHEN)})
    resolver = cat.SellerSpriteCategoryResolver(client)
    result = resolve_params(resolver, {"category": ["Home:Kitchen", "Home:Kitchen", "home : kitchen"]})
    assert result["category"] == ["1:2", "1:2", "1:2"]
    assert [c["node_label_path"] for c in client.calls] == ["Home:Kitchen", "home : kitchen"]
    assert set(resolver._cache) == {"1:202405::Home:Kitchen", "1:202405::home : kitchen"}
    resolve_params(resolver, {"category": "Home:Kitchen", "market": "us"})
    assert len(client.calls) == 2  # same key, served from the cache
    first = resolver._cache["1:202405::Home:Kitchen"]
    assert asyncio.run(resolver._nodes(market=1, table="202405", node_label_path="Home:Kitchen")) is first


@pytest.mark.parametrize(
    "returned, expected",
    [
        ([{"nodeIdPath": "5:6", "label": "Something else"}], "5:6"),  # the only node, even unmatched
        ([{"nodeIdPath": "5", "label": "Other"}, KITCHEN], "1:2"),
        ([{"nodeIdPath": "5", "label": "Home ： KITCHEN"}, {"nodeIdPath": "6", "label": "Else"}], "5"),
        ([{"id": "", "label": "Home:Kitchen"}], ""),
    ],
)
def test_label_search_decision(returned, expected):
    client = FakeClient({"Home:Kitchen": {"items": returned}})
    r = cat.SellerSpriteCategoryResolver(client)
    assert asyncio.run(r.resolve("  Home:Kitchen ", market=1, table="t")) == expected


def test_two_exact_matches_raise_the_multiple_match_error_with_all_returned_nodes():
    returned = [KITCHEN, {"nodeIdPath": "9", "label": "home:kitchen"}, {"nodeIdPath": "8", "label": "x"}]
    r = cat.SellerSpriteCategoryResolver(FakeClient({"Home:Kitchen": {"items": returned}}))
    with pytest.raises(SellerSpriteConfigError) as info:
        asyncio.run(r.resolve(" Home:Kitchen ", market=1, table="t"))
    assert str(info.value).startswith("卖家精灵类目存在多个匹配：Home:Kitchen。")
    assert "'nodeIdPath': '8'" in str(info.value)


def test_no_match_error_uses_the_trimmed_text_and_caches_the_empty_list():
    client = FakeClient(default={"unexpected": True})
    r = cat.SellerSpriteCategoryResolver(client)
    params = {"category": "  Nowhere  "}
    for _ in range(2):
        with pytest.raises(SellerSpriteConfigError) as info:
            resolve_params(r, params)
        assert str(info.value) == f"未匹配到卖家精灵类目：Nowhere（范围：{ALL}）"
    assert len(client.calls) == 1 and r._cache == {"1:202405::Nowhere": []}
    assert params == {"category": "  Nowhere  "}


def test_failure_mid_way_keeps_earlier_cache_entries_and_returns_nothing():
    err = RuntimeError("backend down")
    client = FakeClient({"Home:Kitchen": items(KITCHEN), "Broken": err})
    r = cat.SellerSpriteCategoryResolver(client)
    with pytest.raises(RuntimeError) as info:
        resolve_params(r, {"category": "Home:Kitchen,Broken"})
    assert info.value is err
    assert list(r._cache) == ["1:202405::Home:Kitchen"]


def test_nodes_lists_children_of_a_parent():
    client = FakeClient(default={"data": {"items": [{"id": 7, "label": "Cups"}]}})
    r = cat.SellerSpriteCategoryResolver(client)
    nodes = asyncio.run(r._nodes(market="US", table="t", node_id_path="1:2"))
    assert [n.node_id_path for n in nodes] == ["1:2:7"]
    assert client.calls == [{"market_id": "US", "table": "t", "node_id_path": "1:2", "node_label_path": None}]
    assert list(r._cache) == ["US:t:1:2:"]


def test_overridden_methods_are_honoured():
    class Resolver(cat.SellerSpriteCategoryResolver):
        async def resolve(self, value, *, market, table):
            return f"<{value}|{market}|{table}>"

    result = resolve_params(Resolver(FakeClient()), {"node": "a,b"}, "niche-survey")
    assert result == {"node": "<a|1|202405>,<b|1|202405>"}


# ---------------------------------------------------------------- coroutine behaviour


class Gate:
    """An awaitable that hands a marker to whoever drives the coroutine."""

    def __await__(self):
        answer = yield "waiting-for-nodes"
        return answer


def test_resolver_driven_by_hand():
    class HandClient:
        def category_nodes(self, **kwargs):
            return Gate()

    r = cat.SellerSpriteCategoryResolver(HandClient())
    coro = r.resolve_params(params={"category": "Home:Kitchen"}, scenario="x", site="US", period="2024-05")
    assert asyncio.iscoroutine(coro)
    assert coro.send(None) == "waiting-for-nodes"
    with pytest.raises(StopIteration) as info:
        coro.send(items(KITCHEN))
    assert info.value.value == {"category": ["1:2"]}


def test_cancellation_through_wait_for_stores_nothing():
    seen = []

    class SlowClient:
        async def category_nodes(self, **kwargs):
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

    r = cat.SellerSpriteCategoryResolver(SlowClient())

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(r.resolve("Home:Kitchen", market=1, table="t"), timeout=0.01)

    asyncio.run(main())
    assert seen == ["cancelled"] and r._cache == {}


def test_client_error_propagates_as_the_same_object_and_stores_nothing():
    err = ConnectionError("reset")
    r = cat.SellerSpriteCategoryResolver(FakeClient(default=err))
    with pytest.raises(ConnectionError) as info:
        asyncio.run(r.resolve("Home", market=1, table="t"))
    assert info.value is err and r._cache == {}


def test_concurrent_resolvers_share_nothing_and_run_on_the_callers_loop():
    client = FakeClient({"Home:Kitchen": items(KITCHEN)})
    a, b = cat.SellerSpriteCategoryResolver(client), cat.SellerSpriteCategoryResolver(client)

    async def main():
        return await asyncio.gather(
            a.resolve("Home:Kitchen", market=1, table="t"),
            b.resolve("Home:Kitchen", market=1, table="t"),
            a.resolve("Home:Kitchen", market=1, table="t"),
        )

    assert asyncio.run(main()) == ["1:2", "1:2", "1:2"]
    assert len(client.calls) == 3  # both misses of `a` query: no lock, no harm
    assert a._cache.keys() == b._cache.keys()


@pytest.mark.parametrize(
    "kwargs",
    [
        {"params": None, "scenario": "s", "site": "US", "period": "p"},
        {"params": [], "scenario": "s", "site": "US", "period": "p"},
        {"params": {}, "scenario": None, "site": "US", "period": "p"},
        {"params": {}, "scenario": "s", "site": 1, "period": "p"},
        {"params": {}, "scenario": "s", "site": "US", "period": b"p"},
    ],
)
def test_resolve_params_refuses_wrong_kinds(kwargs):
    client = FakeClient()
    with pytest.raises(TypeError):
        asyncio.run(cat.SellerSpriteCategoryResolver(client).resolve_params(**kwargs))
    assert client.calls == []


def test_wrong_kinds_inside_the_resolver(monkeypatch):
    r = cat.SellerSpriteCategoryResolver(FakeClient())
    with pytest.raises(TypeError):
        asyncio.run(r.resolve(5, market=1, table="t"))
    with pytest.raises(TypeError):
        asyncio.run(r.resolve("x", market=1, table=None))
    with pytest.raises(TypeError):
        r.resolve("x", 1, "t")  # market and table are keyword-only
    monkeypatch.setattr(cat, "csv", lambda value: [7])
    with pytest.raises(TypeError):
        resolve_params(r, {"category": "x"})
    r2 = cat.SellerSpriteCategoryResolver(FakeClient(default=["not", "a", "record"]))
    with pytest.raises(TypeError):
        asyncio.run(r2.resolve("x", market=1, table="t"))
    assert r2._cache == {}


def test_parsers_survive_random_payloads():
    rng = random.Random(11)
    atoms = [None, True, False, 0, 1, 2.5, "", " ", "1:2", "x：y", [], {}, b"b", ("t",), 10**30]
    keys = ["id", "nodeId", "nodeIdPath", "nodeIdPaths", "label", "nodeLabelLocale", "nodeLabel",
            "alias", "nodeLabelPathLocale", "nodeLabelPath", "children", "hasChildren", "leaf",
            "items", "data"]

    def value(depth):
        if depth > 3 or rng.random() < 0.5:
            return rng.choice(atoms)
        if rng.random() < 0.5:
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        return {rng.choice(keys): value(depth + 1) for _ in range(rng.randrange(5))}

    for _ in range(3000):
        payload = {rng.choice(keys): value(0) for _ in range(rng.randrange(4))}
        nodes = cat._parse_nodes(payload, parent_path=rng.choice(["", "1"]))
        for n in nodes:
            assert all(isinstance(getattr(n, f), str) for f in ("id", "node_id_path", "label", "label_path"))
        cat._exact_matches(rng.choice(["x", " ", "1:2"]), nodes)
