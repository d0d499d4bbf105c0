"""The category functions and the resolver given the host's own records and lists.

A record may be a dict subclass whose own get() answers, a list a subclass
with an iterator of its own, and host code may change a list while it is
walked: each is read as the same code written in Python reads it.
"""

import asyncio

import pytest

from hostile import Answering, Interrupting, Reversed
from isolated import last_line
from vendra.seller_sprite.api import categories as cat


class Client:
    def __init__(self, answers):
        self.answers, self.calls = answers, []

    async def category_nodes(self, **kwargs):
        self.calls.append(kwargs)
        return self.answers.get(kwargs["node_label_path"], {"items": []})


KITCHEN = {"nodeIdPath": "1:2", "nodeLabelPath": "Home:Kitchen"}
CUPS = {"id": "7", "label": " Cups ", "nodeLabelPath": "Home:Cups", "hasChildren": True}


def resolved(params, scenario="keyword-mining"):
    client = Client({"Home:Kitchen": {"items": [KITCHEN]}, "Home:Cups": {"items": [CUPS]}})
    resolver = cat.SellerSpriteCategoryResolver(client)
    result = asyncio.run(resolver.resolve_params(params=params, scenario=scenario, site="US", period="2024-05"))
    return result, client.calls


RECORD_READS = {
    "_category_key": lambda record: cat._category_key(record({"nodeIdPaths": [], "node": "x"})),
    "_label": lambda record: cat._label(record(CUPS)),
    "_parse_node": lambda record: cat._parse_node(record(CUPS), parent_path="1"),
    "_parse_nodes payload": lambda record: cat._parse_nodes(record({"items": [CUPS]}), parent_path=""),
    "_parse_nodes data": lambda record: cat._parse_nodes({"data": record({"items": [CUPS]})}, parent_path=""),
    "_parse_nodes item": lambda record: cat._parse_nodes({"items": [record(CUPS)]}, parent_path=""),
    "resolve_params": lambda record: resolved(record({"category": "Home:Kitchen", "month": "2023-11", "market": "FR"}))[1],
    "client payload": lambda record: asyncio.run(
        cat.SellerSpriteCategoryResolver(Client({"Home:Cups": record({"items": [CUPS]})}))
        .resolve("Home:Cups", market=1, table="t")
    ),
}


@pytest.mark.parametrize("read", RECORD_READS.values(), ids=RECORD_READS.keys())
def test_records_are_read_through_their_own_get(read):
    assert read(Answering) == read(dict)
    with pytest.raises(KeyboardInterrupt):
        read(lambda answers: Interrupting(answers))


class Remapped(dict):
    def keys(self):
        return ["category", "extra"]

    def __iter__(self):
        return iter(self.keys())

    def __getitem__(self, key):
        return {"category": "Home:Kitchen", "extra": "from __getitem__"}[key]


class KeysInterrupt(dict):
    def keys(self):
        raise KeyboardInterrupt("keys")

    def __iter__(self):
        return iter(self.keys())


class OwnKeysOnly(dict):
    def keys(self):
        return ["category", "extra"]


@pytest.mark.parametrize("params_class", [Remapped, KeysInterrupt, OwnKeysOnly])
def test_resolved_params_are_copied_as_dict_copies_them(params_class):
    def outcome(copy):
        try:
            return copy(params_class(category="Home:Kitchen", hidden="storage only"))
        except BaseException as exc:  # noqa: B036 - the interrupt is the expected outcome
            return type(exc)

    def python_copy(params):
        result = dict(params)
        result["category"] = ["1:2"]
        return result

    got, want = outcome(lambda params: resolved(params)[0]), outcome(python_copy)
    assert got == want
    assert type(got) is type(want) and (not isinstance(got, dict) or list(got) == list(want))


def nodes(*paths):
    return [cat.CategoryNode("", p, "Kitchen", f"Home:K{p}", False) for p in paths]


def match_error(value, matches):
    with pytest.raises(Exception) as info:
        cat._raise_match_error(value, matches, scope="s")
    return type(info.value), str(info.value)


def csv_giving(values_class, monkeypatch):
    monkeypatch.setattr(cat, "csv", lambda value: values_class(["Home:Kitchen", "1:9", " "]))
    return resolved({"category": "x"})[0]


LIST_WALKS = {
    "_parse_nodes": lambda seq, mp: cat._parse_nodes({"items": seq([KITCHEN, "skipped", CUPS])}, parent_path=""),
    "_exact_matches": lambda seq, mp: cat._exact_matches("kitchen", seq(nodes("1", "2", "3"))),
    "_raise_match_error": lambda seq, mp: match_error("v", seq(nodes(*map(str, range(12))))),
    "csv result": lambda seq, mp: csv_giving(seq, mp),
}


@pytest.mark.parametrize("walk", LIST_WALKS.values(), ids=LIST_WALKS.keys())
def test_lists_are_walked_through_their_own_iterator(walk, monkeypatch):
    assert walk(Reversed, monkeypatch) == walk(lambda items: list(Reversed(items)), monkeypatch)


def test_searched_nodes_are_counted_and_indexed_as_python_does():
    class LooksSingle(list):
        def __len__(self):
            return 1

        def __getitem__(self, index):
            return list.__getitem__(self, index + 1)

    class Resolver(cat.SellerSpriteCategoryResolver):
        async def _nodes(self, **kwargs):
            return LooksSingle(nodes("1", "2"))

    found = LooksSingle(nodes("1", "2"))
    expected = found[0].node_id_path if len(found) == 1 else None
    assert asyncio.run(Resolver(None).resolve("Else", market=1, table="t")) == expected == "2"


# Host code that changes the list being walked; each snippet prints whether
# the module read what the Python loop written beside it reads.
CHANGED_WHILE_WALKED = {
    "node list emptied by str() of an id": """
        class Clears:
            def __init__(self, box): self.box = box
            def __str__(self): self.box.clear(); return "7"
        def items():
            box = []
            box += [{"id": Clears(box)}] + [{"id": str(i)} for i in range(50)]
            return box
        got = cat._parse_nodes({"items": items()}, parent_path="1")
        want = [cat._parse_node(i, parent_path="1") for i in items() if isinstance(i, dict)]
        print(got == want, len(got))
    """,
    "node list grown by str() of an id": """
        class Grows:
            def __init__(self, box): self.box = box
            def __str__(self): self.box.append({"id": "late"}); return "7"
        def items():
            box = []
            box += [{"id": Grows(box)}, {"id": "8"}]
            return box
        got = cat._parse_nodes({"items": items()}, parent_path="")
        want = [cat._parse_node(i, parent_path="") for i in items() if isinstance(i, dict)]
        print(got == want, [n.id for n in got])
    """,
    "matches emptied by a label": """
        class Node:
            def __init__(self, box, path): self.box, self.node_id_path = box, path
            label_path = "Home:Kitchen"
            @property
            def label(self): self.box.clear(); return "kitchen"
        def matches():
            box = []
            box += [Node(box, str(i)) for i in range(40)]
            return box
        got = [n.node_id_path for n in cat._exact_matches("KITCHEN", matches())]
        want = [n.node_id_path for n in matches() if "kitchen" in (
            cat._normalize_category_text(n.label_path), cat._normalize_category_text(n.label))]
        print(got == want, got)
    """,
    "candidates emptied by a node path": """
        class Node:
            def __init__(self, box, path): self.box, self.path = box, path
            label_path = "L"
            @property
            def node_id_path(self): self.box.clear(); return self.path
        def matches():
            box = []
            box += [Node(box, str(i)) for i in range(40)]
            return box
        def python_message(value, matches):
            candidates = []
            for n in matches:
                candidates.append({"nodeIdPath": n.node_id_path, "labelPath": n.label_path})
                if len(candidates) == 10:
                    break
            return "卖家精灵类目存在多个匹配：" + value + "。请补充完整类目路径或 nodeIdPath。候选：" + repr(candidates)
        try:
            cat._raise_match_error("v", matches(), scope="s")
        except Exception as exc:
            print(str(exc) == python_message("v", matches()), exc)
    """,
    "csv values emptied by a resolve": """
        import asyncio
        def run(values):
            class Resolver(cat.SellerSpriteCategoryResolver):
                async def resolve(self, value, *, market, table):
                    values.clear()
                    return "<" + value + ">"
            cat.csv = lambda value: values
            return asyncio.run(Resolver(None).resolve_params(
                params={"node": "x"}, scenario="niche-survey", site="US", period="2024-05"))
        async def python_loop(values):
            out = []
            for value in values:
                values.clear()
                out.append("<" + value + ">")
            return out
        got = run(["a", "b", "c"] * 20)["node"]
        want = ",".join(asyncio.run(python_loop(["a", "b", "c"] * 20)))
        print(got == want, got)
    """,
}


@pytest.mark.parametrize("body", CHANGED_WHILE_WALKED.values(), ids=CHANGED_WHILE_WALKED.keys())
def test_lists_changed_while_walked_are_read_as_python_loops_read_them(body):
    import textwrap

    code = "from vendra.seller_sprite.api import categories as cat\n" + textwrap.dedent(body)
    assert last_line(code).startswith("True"), last_line(code)
