"""Text forms and JSON texts that the modules write, at any depth.

A value may come nested as deeply as the interpreter's json decodes it (from
3.14 that is bounded by the C stack alone), deeper than the interpreter's own
repr() and json.dumps reach. Whatever the depth, a module writes the text
that str() and json.dumps give for the same value when they can.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import vendra
from deep_values import wrapped
from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider
from vendra.keepa import query_digest
from vendra.xiyou import pass_broker

REPO = Path(__file__).resolve().parent.parent
HOST_DIR = Path(vendra.__file__).resolve().parent.parent
# Beyond what the interpreter's own writers reach on an 8 MiB stack.
DEEP = 100_000


class Odd:
    def __str__(self):
        return "odd 中"

    def __repr__(self):
        return "Odd()"


def random_value(rng, depth=0):
    kinds = "nbifsltdo" if depth < 5 else "nis"
    kind = rng.choice(kinds)
    if kind == "n":
        return None
    if kind == "b":
        return rng.random() < 0.5
    if kind == "i":
        return rng.choice([0, -3, 7, 10**20])
    if kind == "f":
        return rng.choice([0.1, -2.5, 1e300, 3.0, float("nan"), float("inf")])
    if kind == "s":
        return rng.choice(["", 'a"b\\c', "中文", "\x01\n\t", "\ud800", "'q'", "é😀"])
    if kind == "l":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == "t":
        return tuple(random_value(rng, depth + 1) for _ in range(rng.randrange(4)))
    if kind == "o":
        return Odd()
    keys = ["k", "中", "", 1, 2.5, None, True, (1, "x")]
    return {rng.choice(keys): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def text_form(value):
    return query_digest._category_rows([value], query_name=None)[0]["categoryId"]


def json_text(value):
    return RufusRelayPassProvider(browser_state_store=object())._safe_json_dump(value)


def masked_length(value, capsys):
    """The length the debug trace shows for a credential value: that of the
    value's JSON text as a trace line writes it."""
    pass_broker._emit_debug("response_json", {"token": [value]})
    shown = json.loads(capsys.readouterr().err[len("[xiyou-debug] "):])["payload"]["token"]
    assert shown.startswith("[masked] len=")
    return int(shown[len("[masked] len="):])


def trace_length(value):
    # The trace measures a value json cannot write (a tuple key) by its str().
    try:
        return len(json.dumps([value], ensure_ascii=False, separators=(", ", ": "), default=str))
    except TypeError:
        return len(str([value]))


def outcome(write, value):
    try:
        return write(value)
    except Exception as error:  # noqa: BLE001 - the kind of failure is the reading
        return type(error)


def around(text):
    return "[" * DEEP + text + "]" * DEEP


# writer: (what it writes, what the interpreter writes, what it writes for
# the value inside DEEP lists, given the value and the shallow writing)
WRITERS = {
    "text form": (text_form, str, lambda value, text: around(repr(value))),
    "JSON text": (json_text, lambda v: json.dumps(v, ensure_ascii=False, allow_nan=False),
                  lambda value, text: around(text)),
    "masked length": (None, trace_length, lambda value, length: length + 2 * DEEP),
}


@pytest.mark.parametrize("writer", list(WRITERS))
def test_texts_of_deep_values_are_the_interpreters(writer, monkeypatch, capsys):
    monkeypatch.setenv(pass_broker.ENV_DEBUG_CREDENTIAL_REQUEST, "1")
    write, expected, deepened = WRITERS[writer]
    if write is None:
        write = lambda value: masked_length(value, capsys)  # noqa: E731
    rng = random.Random(24)
    for case in range(1500):
        value = random_value(rng)
        shallow = outcome(expected, value)
        assert outcome(write, value) == shallow, value
        if case % 100 == 0:
            deep = outcome(write, wrapped(value, DEEP))
            assert deep == (shallow if isinstance(shallow, type) else deepened(value, shallow)), value


def test_a_value_that_holds_itself():
    looped = [1]
    looped.append(looped)
    record = {"list": looped}
    record["self"] = record
    for value in (looped, record, (looped, record)):
        assert text_form(value) == str(value)
    assert text_form(wrapped(looped, DEEP)) == "[" * DEEP + str(looped) + "]" * DEEP
    for value in (looped, record, (looped, record), wrapped(looped, DEEP)):
        with pytest.raises(ValueError) as caught:
            json_text(value)
        # From 3.14 json adds notes on where it met the value again.
        assert str(caught.value) == "Circular reference detected"


@pytest.mark.skipif(sys.platform == "win32", reason="stack limits are set through POSIX resource limits")
def test_the_deep_value_tests_pass_without_a_stack_limit():
    # Without a stack limit, from 3.14 on, the interpreter's json decodes
    # every depth the tests use (only memory bounds it), and the modules'
    # walks and writers meet each of them.
    import resource

    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY:
        pytest.skip("the stack limit cannot be lifted")

    def lift():
        resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HOST_DIR), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "deep",
         "tests/backend", "tests/credentials", "tests/keepa", "tests/rufus"],
        cwd=REPO, env=env, preexec_fn=lift, capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert " passed" in run.stdout and "skipped" not in run.stdout
