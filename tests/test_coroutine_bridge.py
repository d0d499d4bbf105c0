"""The coroutine bridge: C++ coroutines seen from Python as real coroutines."""

import asyncio
import collections.abc
import gc
import types
import warnings
import weakref

import pytest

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


TWINS = types.SimpleNamespace(
    echo=py_echo, raise_after=py_raise_after, catch_and=py_catch_and, returns=py_returns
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


def by_hand(coroutine, steps):
    """Feeds a coroutine its steps: "send" (None), "close", or a factory of an
    exception to throw in; what each step gave."""
    calls = {"send": lambda: coroutine.send(None), "close": coroutine.close}
    return [
        outcome(calls[step] if isinstance(step, str) else lambda step=step: coroutine.throw(step()))
        for step in steps
    ]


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
