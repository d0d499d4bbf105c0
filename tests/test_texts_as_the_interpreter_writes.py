"""Text forms and JSON texts of awkward values are the interpreter's own.

Each writer is compared with what the running interpreter's str() or
json.dumps gives for the same value when it has stack enough to finish: a
thread with a 1 GiB stack and a raised recursion limit. The values are the
ones a host's code can hand over: elements whose __repr__ or __str__ reach
back into the container being written or change it, subclasses whose
items() or storage disagree, a lying __class__, counting and interrupting
callbacks. Every case is written shallow and again inside lists nested past
the interpreter's own reach; the text, the error (type, message, notes) and
the user code called (how often, in which order) must match.
"""

from __future__ import annotations

import json
import sys
import threading

import pytest

from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider
from vendra.auth.storage import key_locker
from vendra.keepa import query_digest
from vendra.xiyou import pass_broker

# Past the interpreter's own reach on an 8 MiB stack (and 3.12's and 3.13's
# fixed bound on C recursion).
DEEP = 30_000
# 3.12 and 3.13 bound C recursion by a fixed count that no stack or limit
# raises: their writers cannot be asked about a deep value.
BOUNDED_C_RECURSION = sys.version_info[:2] in ((3, 12), (3, 13))
NOTES = sys.version_info >= (3, 14)


def outcome(write, value, log):
    """What writing gives: ("text", text) or ("error", type, message,
    notes, type of the context), with the user code it ran."""
    del log[:]
    try:
        result = ("text", write(value))
    except BaseException as error:  # noqa: BLE001 - interrupts are part of the reading
        context = error.__context__
        result = ("error", type(error).__name__, str(error), getattr(error, "__notes__", None),
                  type(context).__name__ if context is not None else None)
    return result, list(log)


def by_the_interpreter(write, value, log):
    """outcome() of the interpreter's own writer, with stack and recursion
    limit enough for any value here; None where it cannot be asked."""
    found = []

    def run():
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(10 * DEEP + 10_000)
        try:
            found.append(outcome(write, value, log))
        finally:
            sys.setrecursionlimit(limit)

    size = threading.stack_size(1 << 30)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(size)
    thread.join()
    return found[0]


def deepened(result, wrap_text):
    """The outcome for the value inside DEEP lists, made from the shallow
    one: the text wrapped; an error gains a note for each list (from 3.14)."""
    (kind, *rest), log = result
    if kind == "text":
        return ("text", wrap_text(rest[0])), log
    name, message, notes, context = rest
    if NOTES and notes is not None:
        notes = notes + ["when serializing list item 0"] * DEEP
    return ("error", name, message, notes, context), log


def wrap(value, depth):
    for _ in range(depth):
        value = [value]
    return value


# ---------------------------------------------------------------- values


def text_cases():
    """name -> factory(depth) -> (value, log): values whose str() the
    interpreter writes with list, tuple and dict's own repr."""

    def back_reference(depth):
        log = []

        class Back:
            def __repr__(self):
                log.append("back")
                return repr(root)

        root = wrap([Back()], depth)
        return root, log

    def subclass_cycle(depth):
        class Sub(list):
            pass

        inner = []
        inner.append(Sub([inner]))
        return wrap(inner, depth), []

    def dict_subclass_cycle(depth):
        class Sub(dict):
            pass

        inner = {}
        inner["k"] = Sub(back=inner)
        return wrap(inner, depth), []

    def tuple_cycle(depth):
        inner = ([],)
        inner[0].append(inner)
        return wrap(inner, depth), []

    def changer(action):
        def make(depth):
            log = []

            class Change:
                def __init__(self, box):
                    self.box = box

                def __repr__(self):
                    log.append(action)
                    box = self.box
                    if action == "clear":
                        box.clear()
                    elif action == "grow":
                        if len(log) == 1:
                            box.append("added")
                    elif action == "pop":
                        box.pop()
                    elif action == "grow dict":
                        for n in range(20):
                            box[f"k{n}"] = n
                    elif action == "empty and reenter":
                        box.clear()
                        return repr(box)
                    return "C"

            if action in ("grow dict", "empty and reenter"):
                box = {"a": None, "b": 2}
                box["a"] = Change(box)
            else:
                box = []
                box += [Change(box), 1, 2]
            return wrap(box, depth), log

        return make

    def cleared_before_huge_int(depth):
        log = []

        class Clear:
            def __repr__(self):
                log.append("clear")
                box.clear()
                return "C"

        box = []
        box += [Clear(), 7 * 10**4400]
        return wrap(box, depth), log

    def items_disagree(depth):
        log = []

        class Items(dict):
            def items(self):
                log.append("items")
                return [("z", 9)]

        return wrap([Items(a=1)], depth), log

    def own_repr_reaching_root(depth):
        log = []

        class Shown(list):
            def __repr__(self):
                log.append("shown")
                return "S" + repr(root)

        root = wrap([Shown([1])], depth)
        return root, log

    def counting(depth):
        log = []

        class Count:
            def __repr__(self):
                log.append("count")
                return f"c{len(log)}"

        return wrap([Count(), (Count(),), {"k": Count(), Count(): 1}], depth), log

    def interrupted(depth):
        log = []

        class Interrupt:
            def __repr__(self):
                log.append("interrupt")
                raise KeyboardInterrupt

        return wrap([1, Interrupt(), 2], depth), log

    def not_a_text(depth):
        class Odd:
            def __repr__(self):
                return 5

        return wrap([Odd()], depth), []

    def iteration_disagrees(depth):
        log = []

        class Shown(list):
            def __iter__(self):
                log.append("iter")
                return iter(["real"])

        return wrap([Shown(["placeholder"])], depth), log

    return {
        "re-entered through __repr__": back_reference,
        "cycle through a list subclass": subclass_cycle,
        "cycle through a dict subclass": dict_subclass_cycle,
        "cycle through a tuple": tuple_cycle,
        "list cleared while written": changer("clear"),
        "list cleared before a huge int": cleared_before_huge_int,
        "list grown while written": changer("grow"),
        "list popped while written": changer("pop"),
        "dict grown while written": changer("grow dict"),
        "dict emptied, then re-entered": changer("empty and reenter"),
        "dict subclass whose items() disagree": items_disagree,
        "subclass with its own __repr__ reaching the root": own_repr_reaching_root,
        "counting __repr__": counting,
        "interrupting __repr__": interrupted,
        "__repr__ that gives no text": not_a_text,
        "list subclass whose iteration disagrees": iteration_disagrees,
    }


def json_cases():
    """name -> factory(depth) -> (value, log) for the JSON writers."""

    def items(answer, storage):
        def make(depth):
            log = []

            class Items(dict):
                def items(self):
                    log.append("items")
                    return answer

            return wrap([Items(storage)], depth), log

        return make

    def liar(depth):
        log = []

        class Liar:
            @property
            def __class__(self):
                log.append("__class__")
                return str

            def __str__(self):
                log.append("str")
                return "liar"

        return wrap([Liar()], depth), log

    def failing(depth):
        log = []

        class Bad:
            def __init__(self, name):
                self.name = name

            def __str__(self):
                log.append(self.name)
                raise ValueError(self.name)

        return wrap([Bad("one"), {"k": Bad("two")}], depth), log

    def counting(depth):
        log = []

        class Count:
            def __str__(self):
                log.append("t")
                return f"t{len(log)}"

        return wrap([Count(), {"k": Count()}, Count()], depth), log

    def changed_by_default(kind):
        def make(depth):
            log = []

            class Change:
                def __str__(self):
                    log.append(kind)
                    if kind == "clear list":
                        box.clear()
                    elif kind == "grow list":
                        box.append(len(box))
                    else:
                        box["z"] = 26
                        box.pop("b", None)
                    return "C"

            box = [Change(), 1, 2] if "list" in kind else {"a": Change(), "b": 1, "c": 3}
            return wrap(box, depth), log

        return make

    def circular(depth):
        inner = [1]
        inner.append(inner)
        return wrap(inner, depth), []

    def nan(depth):
        return wrap([1.5, {"k": float("nan")}], depth), []

    def tuple_key(depth):
        return wrap([{"a": 1, (1, 2): 3}], depth), []

    def key_with_failing_repr(depth):
        log = []

        class Key(str):
            def __repr__(self):
                log.append("key repr")
                raise LookupError("no repr")

        class Refused:
            def __str__(self):
                raise ValueError("refused")

        return wrap([{Key("k"): Refused()}], depth), log

    def numbers(depth):
        class Int(int):
            def __repr__(self):
                return "I"

        class Float(float):
            def __repr__(self):
                return "F"

        class Text(str):
            def __str__(self):
                return "T"

        return wrap([Int(5), Float(1.5), Text("x"), {Int(2): Float(2.0), Float(0.5): Text("y")}], depth), []

    def interrupted(depth):
        log = []

        class Interrupt:
            def __str__(self):
                log.append("interrupt")
                raise KeyboardInterrupt

        return wrap([Interrupt()], depth), log

    def iterated(base, storage, items):
        """A list or tuple subclass whose own iteration gives items(self),
        whatever its storage holds."""

        def make(depth):
            log = []

            class Shown(base):
                def __iter__(self):
                    log.append("iter")
                    return iter(items(self))

            return wrap([Shown(storage)], depth), log

        return make

    def refused(error):
        def items(self):
            raise error

        return items

    return {
        "items() that are not pairs": items([("a",)], {"a": 1}),
        "empty dict subclass whose items() give entries": items([("a", 1)], {}),
        "items() of other members": items([("b", 2)], {"a": 1}),
        "lying __class__": liar,
        "first failing member": failing,
        "counting __str__": counting,
        "list cleared by default=": changed_by_default("clear list"),
        "list grown by default=": changed_by_default("grow list"),
        "dict changed by default=": changed_by_default("change dict"),
        "circular": circular,
        "NaN": nan,
        "tuple key": tuple_key,
        "str key whose repr fails": key_with_failing_repr,
        "subclasses of int, float and str": numbers,
        "interrupting __str__": interrupted,
        "list subclass read through its iteration": iterated(list, ["placeholder"], lambda s: ["real", "values"]),
        "tuple subclass read through its iteration": iterated(tuple, ("placeholder",), lambda s: ("real", {"k": 1})),
        "empty list subclass whose iteration gives items": iterated(list, [], lambda s: [1]),
        "list subclass whose iteration gives nothing": iterated(list, [1, 2], lambda s: []),
        "list subclass whose iteration fails": iterated(list, [1], refused(LookupError("no items"))),
        "list subclass that cannot be iterated": iterated(list, [1], refused(TypeError("not now"))),
        # A TypeError that its iteration raises (not one refusing an
        # iterator) passes as it was raised.
        "list subclass whose iteration raises TypeError partway":
            iterated(list, [1], lambda s: (row + 1 for row in [1, "2"])),
        "list subclass whose iteration gives itself": iterated(list, [1], lambda s: [2, s]),
    }


# ---------------------------------------------------------------- writers


def text_form(value):
    return query_digest._category_rows([value], query_name=None)[0]["categoryId"]


def relay_seed(value):
    return RufusRelayPassProvider(browser_state_store=object())._safe_json_dump(value)


def stored_record(folder):
    def write(value):
        store = key_locker.KeyLocker(folder)
        store._save(value)
        return store._crypto.decrypt(store._path.read_bytes())

    return write


def traced_length(capsys):
    def write(value):
        pass_broker._emit_debug("response_json", {"token": [value]})
        shown = json.loads(capsys.readouterr().err[len("[xiyou-debug] "):])["payload"]["token"]
        return int(shown[len("[masked] len="):])

    return write


def trace_reference(value):
    # The trace measures a credential by its JSON text, or by its str() when
    # json cannot write it.
    try:
        return len(json.dumps([value], ensure_ascii=False, separators=(", ", ": "), default=str))
    except Exception:  # noqa: BLE001
        return len(str([value]))


def around(text):
    return "[" * DEEP + text + "]" * DEEP


def check(write, reference, make, wrap_text):
    for depth in (0, DEEP):
        value, log = make(depth)
        mine = outcome(write, value, log)
        value, log = make(depth)
        expected = by_the_interpreter(reference, value, log)
        if depth and BOUNDED_C_RECURSION:
            value, log = make(0)
            expected = deepened(by_the_interpreter(reference, value, log), wrap_text)
        assert mine == expected, (depth, mine[0][:2], expected[0][:2])


@pytest.mark.parametrize("case", list(text_cases()))
def test_text_forms(case):
    check(text_form, str, text_cases()[case], around)


@pytest.mark.parametrize("case", list(json_cases()))
def test_seed_request_json(case):
    reference = lambda value: json.dumps(value, ensure_ascii=False, allow_nan=False)  # noqa: E731
    check(relay_seed, reference, json_cases()[case], around)


@pytest.mark.parametrize("case", list(json_cases()))
def test_stored_record_json(case, tmp_path, monkeypatch):
    monkeypatch.setenv("VENDRA_CONFIG_DIR", str(tmp_path / "config"))
    check(stored_record(tmp_path / "user"), json.dumps, json_cases()[case], around)


@pytest.mark.parametrize("case", list(json_cases()))
def test_trace_lengths(case, capsys, monkeypatch):
    monkeypatch.setenv(pass_broker.ENV_DEBUG_CREDENTIAL_REQUEST, "1")
    check(traced_length(capsys), trace_reference, json_cases()[case], lambda n: n + 2 * DEEP)


def test_a_str_at_the_top_is_encoded_whole_by_json():
    class Liar:
        @property
        def __class__(self):
            return str

    for value in (Liar(), "plain", type("Text", (str,), {"__str__": lambda self: "T"})("x")):
        mine = outcome(relay_seed, value, [])
        assert mine == outcome(lambda v: json.dumps(v, ensure_ascii=False, allow_nan=False), value, [])


def test_a_list_subclass_is_stored_as_its_own_iteration_gives_it(tmp_path, monkeypatch):
    # json.dumps reads a list subclass through its own iteration, not its
    # storage: the seed request's body and the stored record hold what the
    # subclass shows.
    class Shown(list):
        def __iter__(self):
            return iter(["real", "values"])

    payload = {"ids": Shown(["placeholder"])}

    class Store:
        def load(self, country):
            return {"seed_request": {"request_url": "https://www.amazon.com/rufus/cl/streaming"},
                    "curl_data": {"url": "https://www.amazon.com/rufus/cl/streaming", "headers": {},
                                  "cookies": "c=1", "payload_template": payload}}

    seed = RufusRelayPassProvider(browser_state_store=Store()).load(country="US").seed_request
    assert seed.request_body == json.dumps(payload, ensure_ascii=False) == '{"ids": ["real", "values"]}'

    monkeypatch.setenv("VENDRA_CONFIG_DIR", str(tmp_path / "config"))
    store = key_locker.KeyLocker(tmp_path / "user")
    store._save(payload)
    assert store.load() == json.loads(json.dumps(payload)) == {"ids": ["real", "values"]}
