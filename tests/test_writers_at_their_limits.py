"""The text and JSON writers where memory or recursion runs out.

The writers keep their stack on the heap, so what bounds them is memory and
the levels user code makes, not the C stack. What a writer sets in the
interpreter (the thread's repr-enter list) is left as it was found however
the writer ends, a failed C++ allocation included; a value that user code
keeps making deeper ends in RecursionError, as the interpreter's own writers
end; writers nested through user code use memory for what each writes.
Each case runs in an interpreter of its own under an address-space cap, so
a fault fails its test instead of exhausting the machine.
"""

from __future__ import annotations

import json
import re
import sys
import textwrap

import pytest

from isolated import last_line

capped = pytest.mark.skipif(
    sys.platform != "linux", reason="address-space caps are enforced, and read from /proc, on Linux")

PRELUDE = """
import json, resource, sys, tempfile
from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider
from vendra.auth.storage import key_locker
from vendra.keepa import query_digest

def text_form(value):
    return query_digest._category_rows([value], query_name=None)[0]["categoryId"]

def seed_json(value):
    return RufusRelayPassProvider(browser_state_store=object())._safe_json_dump(value)

def stored_json(value):
    store = key_locker.KeyLocker(tempfile.mkdtemp())
    store._save(value)
    return store._crypto.decrypt(store._path.read_bytes())

def wrap(value, depth):
    for _ in range(depth):
        value = [value]
    return value

def cap(extra_mib):
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (used + extra_mib * 2**20, hard))

def uncap():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

def ending(write, value):
    try:
        write(value)
    except BaseException as error:
        return [type(error).__name__, str(error)]
    return ["text", None]
"""


@capped
def test_running_out_of_memory_leaves_the_repr_entries_as_they_were():
    # A value deeper than the writer's first stack and set allocations, written
    # from inside the interpreter's own repr of `outer`, under caps that run
    # out at different points of the walk. After each failure, with memory
    # enough again, the text is whole: no container of the value is still
    # marked as being written. The interpreter's own entry further out is
    # still there, and once the value is dropped it is freed.
    line = last_line(PRELUDE + """
import gc, weakref

class Bottom:
    def __repr__(self):
        return "B"

bottom = Bottom()
alive = weakref.ref(bottom)
depth = 1_200_000
value = wrap(bottom, depth)
del bottom
whole = "[" * depth + "B" + "]" * depth
failures = []

class Attempts:
    def __repr__(self):
        for extra in range(10, 300, 30):
            cap(extra)
            try:
                first = text_form(value)
            except MemoryError:
                failures.append(extra)
            else:
                assert first == whole
            finally:
                uncap()
            assert text_form(value) == whole, extra
            assert repr(outer) == "[...]" and text_form(outer) == "[...]"
        return "A"

outer = [Attempts()]
assert str(outer) == "[A]"
del value
gc.collect()
print(json.dumps([failures, alive() is None]))
""")
    failures, freed = json.loads(line)
    assert failures, "no cap was low enough to fail the writer"
    assert freed


def hung_under_its_list(chain):
    """make()'s body for a list holding an object whose __repr__ hangs under
    that list a new such list, inside `chain` plain lists."""
    return f"""
class Hang:
    def __init__(self, box):
        self.box = box
    def __repr__(self):
        inner = []
        inner.append(Hang(inner))
        self.box.append(wrap(inner, {chain}))
        return "h"
value = []
value.append(Hang(value))
return value
"""


ENDLESS = {
    # case: (writer kind, whether the writer's own walk stops it, the body of
    # make(write) -> value, for a value written by `write`)
    "dict subclass whose items() give a new instance": ("json", True, """
class Items(dict):
    def items(self):
        return [("k", Items(a=1))]
return Items(a=1)
"""),
    "list subclass whose iteration yields a new instance": ("json", True, """
class Again(list):
    def __iter__(self):
        yield Again([1])
return Again([1])
"""),
    "default= that returns fresh objects": ("json", True, """
class Fresh:
    pass
class Endless(json.JSONEncoder):
    def default(self, o):
        return [Fresh()]
json.JSONEncoder = Endless
json._default_encoder = Endless()
return {"k": Fresh()}
"""),
    # One run of user code hangs a long chain of plain lists under its own
    # level, with the next such object at its bottom: every level below the
    # first run counts, so the writer stops within the interpreter's bound
    # instead of walking the chains one after another.
    "__repr__ that hangs a long chain of plain lists under its own list":
        ("text", True, hung_under_its_list(20_000)),
    "dict subclass whose items() give a long chain of plain lists": ("json", True, """
class Hangs(dict):
    def items(self):
        return [("k", wrap([Hangs(a=1)], 20_000))]
return Hangs(a=1)
"""),
    "__repr__ that hangs a new list under its own list": ("text", True, hung_under_its_list(0)),
    # Each level writes a 500-deep value with the same writer again; the
    # interpreter's own str() stops at its first level.
    "__repr__ that writes a deep value with the writer again": ("text", False, """
class Again:
    def __repr__(self):
        return write(wrap([Again()], 500))
return wrap([Again()], 500)
"""),
}

WRITERS = {
    "text": {"text form": ("text_form", "str", " while getting the repr of an object")},
    "json": {
        "seed request": ("seed_json", "lambda v: json.dumps(v, ensure_ascii=False, allow_nan=False)",
                         " while encoding a JSON object"),
        "stored record": ("stored_json", "json.dumps", " while encoding a JSON object"),
    },
}


@capped
@pytest.mark.parametrize(
    "case, writer",
    [(case, writer) for case, (kind, _, _) in ENDLESS.items() for writer in WRITERS[kind]],
)
def test_values_user_code_keeps_deepening_end_in_recursion_error(case, writer):
    kind, walk_ends_it, body = ENDLESS[case]
    mine, twin, where = WRITERS[kind][writer]
    line = last_line(PRELUDE + "def make(write):\n" + textwrap.indent(body, "    ") + f"""
twin = {twin}
twin_value = make(twin)
mine_value = make({mine})
cap(256)
print(json.dumps([ending({mine}, mine_value), ending(twin, twin_value)]))
""", timeout=60)
    (kind_mine, message), (kind_twin, twin_message) = json.loads(line)
    assert kind_mine == kind_twin == "RecursionError"
    # Up to 3.13 the writers count their levels in the interpreter's own
    # count, which a Python frame or a call may run out first; from 3.14 the
    # writer's own bound stops the value, in the interpreter's words for a C
    # stack that runs out.
    assert family(message) == family(twin_message)
    if walk_ends_it and sys.version_info >= (3, 14):
        assert re.fullmatch(r"Stack overflow \(used \d+ kB\)" + re.escape(where), message)


def family(message):
    """Which of the interpreter's bounds a RecursionError's message names."""
    for start in ("maximum recursion depth exceeded", "Stack overflow (used "):
        if message.startswith(start):
            return start
    return message


@capped
@pytest.mark.skipif((3, 12) <= sys.version_info[:2] <= (3, 13),
                    reason="3.12 and 3.13 bound the writers' levels below this value's depth")
def test_writers_nested_through_user_code_use_memory_for_what_they_write():
    # A __repr__ writes a 250-deep value with the module writer, and the
    # value holds the next such object: 200 writers open at once, each inside
    # the one before, 50,000 levels in all (within what the interpreter's own
    # writers reach: 3.11 with its recursion limit raised, from 3.14 on a
    # main thread's stack). A writer that copied the entries of the writers
    # further out would need hundreds of MiB.
    line = last_line(PRELUDE + """
sys.setrecursionlimit(100_000)
depth, writers = 250, 200
made = 0

class Again:
    def __repr__(self):
        global made
        made += 1
        return "end" if made == writers else text_form(wrap([Again()], depth))

cap(128)
text = text_form(wrap([Again()], depth))
uncap()
levels = writers * (depth + 1)
print(text == "[" * levels + "end" + "]" * levels)
""")
    assert line == "True"


# A value whose every level holds user code beside the next level (a leaf
# whose repr is Python's, a record read through its own items()): the
# writers count each level, and write as deep as the interpreter's own
# writers do on a main thread, no deeper: a thousand levels on 3.11, the C
# recursion bound on 3.12 and 3.13, what the C stack holds from 3.14.
DEPTHS = {
    # case: (writer kind, the next level holding v)
    "list of a Decimal and the next": ("text", "[Decimal('1.5'), v]"),
    "tuple of a Decimal and the next": ("text", "(Decimal('1.5'), v)"),
    "record of a Decimal and the next": ("text", "{'d': Decimal('1.5'), 'k': v}"),
    "OrderedDict records": ("json", "OrderedDict(k=v)"),
    "list subclass read through its own iteration": ("json", "Listed([v])"),
}


@pytest.mark.parametrize(
    "case, writer",
    [(case, writer) for case, (kind, _) in DEPTHS.items() for writer in WRITERS[kind]],
)
def test_writers_stop_where_the_interpreters_own_writers_stop(case, writer):
    kind, level = DEPTHS[case]
    mine, twin, _ = WRITERS[kind][writer]
    line = last_line(PRELUDE + f"""
from collections import OrderedDict
from decimal import Decimal

class Listed(list):
    def __iter__(self):
        return list.__iter__(self)

class Bottom:
    # Reached, the writer stops at once (the interpreter's repr() of a deep
    # value that it can write takes time in the square of its depth).
    def __repr__(self):
        raise LookupError("the bottom")

def writes(write, depth):
    v = Bottom()
    for _ in range(depth):
        v = {level}
    try:
        write(v)
    except RecursionError:
        return False
    except (LookupError, TypeError):
        pass
    return True

def deepest(write):
    low, high = 0, 64
    while writes(write, high):
        low, high = high, 2 * high
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if writes(write, middle) else (low, middle)
    return low

# The interpreter's own writer is asked only about the depths around the
# module's (it searches its repr-enter list at every level).
mine = deepest({mine})
slack = mine // 100 + 10
print(json.dumps([mine, writes({twin}, mine - slack), writes({twin}, mine + slack)]))
""", timeout=120)
    depth, twin_writes_less, twin_writes_more = json.loads(line)
    # Within a hundredth (and a few frames) of the interpreter's own depth.
    assert twin_writes_less and not twin_writes_more, depth
