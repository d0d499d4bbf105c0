"""Texts nested as deeply as the running interpreter's json may decode them.

Up to 3.13 json stops near a thousand levels; from 3.14 only the C stack
bounds it, so one text decodes on one interpreter, or with one stack size,
and not with another. A test of a deep value therefore asks the running
interpreter's json which reading a module owes, never its version.
"""

from __future__ import annotations

import json

# Beyond 3.11's json; within 3.14's and 3.15's on an 8 MiB stack; beyond that.
DEPTHS = (1_000, 50_000, 200_000)


def nested(depth: int, inner: str) -> str:
    """The JSON text `inner` inside `depth` arrays."""
    return "[" * depth + inner + "]" * depth


def decodes(text: str) -> bool:
    """Whether the running interpreter's json decodes the text; it raises
    RecursionError for a text nested deeper than it can follow."""
    try:
        json.loads(text)
    except RecursionError:
        return False
    return True


def wrapped(value, depth: int):
    """`value` inside `depth` one-item lists, built without json."""
    for _ in range(depth):
        value = [value]
    return value


def bottom(value, depth: int):
    """What `depth` one-item lists hold, read without recursion (comparing
    deep values with == would recurse)."""
    for _ in range(depth):
        assert type(value) is list and len(value) == 1
        value = value[0]
    return value
