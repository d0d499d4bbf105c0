"""The coroutine bridge: C++ coroutines seen from Python as real coroutines."""

import asyncio
import collections.abc
import gc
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


def test_awaitable_lookup_errors_are_not_swallowed():
    class Exploding:
        @property
        def __await__(self):
            raise KeyError("lookup failed")

    with pytest.raises(KeyError):
        asyncio.run(probe.echo(Exploding()))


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
