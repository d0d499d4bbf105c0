"""The coroutine bridge: C++ coroutines seen from Python as real coroutines."""

import asyncio
import collections.abc
import gc
import sys
import textwrap
import types
import warnings
import weakref

import pytest

from isolated import run_python
from vendra import _bridge_probe as probe


async def value_later(value, delay=0):
    await asyncio.sleep(delay)
    return value


class Pause:
    """An awaitable that yields once and records how it was left."""

    def __init__(self):
        self.events = []

    def __await__(self):
        try:
            yield
        except GeneratorExit:
            self.events.append("closed")
            raise
        finally:
            self.events.append("left")
        return "resumed"


async def fail_later(exc):
    await asyncio.sleep(0)
    raise exc


def test_is_a_coroutine_for_asyncio():
    coro = probe.returns(1)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__await__() is coro
    assert coro.__name__ == "returns"
    coro.close()


@pytest.mark.parametrize("value", [None, 0, "x", (1, 2), ((),), [1], {"a": 1}])
def test_result_value_keeps_its_shape(value):
    assert asyncio.run(probe.echo(value_later(value))) == value
    assert asyncio.run(probe.returns(value)) == value


def test_tuple_result_is_not_unpacked_by_send():
    coro = probe.returns((1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)


def test_awaits_in_sequence_and_nested():
    async def main():
        return await probe.chain([value_later(1), value_later(2, 0.01), probe.returns(3)])

    assert asyncio.run(main()) == (1, 2, 3)
    assert asyncio.run(probe.nested(value_later("in"))) == ("outer", "in")


def test_create_task_and_ensure_future_accept_it():
    async def main():
        t1 = asyncio.create_task(probe.echo(value_later("a")))
        t2 = asyncio.ensure_future(probe.echo(value_later("b")))
        return await asyncio.gather(t1, t2)

    assert asyncio.run(main()) == ["a", "b"]


def test_exception_leaves_as_the_same_object():
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        asyncio.run(probe.echo(fail_later(err)))
    assert info.value is err

    err2 = ValueError("after")
    with pytest.raises(ValueError) as info:
        asyncio.run(probe.raise_after(value_later(1), err2))
    assert info.value is err2


def test_cleanup_awaited_after_failure_then_same_error():
    calls = []

    async def cleanup():
        await asyncio.sleep(0)
        calls.append("cleanup")

    err = RuntimeError("boom")
    with pytest.raises(RuntimeError) as info:
        asyncio.run(probe.with_cleanup(fail_later(err), cleanup))
    assert info.value is err and calls == ["cleanup"]


def test_cancellation_reaches_the_awaited_call():
    seen = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        task = asyncio.create_task(probe.echo(slow()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert seen == ["cancelled"]


def test_wait_for_timeout_cancels_inside():
    async def main():
        await asyncio.wait_for(probe.echo(asyncio.sleep(10)), 0.01)

    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(main())


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_throw_forms():
    gen_coro = probe.echo(Pause())
    with pytest.raises(ValueError):
        gen_coro.throw(ValueError)  # before start: raised at once, coroutine closed
    with pytest.raises(RuntimeError):
        gen_coro.send(None)

    coro = probe.echo(asyncio.sleep(0))
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError, KeyError("three"), None)


def test_close_before_start_and_suspended():
    unstarted = Pause()
    probe.echo(unstarted).close()
    assert unstarted.events == []

    pause = Pause()
    coro = probe.echo(pause)
    assert coro.send(None) is None  # suspended inside the awaitable
    assert coro.close() is None
    assert pause.events == ["closed", "left"]
    coro.close()  # a second close is harmless


def test_send_resumes_with_the_awaitable_result():
    coro = probe.echo(Pause())
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == "resumed"


def test_send_rules():
    coro = probe.echo(Pause())
    with pytest.raises(TypeError):
        coro.send(5)
    coro.close()
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_dropped_suspended_coroutine_is_finalised():
    pause = Pause()
    coro = probe.echo(pause)
    coro.send(None)
    del coro
    gc.collect()
    assert pause.events == ["closed", "left"]


def test_not_awaitable_is_a_type_error():
    with pytest.raises(TypeError):
        asyncio.run(probe.echo(42))


def test_handler_for_event_emitters():
    import inspect

    seen = []
    handler = probe.handler(seen)
    handler.marker = "set"  # emitters store attributes on handlers
    assert list(inspect.signature(handler).parameters) == ["response"]

    async def main():
        await handler("r1")
        await asyncio.ensure_future(handler("r2"))

    asyncio.run(main())
    assert seen == ["r1", "r2"] and handler.marker == "set"


# ---------------------------------------------------------------- garbage collection


class Holder:
    pass


def dropped_pending_task_is_freed(make_coroutine):
    """Runs a task until it waits, drops it with its loop, and collects."""
    loop = asyncio.new_event_loop()
    task = loop.create_task(make_coroutine(loop))
    loop.run_until_complete(asyncio.sleep(0))
    assert not task.done()
    loop.close()
    ref = weakref.ref(task)
    del task
    gc.collect()
    return ref() is None


def waits_forever(loop):
    return probe.echo(asyncio.Event().wait())


def nested_waits_forever(loop):
    return probe.nested(asyncio.Event().wait())


def cycle_through_a_parameter(loop):
    # The awaited future is also reachable from a parameter of the frame.
    future = loop.create_future()
    holder = Holder()
    holder.future = future
    return probe.holding(lambda: holder, future)


def cycle_through_a_local(loop):
    # Only a local of the frame reaches the future the task waits on.
    future = loop.create_future()
    holder = Holder()
    holder.future = future

    class Indirect:
        def __await__(self):
            return future.__await__()

    return probe.holding(lambda: holder, Indirect())


@pytest.mark.parametrize(
    "make",
    [waits_forever, nested_waits_forever, cycle_through_a_parameter, cycle_through_a_local],
)
def test_dropped_pending_task_in_a_cycle_is_collected(make):
    assert dropped_pending_task_is_freed(make)


def test_collected_while_suspended_it_is_closed_first():
    cleaned = []

    async def cleanup():
        cleaned.append("cleanup")

    pause = Pause()
    events = pause.events
    coro = probe.with_cleanup(pause, cleanup)
    assert coro.send(None) is None
    pause.owner = coro  # the awaited object holds the coroutine: a cycle
    ref = weakref.ref(coro)
    del coro, pause
    gc.collect()
    assert ref() is None
    assert events == ["closed", "left"]
    assert cleaned == ["cleanup"]


def test_handler_in_a_cycle_is_collected():
    handler = probe.handler([])
    handler.itself = handler
    ref = weakref.ref(handler)
    del handler
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- as an async def
#
# Each case runs on a probe coroutine and on the plain `async def` that its
# C++ body mirrors; a caller must not be able to tell them apart.


async def py_echo(awaitable):
    return await awaitable


async def py_raise_after(awaitable, exc):
    await awaitable
    raise exc


async def py_catch_and(awaitable, after):
    error = None
    try:
        await awaitable
    except BaseException as exc:
        error = exc
    if after is not None:
        await after
    return error


async def py_returns(value):
    return value


async def py_with_cleanup(awaitable, cleanup):
    try:
        value = await awaitable
    except BaseException:
        await cleanup()
        raise
    await cleanup()
    return value


TWINS = types.SimpleNamespace(
    echo=py_echo, raise_after=py_raise_after, catch_and=py_catch_and, returns=py_returns,
    with_cleanup=py_with_cleanup,
)


def outcome(call):
    """What a caller sees of a call: the value's repr, or the exception's kind,
    text and chained causes."""
    try:
        value = call()
    except BaseException as exc:
        cause, context = exc.__cause__, exc.__context__
        return ("raised", type(exc), str(exc), type(cause), str(cause), type(context))
    return ("gave", repr(value))


def unraisable_hook(reports, known):
    """A sys.unraisablehook recording what is reported: the error, and the
    object and message with the objects of `known` named (name: the object's
    repr, which stands for it, so the hook keeps nothing alive)."""

    def named(obj):
        text = repr(obj)
        for name, value in known.items():
            if text == value:
                return name
        return type(obj).__name__

    def hook(report):
        message = report.err_msg or ""
        for name, value in known.items():
            message = message.replace(value, name)
        reports.append((type(report.exc_value), str(report.exc_value), named(report.object),
                        message))

    return hook


def by_hand(coroutine, steps, awaited=None):
    """Feeds a coroutine its steps: "send" (None), ("send", value), "close", a
    factory of an exception to throw in, or ("throw", factory of throw's
    arguments); what each step gave, and what was reported as unraisable
    meanwhile."""
    reports = []
    known = {"the coroutine": repr(coroutine)}
    if awaited is not None:
        known["the awaited"] = repr(awaited)
    hook = unraisable_hook(reports, known)

    def call(step):
        if step == "send":
            return coroutine.send(None)
        if step == "close":
            return coroutine.close()
        if isinstance(step, tuple) and step[0] == "throw":
            return coroutine.throw(*step[1]())
        if isinstance(step, tuple):
            return coroutine.send(step[1])
        return coroutine.throw(step())

    saved, sys.unraisablehook = sys.unraisablehook, hook
    try:
        gave = [outcome(lambda step=step: call(step)) for step in steps]
    finally:
        sys.unraisablehook = saved
    return gave, reports


def settle(coroutine):
    """Runs a coroutine as a task with a bound on the wait; how it ended."""
    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(coroutine)
        loop.run_until_complete(asyncio.wait([task], timeout=5))
        assert task.done(), "the task was left pending"
        return outcome(task.result)
    finally:
        loop.close()


class NoThrow:
    """Awaits an iterator without throw(): what is thrown in lands in the body."""

    def __await__(self):
        return iter([None])


class CloseStops:
    """Awaits an iterator whose close() raises StopIteration."""

    def __await__(self):
        return self

    def __next__(self):
        return None

    def close(self):
        raise StopIteration("from close")


class StopSubclass(StopIteration):
    pass


BY_HAND = [
    # PEP 479: a StopIteration leaving the body is a RuntimeError, never a return.
    pytest.param(lambda m: m.raise_after(value_later(1), StopIteration("v")), ["send", "send"],
                 id="StopIteration raised by the body"),
    pytest.param(lambda m: m.raise_after(value_later(1), StopSubclass("v")), ["send", "send"],
                 id="StopIteration subclass raised by the body"),
    pytest.param(lambda m: m.raise_after(value_later(1), StopAsyncIteration("v")),
                 ["send", "send"], id="StopAsyncIteration leaves as it is"),
    pytest.param(lambda m: m.echo(NoThrow()), ["send", lambda: StopIteration("t")],
                 id="StopIteration thrown in past an iterator without throw"),
    pytest.param(lambda m: m.echo(CloseStops()), ["send", "close"],
                 id="StopIteration from the awaited close on close"),
    pytest.param(lambda m: m.echo(CloseStops()), ["send", lambda: GeneratorExit()],
                 id="StopIteration from the awaited close on GeneratorExit"),
    pytest.param(lambda m: m.echo(Pause()), ["send", lambda: StopIteration("t")],
                 id="StopIteration thrown into an awaited generator"),
    pytest.param(lambda m: m.echo(Pause()), [lambda: StopIteration("t"), "send"],
                 id="StopIteration thrown in before the start"),
    # A finished coroutine refuses to be reused, whatever goes in.
    pytest.param(lambda m: m.returns(1), ["send", lambda: KeyError("k"), "send", "close"],
                 id="throw after the result"),
    pytest.param(lambda m: m.raise_after(value_later(1), KeyError("k")),
                 ["send", "send", lambda: ValueError("v")], id="throw after a failure"),
    pytest.param(lambda m: m.returns(1), ["close", lambda: KeyError("k")],
                 id="throw after close before the start"),
    # close(): ending after GeneratorExit is clean; awaiting again is not.
    pytest.param(lambda m: m.catch_and(Pause(), None), ["send", "close", "close"],
                 id="body returns after GeneratorExit"),
    pytest.param(lambda m: m.catch_and(NoThrow(), None), ["send", "close"],
                 id="body returns after GeneratorExit raised in it"),
    pytest.param(lambda m: m.catch_and(Pause(), Pause()), ["send", "close", "close"],
                 id="body awaits again after GeneratorExit"),
]


@pytest.mark.parametrize("make, steps", BY_HAND)
def test_driven_by_hand_it_answers_as_an_async_def(make, steps):
    assert by_hand(make(probe), steps) == by_hand(make(TWINS), steps)


# ---------------------------------------------------------------- hostile awaited iterators
#
# Whatever the awaited iterator's close/throw/send look-ups and calls raise,
# the coroutine is left where an async def is left: still suspended in the
# same await, or finished; a later send, throw or close meets that state.


class Yields:
    """Awaited by returning itself from __await__; yields None for ever."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return None


def raising(kind, text):
    """A method raising a new kind(text) at each call."""

    def method(self, *args):
        raise kind(text)

    return method


def awaited(name, **members):
    return type(name, (Yields,), members)


HOSTILE = {
    "close look-up fails": awaited("CloseLookupFails", close=property(raising(KeyError, "close?"))),
    "close look-up interrupted": awaited(
        "CloseLookupInterrupted", close=property(raising(KeyboardInterrupt, "close?"))),
    "close is None": awaited("CloseIsNone", close=None),
    "close fails": awaited("CloseFails", close=raising(ValueError, "close")),
    "close interrupted": awaited("CloseInterrupted", close=raising(KeyboardInterrupt, "close")),
    "throw look-up fails": awaited("ThrowLookupFails", throw=property(raising(KeyError, "throw?"))),
    "throw look-up interrupted": awaited(
        "ThrowLookupInterrupted", throw=property(raising(KeyboardInterrupt, "throw?"))),
    "throw is None": awaited("ThrowIsNone", throw=None),
    "throw fails": awaited("ThrowFails", throw=raising(KeyError, "throw")),
    "send look-up fails": awaited("SendLookupFails", send=property(raising(KeyError, "send?"))),
}

STEPS = {
    "close": ["send", "close", "send", "close"],
    "throw": ["send", lambda: ValueError("in"), "send", lambda: GeneratorExit(), "send", "close"],
    "send": ["send", ("send", 5), "send", "close"],
}

BODIES = {
    "echo": lambda m, awaitable: m.echo(awaitable),
    "catching body": lambda m, awaitable: m.catch_and(awaitable, None),
}


@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
@pytest.mark.parametrize("steps", STEPS.values(), ids=STEPS.keys())
@pytest.mark.parametrize("hostile", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_awaited_iterator_leaves_it_as_an_async_def(hostile, steps, body):
    def driven(m):
        awaited = hostile()
        return by_hand(body(m, awaited), steps, awaited)

    assert driven(probe) == driven(TWINS)


@pytest.mark.parametrize("hostile", [v for k, v in HOSTILE.items() if k.startswith("close")],
                         ids=[k for k in HOSTILE if k.startswith("close")])
def test_dropped_while_awaiting_a_hostile_iterator_it_is_finalised_as_an_async_def(hostile):
    def finalised(make):
        reports = []
        awaited = hostile()
        coroutine = make(awaited)
        coroutine.send(None)
        hook = unraisable_hook(reports, {"the coroutine": repr(coroutine), "the awaited": repr(awaited)})
        saved, sys.unraisablehook = sys.unraisablehook, hook
        try:
            del coroutine
            gc.collect()
        finally:
            sys.unraisablehook = saved
        return reports

    assert finalised(probe.echo) == finalised(py_echo)


class Items(tuple):
    def __iter__(self):
        return iter(["not", "these"])


class NotExceptional(Exception):
    def __new__(cls, *args):
        return 5


class Pretends:
    @property
    def __class__(self):
        return KeyError

    def __repr__(self):
        return "Pretends()"


THROWN = {
    "an instance of a subclass is taken as it is": lambda: (LookupError, KeyError("k")),
    "another exception becomes the argument": lambda: (KeyError, ValueError("v")),
    "a tuple's own items are the arguments": lambda: (KeyError, Items(("a", "b"))),
    "a class whose instances are not exceptions": lambda: (NotExceptional,),
    "a value passing for an instance": lambda: (KeyError, Pretends()),
}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("started", [True, False], ids=["suspended", "before the start"])
@pytest.mark.parametrize("arguments", THROWN.values(), ids=THROWN.keys())
def test_what_throw_raises_is_made_as_an_async_def_makes_it(arguments, started):
    steps = ["send", ("throw", arguments), "send"] if started else [("throw", arguments), "send"]
    assert by_hand(probe.echo(NoThrow()), steps) == by_hand(py_echo(NoThrow()), steps)


# throw() with one, two or three arguments: what the awaited object's throw()
# receives, the exception made where the frame itself raises it, and the
# deprecation warning of the (type, value, traceback) form (from 3.12).


def a_traceback():
    try:
        raise OSError("for its traceback")
    except OSError as exc:
        return exc.__traceback__


def shape(value):
    """What stands for a thrown argument across runs: a class by its name, an
    exception by its kind and text, a traceback by the functions it names."""
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, types.TracebackType):
        names = []
        while value is not None:
            names.append(value.tb_frame.f_code.co_name)
            value = value.tb_next
        return ("traceback", *names)
    return repr(value)


class Recorder(Yields):
    """Awaited; its throw() records its arguments, then yields, returns or
    raises, and its close() records the call."""

    def __init__(self, log, then):
        self.log, self.then = log, then

    def throw(self, *args):
        self.log.append(("throw", *map(shape, args)))
        if self.then == "raises":
            raise OSError("from throw()")
        if self.then == "returns":
            raise StopIteration("from throw()")
        return "from throw()"

    def close(self):
        self.log.append(("close",))


class Catcher:
    """Awaited through a generator that records what is thrown into it, with
    its traceback, and returns (GeneratorExit goes on)."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        try:
            while True:
                yield
        except BaseException as exc:
            self.log.append(("caught", shape(exc), shape(exc.__traceback__)))
            if isinstance(exc, GeneratorExit):
                raise
        return "caught"


THROW_FORMS = {
    "an instance": lambda: (KeyError("k"),),
    "a class": lambda: (KeyError,),
    "a class and a value": lambda: (KeyError, "v"),
    "a class, a value and a traceback": lambda: (KeyError, "v", a_traceback()),
    "a class, None and a traceback": lambda: (KeyError, None, a_traceback()),
    "a bad traceback": lambda: (KeyError, "v", 5),
    "an instance and a value": lambda: (KeyError("k"), "v"),
    "GeneratorExit and a value": lambda: (GeneratorExit, "v"),
    "GeneratorExit and a bad traceback": lambda: (GeneratorExit, "v", 5),
}

THROWN_INTO = {
    "an iterator without throw()": lambda m, log: Yields(),
    "a throw() that yields": lambda m, log: Recorder(log, "yields"),
    "a throw() that returns": lambda m, log: Recorder(log, "returns"),
    "a throw() that raises": lambda m, log: Recorder(log, "raises"),
    "a generator": lambda m, log: Catcher(log),
    "an async def in between": lambda m, log: py_echo(Recorder(log, "yields")),
    "an async def awaiting a generator": lambda m, log: py_echo(Catcher(log)),
    "the same kind of coroutine in between": lambda m, log: m.echo(Recorder(log, "yields")),
    "the same kind of coroutine awaiting a generator": lambda m, log: m.echo(Catcher(log)),
    "two of them awaiting a generator": lambda m, log: m.echo(m.echo(Catcher(log))),
}

WARNINGS = {
    "warnings recorded": "always",
    "deprecations as errors": "error",
}


def warned(run, action):
    """What a run gave, and the warnings it gave meanwhile: kind, text and
    the line they are attributed to."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.simplefilter(action, DeprecationWarning)
        gave = run()
    return gave, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


@pytest.mark.parametrize("action", WARNINGS.values(), ids=WARNINGS.keys())
@pytest.mark.parametrize("awaited", THROWN_INTO.values(), ids=THROWN_INTO.keys())
@pytest.mark.parametrize("form", THROW_FORMS.values(), ids=THROW_FORMS.keys())
def test_throw_arguments_go_on_to_the_awaited_object_as_an_async_def_hands_them(
        form, awaited, action):
    def run(m):
        log = []
        steps = ["send", ("throw", form), "send", "close"]
        return warned(lambda: by_hand(m.echo(awaited(m, log)), steps), action), log

    native = run(probe)
    assert native == run(TWINS)
    if sys.version_info >= (3, 12) and action == "always" and len(form()) > 1:
        assert [w[0] for w in native[0][1]] == [DeprecationWarning]


class ThrowsIntoItsAwaiter(Yields):
    """Awaited; at its second step it throws into the coroutine awaiting it,
    running then, and records how that ended."""

    def __init__(self, log, form):
        self.log, self.form, self.awaiter, self.steps = log, form, None, 0

    def __next__(self):
        self.steps += 1
        if self.steps == 2:
            self.log.append(outcome(lambda: self.awaiter.throw(*self.form())))
        return None


def while_running(m, form, log):
    awaited = ThrowsIntoItsAwaiter(log, form)
    awaited.awaiter = m.echo(awaited)
    return awaited.awaiter, ["send", "send", "close"]


THROWN_WHEN = {
    "before the start": lambda m, form, log: (m.echo(Yields()), [("throw", form), "send", "close"]),
    "after the end": lambda m, form, log: (m.echo(NoThrow()), ["send", "send", ("throw", form)]),
    "after close": lambda m, form, log: (m.echo(Yields()), ["send", "close", ("throw", form)]),
    "while running": while_running,
}


@pytest.mark.parametrize("action", WARNINGS.values(), ids=WARNINGS.keys())
@pytest.mark.parametrize("when", THROWN_WHEN.values(), ids=THROWN_WHEN.keys())
@pytest.mark.parametrize("form", THROW_FORMS.values(), ids=THROW_FORMS.keys())
def test_throw_outside_an_await_makes_and_checks_the_exception_as_an_async_def(
        form, when, action):
    def run(m):
        log = []
        coroutine, steps = when(m, form, log)
        return warned(lambda: by_hand(coroutine, steps), action), log

    assert run(probe) == run(TWINS)


class StepsItsCoroutine(Exception):
    """Made by throw(): steps the coroutine it is thrown into (`target`,
    set by each run) and records how that went."""

    target = None

    def __init__(self, *args):
        coroutine, log = StepsItsCoroutine.target
        log.append(outcome(lambda: coroutine.send(None)))
        super().__init__(*args)


@pytest.mark.parametrize("awaitable", [Yields, NoThrow],
                         ids=["awaited for ever", "ending at a step"])
@pytest.mark.parametrize("started", [False, True],
                         ids=["before the start", "awaiting an iterator without throw()"])
def test_an_exception_that_throw_makes_may_step_the_coroutine_as_in_an_async_def(
        started, awaitable):
    def run(m):
        log = []
        coroutine = m.echo(awaitable())
        StepsItsCoroutine.target = coroutine, log
        steps = ["send"] * started + [("throw", lambda: (StepsItsCoroutine, "v")), "send", "close"]
        return warned(lambda: by_hand(coroutine, steps), "always"), log

    try:
        assert run(probe) == run(TWINS)
    finally:
        StepsItsCoroutine.target = None


# ---------------------------------------------------------------- the exception being handled


def chain(exc):
    """An exception and its implicit context chain, as (kind, text) pairs."""
    links = []
    while exc is not None and len(links) < 5:
        links.append((type(exc), str(exc), exc.__suppress_context__))
        exc = exc.__context__
    return links


def ended(run):
    """How a run ended: its value, or the chain of the exception it raised."""
    try:
        return ("gave", repr(run()))
    except BaseException as exc:
        return ("raised", chain(exc))


async def inner_handler_raises():
    try:
        raise OSError("own")
    except OSError:
        raise KeyError("from its handler")


def clean_up(action):
    """An async clean-up that runs `action` after a pause; what it saw as handled."""
    seen = []

    async def cleanup():
        await asyncio.sleep(0)
        seen.append(repr(sys.exception()) if hasattr(sys, "exception") else repr(sys.exc_info()[1]))
        action()

    return cleanup, seen


def nothing():
    pass


def raise_key_error():
    raise KeyError("clean-up")


def raise_from_none():
    raise KeyError("clean-up") from None


def raise_from_a_handler():
    try:
        raise OSError("inside the clean-up")
    except OSError:
        raise KeyError("clean-up")


def with_cleanup_case(awaitable, action):
    def run(m):
        cleanup, seen = clean_up(action)
        return ended(lambda: asyncio.run(m.with_cleanup(awaitable(), cleanup))), seen
    return run


def from_a_callers_handler(run_it):
    """Drives the coroutine from inside an `except` block of the caller."""
    def run(m):
        try:
            raise LookupError("the caller's")
        except LookupError:
            return run_it(m)
    return run


def thrown_in(m):
    coroutine = m.echo(NoThrow())
    coroutine.send(None)
    return ended(lambda: coroutine.throw(KeyError("thrown")))


HANDLED = {
    "the clean-up after a failure sees the failure as handled":
        with_cleanup_case(lambda: fail_later(ValueError("call")), nothing),
    "an error of the clean-up has the failure as its context":
        with_cleanup_case(lambda: fail_later(ValueError("call")), raise_key_error),
    "an error raised from None keeps the failure as its context":
        with_cleanup_case(lambda: fail_later(ValueError("call")), raise_from_none),
    "an error of the clean-up's own handler chains through it":
        with_cleanup_case(lambda: fail_later(ValueError("call")), raise_from_a_handler),
    "after a success the clean-up sees nothing handled":
        with_cleanup_case(lambda: value_later(1), nothing),
    "the caller's handled error shows through a bridge that handles none":
        from_a_callers_handler(lambda m: ended(lambda: asyncio.run(m.echo(inner_handler_raises())))),
    "a clean-up inside a caller's handler sees the failure, not the caller's":
        from_a_callers_handler(with_cleanup_case(lambda: fail_later(ValueError("call")), raise_key_error)),
    "an error thrown in leaves as it was thrown":
        from_a_callers_handler(thrown_in),
}


@pytest.mark.parametrize("case", HANDLED.values(), ids=HANDLED.keys())
def test_the_exception_being_handled_is_an_async_defs(case):
    assert case(probe) == case(TWINS)


# ---------------------------------------------------------------- thrown into a handling frame
#
# An exception thrown into a coroutine (task.cancel(), a time-out, throw())
# that reaches a frame handling an exception is chained to it, whether the
# awaited object's throw() lets it out, raises another, or is missing:
# `except: await cleanup(); raise` cancelled during the clean-up keeps the
# failure in the traceback.


class FailsAtOnce:
    """Awaited, raises the error it holds at the first step."""

    def __init__(self, error):
        self.error = error

    def __await__(self):
        raise self.error
        yield  # noqa: unreachable - makes this a generator


CLEANUPS = {
    "awaited object without throw()": lambda m: Yields(),
    "awaited generator lets it out": lambda m: Pause(),
    "awaited throw() raises another": lambda m: awaited("ThrowFails", throw=raising(KeyError, "its own"))(),
    "awaited close() raises": lambda m: awaited("CloseFails", close=raising(OSError, "close"))(),
    "an async def in between": lambda m: py_echo(Yields()),
    "a bridge coroutine in between": lambda m: probe.echo(Yields()),
    "the same kind of coroutine in between, handling its own": lambda m: m.with_cleanup(
        FailsAtOnce(LookupError("inner failure")), Yields),
}


def with_context(text, context):
    error = KeyError(text)
    error.__context__ = context
    return error


THROWS = {
    "a new error": lambda failure: KeyError("thrown"),
    "an error with a context of its own": lambda failure: with_context("thrown", OSError("before")),
    "the failure itself": lambda failure: failure,
    "an error whose context is the failure": lambda failure: with_context("thrown", failure),
    "close()": None,
}


@pytest.mark.parametrize("thrown", THROWS.values(), ids=THROWS.keys())
@pytest.mark.parametrize("cleanup", CLEANUPS.values(), ids=CLEANUPS.keys())
def test_an_exception_thrown_in_during_a_clean_up_is_chained_as_an_async_defs(cleanup, thrown):
    def run(m):
        failure = ValueError("boom")
        coroutine = m.with_cleanup(FailsAtOnce(failure), lambda: cleanup(m))
        first = outcome(lambda: coroutine.send(None))
        if thrown is None:
            then = ended(coroutine.close)
        else:
            error = thrown(failure)
            then = ended(lambda: coroutine.throw(error))
        coroutine.close()
        return first, then, chain(failure)

    assert run(probe) == run(TWINS)


@pytest.mark.parametrize("cleanup", [
    pytest.param(lambda: asyncio.sleep(10), id="asyncio.sleep"),
    pytest.param(lambda: probe.echo(asyncio.sleep(10)), id="a bridge coroutine awaiting it"),
])
def test_a_run_cancelled_during_its_clean_up_keeps_its_failure_as_the_context(cleanup):
    def run(m):
        async def main():
            task = asyncio.ensure_future(m.with_cleanup(fail_later(TimeoutError("page.goto")), cleanup))
            for _ in range(5):
                await asyncio.sleep(0)
            task.cancel()
            return ended(lambda: task.result()) if task.done() else await settled(task)

        async def settled(task):
            try:
                await task
            except BaseException as exc:  # noqa: BLE001 - the cancellation is the reading
                return ("raised", chain(exc))
            return ("gave", None)

        return asyncio.run(main())

    native = run(probe)
    assert native == run(TWINS)
    assert [link[0] for link in native[1]] == [asyncio.CancelledError, TimeoutError]


# ---------------------------------------------------------------- recursion and thread exits

RECURSIONS = {
    "an instance override answers by awaiting the same method": """
        from vendra.seller_sprite.api.categories import SellerSpriteCategoryResolver

        class Twin:
            async def resolve(self, text, *, market, table):
                return await self._resolve_label(text, market=market, table=table)

        def native():
            resolver = SellerSpriteCategoryResolver(None)
            resolver._resolve_label = resolver.resolve
            return resolver.resolve("Toys", market="US", table="t")

        def python():
            # (A bound method kept on the instance and called with keywords
            # loops for ever at the limit on some interpreters: a function
            # stands in for it.)
            twin = Twin()
            twin._resolve_label = lambda *args, **kwargs: twin.resolve(*args, **kwargs)
            return twin.resolve("Toys", market="US", table="t")
    """,
    "an awaitable hands out another bridge coroutine from __await__": """
        from vendra import _bridge_probe as probe

        class Again:
            def __init__(self, echo):
                self.echo = echo

            def __await__(self):
                return self.echo(Again(self.echo)).__await__()

        async def py_echo(awaitable):
            return await awaitable

        def native():
            return probe.echo(Again(probe.echo))

        def python():
            return py_echo(Again(py_echo))
    """,
}

ENDING = """
    import asyncio, sys, threading

    def ending(make):
        try:
            asyncio.run(make())
        except BaseException as exc:
            return type(exc).__name__
        return "returned"
"""


def recursion_run(shape, tail):
    return run_python(textwrap.dedent(shape) + textwrap.dedent(ENDING) + textwrap.dedent(tail))


@pytest.mark.parametrize("shape", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_endless_awaits_between_bridge_coroutines_end_as_async_defs_do(shape):
    runs = {side: recursion_run(shape, f"print(ending({side}))") for side in ("native", "python")}
    for side, run in runs.items():
        assert run.returncode == 0, (side, run.returncode, run.stderr[-3000:])
    native, python = runs["native"], runs["python"]
    assert native.stdout.split() == python.stdout.split() == ["RecursionError"]
    for noise in ("was never awaited", "Exception ignored"):
        assert (noise in native.stderr) == (noise in python.stderr), native.stderr[-3000:]


@pytest.mark.parametrize("shape", RECURSIONS.values(), ids=RECURSIONS.keys())
@pytest.mark.parametrize("where", [
    pytest.param("sys.setrecursionlimit(200000); print(ending(native))", id="raised limit"),
    pytest.param("""
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=lambda: print(ending(native)))
        thread.start(); thread.join()
    """, id="small thread stack"),
])
def test_endless_awaits_end_in_recursion_error_whatever_the_stack(shape, where):
    run = recursion_run(shape, where)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    assert run.stdout.split() == ["RecursionError"]


BLOCKED = {
    "in the body": """
        def start(with_cleanup, echo):
            return with_cleanup(fail_later(), blocked)
    """,
    "in the awaited call": """
        class Blocking:
            def __await__(self):
                return self

            def __next__(self):
                blocked()

        def start(with_cleanup, echo):
            return echo(Blocking())
    """,
}


@pytest.mark.parametrize("blocked", BLOCKED.values(), ids=BLOCKED.keys())
def test_a_thread_ended_at_exit_inside_a_bridge_coroutine_lets_the_process_exit(blocked):
    """A daemon thread still running a coroutine when the interpreter exits
    is ended by it; the process exits as it does with async def."""
    code = textwrap.dedent("""
        import asyncio, sys, threading, time
        from vendra import _bridge_probe as probe

        started = threading.Event()

        def blocked():
            started.set()
            while True:
                time.sleep(0.001)

        async def fail_later():
            await asyncio.sleep(0)
            raise ValueError("call")

        async def py_echo(awaitable):
            return await awaitable

        async def py_with_cleanup(awaitable, cleanup):
            try:
                return await awaitable
            except BaseException:
                await cleanup()
                raise
    """) + textwrap.dedent(blocked) + textwrap.dedent("""
        side = sys.argv[1] if len(sys.argv) > 1 else SIDE
        make = (lambda: start(probe.with_cleanup, probe.echo)) if side == "native" else (
            lambda: start(py_with_cleanup, py_echo))
        threading.Thread(target=lambda: asyncio.run(make()), daemon=True).start()
        started.wait(10)
        print("exiting")
    """)
    runs = [run_python(code.replace("SIDE", repr(side))) for side in ("native", "python")]
    assert [(r.returncode, r.stdout.split()) for r in runs] == [(0, ["exiting"])] * 2, \
        runs[0].stderr[-3000:]


def test_stop_iteration_from_a_module_body_fails_the_task_at_once():
    from vendra.seller_sprite.api.categories import SellerSpriteCategoryResolver

    class Client:
        def category_nodes(self, **kwargs):
            return next(iter([]))

    async def twin():  # an async def resolve making the same call
        Client().category_nodes(market_id=1)

    resolver = SellerSpriteCategoryResolver(Client())
    ended = settle(resolver.resolve("Toys & Games", market=1, table="202401"))
    assert ended == settle(twin())
    assert ended[1:4] == (RuntimeError, "coroutine raised StopIteration", StopIteration)


@pytest.mark.parametrize("awaiter", [probe, TWINS], ids=["bridge awaiter", "async def awaiter"])
@pytest.mark.parametrize("awaited", [probe, TWINS], ids=["bridge awaited", "async def awaited"])
def test_a_second_awaiter_is_refused_and_the_first_keeps_its_result(awaited, awaiter):
    async def main():
        inner = awaited.echo(asyncio.sleep(0.01, "first's"))
        first = asyncio.ensure_future(awaiter.echo(inner))
        await asyncio.sleep(0)  # the first awaiter now waits inside `inner`
        try:
            await awaiter.echo(inner)
        except RuntimeError as exc:
            second = str(exc)
        else:
            second = "accepted"
        return await first, second

    assert asyncio.run(main()) == ("first's", "coroutine is being awaited already")


# ---------------------------------------------------------------- what await accepts


@types.coroutine
def generator_coroutine():
    yield
    return "from a generator"


def plain_generator():
    yield


async def native_coroutine():
    pass


class OnInstance:
    def __init__(self):
        self.__await__ = lambda: iter([None])


class ReturnsCoroutine:
    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


class ReturnsNonIterator:
    def __await__(self):
        return 5


class LookupFails:
    @property
    def __await__(self):
        raise KeyError("lookup failed")


class AwaitIsNone:
    __await__ = None


class AwaitableClass(type):
    def __await__(cls):
        return iter([None])


class ViaMetaclass(metaclass=AwaitableClass):
    pass


# A type name longer than the refusal quotes in full.
LongNamed = type("LongNamed" + "x" * 120, (), {})


class Outer:
    class NotIterator:
        pass

    class ReturnsNestedNonIterator:
        def __await__(self):
            return Outer.NotIterator()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(generator_coroutine, id="types.coroutine generator"),
        pytest.param(plain_generator, id="plain generator"),
        pytest.param(lambda: 42, id="int"),
        pytest.param(OnInstance, id="__await__ on the instance only"),
        pytest.param(lambda: Pause, id="class whose instances are awaitable"),
        pytest.param(lambda: ViaMetaclass, id="class awaitable through its metaclass"),
        pytest.param(lambda: ReturnsCoroutine(generator_coroutine),
                     id="__await__ returns a generator coroutine"),
        pytest.param(lambda: ReturnsCoroutine(native_coroutine),
                     id="__await__ returns a coroutine",
                     marks=pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")),
        pytest.param(ReturnsNonIterator, id="__await__ returns a non-iterator"),
        pytest.param(Outer.ReturnsNestedNonIterator,
                     id="__await__ of a nested class returns a nested non-iterator"),
        pytest.param(LongNamed, id="type name longer than 100 characters"),
        pytest.param(LookupFails, id="__await__ lookup fails"),
        pytest.param(AwaitIsNone, id="__await__ is None"),
    ],
)
def test_await_accepts_what_an_async_def_accepts(make):
    steps = ["send", "send"]
    assert by_hand(probe.echo(make()), steps) == by_hand(py_echo(make()), steps)


# ---------------------------------------------------------------- never awaited


def left_alone(make):
    """The warnings given while a coroutine is made, handled and collected,
    with its qualified name written as {}."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = make()
        qualname = coroutine.__qualname__
        del coroutine
        gc.collect()
    return [
        (w.category, str(w.message).replace(qualname, "{}"), w.source is not None) for w in caught
    ]


def after(call, *args):
    """The coroutine whose method `call` was just called, whatever it raised."""
    try:
        call(*args)
    except BaseException:
        pass
    return call.__self__


@pytest.mark.parametrize(
    "handle",
    [
        pytest.param(lambda c: c, id="never started"),
        pytest.param(lambda c: after(c.close), id="closed before the start"),
        pytest.param(lambda c: after(c.throw, KeyError("k")), id="thrown into before the start"),
        pytest.param(lambda c: after(c.send, None), id="started"),
    ],
)
@pytest.mark.parametrize("awaitable", [NoThrow, Pause], ids=["ends", "suspends"])
def test_never_awaited_warning_as_an_async_def(handle, awaitable):
    got = left_alone(lambda: handle(probe.echo(awaitable())))
    assert got == left_alone(lambda: handle(py_echo(awaitable())))


def warn_fails(coroutine):
    raise KeyError("warn")


@pytest.mark.parametrize("replaced", [warn_fails, None], ids=["raises", "is None"])
@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_a_failing_never_awaited_warning_is_reported_as_an_async_defs(monkeypatch, replaced):
    monkeypatch.setattr(warnings, "_warn_unawaited_coroutine", replaced, raising=False)

    def reports(make):
        found = []
        coroutine = make(Pause())
        hook = unraisable_hook(found, {"the coroutine": repr(coroutine)})
        saved, sys.unraisablehook = sys.unraisablehook, hook
        try:
            del coroutine
            gc.collect()
        finally:
            sys.unraisablehook = saved
        return [(kind, text.replace("py_echo", "{}").replace("echo", "{}"), obj, message)
                for kind, text, obj, message in found]

    assert reports(probe.echo) == reports(py_echo)


RESOLVER_CALLS = [
    ("resolve", ("Toys",), {"market": 1, "table": "202401"}),
    ("_resolve_label", ("Toys",), {"market": 1, "table": "202401"}),
    ("_nodes", (), {"market": 1, "table": "202401"}),
    ("resolve_params", (), {"params": {}, "scenario": "keyword-mining", "site": "US",
                            "period": "2024-05"}),
]


@pytest.mark.parametrize("method, args, kwargs", RESOLVER_CALLS)
def test_a_module_coroutine_is_named_by_its_method(method, args, kwargs):
    from vendra.seller_sprite.api.categories import SellerSpriteCategoryResolver

    qualname = f"SellerSpriteCategoryResolver.{method}"
    assert getattr(SellerSpriteCategoryResolver, method).__qualname__ == qualname
    coroutine = getattr(SellerSpriteCategoryResolver(None), method)(*args, **kwargs)
    assert (coroutine.__name__, coroutine.__qualname__) == (method, qualname)
    with pytest.warns(RuntimeWarning) as caught:
        del coroutine
        gc.collect()
    assert [str(w.message) for w in caught] == [f"coroutine '{qualname}' was never awaited"]
