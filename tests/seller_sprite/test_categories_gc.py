"""A dropped resolver task that waits in the client forever is freed by the collector.

A real client keeps the future of its pending request (an HTTP client's pool
does), so client -> future -> task -> resolver coroutines -> client is a
cycle. If a suspended coroutine holds any link of it out of the collector's
sight, the whole cycle, client included, stays alive for good.
"""

import asyncio
import gc
import weakref

import pytest

from vendra.seller_sprite.api import categories as cat
from vendra.seller_sprite.api.categories import SellerSpriteCategoryResolver


class Hanging:
    async def category_nodes(self, *a, **k):
        await asyncio.Event().wait()


class PoolClient:
    """Keeps the future of every pending call, as a connection pool does."""

    def __init__(self):
        self.pending = []

    async def category_nodes(self, **kwargs):
        future = asyncio.get_running_loop().create_future()
        self.pending.append(future)
        await future


class Tagged(str):
    """A request value that refers back to the client (a market or table
    object of a real host may hold its session)."""


def test_dropped_task_waiting_in_the_client_is_collected():
    loop = asyncio.new_event_loop()
    task = loop.create_task(SellerSpriteCategoryResolver(Hanging())._nodes(market="US", table="a"))
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    ref = weakref.ref(task)
    del task
    gc.collect()
    assert ref() is None


def start(entry):
    """A resolver coroutine that will wait in a PoolClient, every value it is
    handed referring back to that client; returns it with a weak reference to
    the client (the test itself must hold no strong one)."""
    client = PoolClient()

    def tag(text):
        value = Tagged(text)
        value.client = client
        return value

    resolver = SellerSpriteCategoryResolver(client)
    if entry == "_nodes":
        coro = resolver._nodes(market=tag("US"), table=tag("202401"), node_label_path=tag("Kitchen"))
    elif entry == "resolve":
        coro = resolver.resolve(tag(" Kitchen "), market=tag("US"), table=tag("202401"))
    else:
        params = {"category": tag(" Kitchen "), "month": tag("202401"), "market": tag("US")}
        coro = resolver.resolve_params(params=params, scenario="keyword-mining", site="US", period="p")
    return coro, weakref.ref(client)


@pytest.mark.parametrize("entry", ["_nodes", "resolve", "resolve_params"])
def test_dropped_task_in_a_cycle_with_the_client_is_collected(monkeypatch, entry):
    # The request values go through unchanged, so the coroutines' own
    # variables hold the tagged values too.
    monkeypatch.setattr(cat, "csv", lambda value: [value])
    monkeypatch.setattr(cat, "month_name", lambda value: value)
    monkeypatch.setattr(cat, "market_id", lambda value: value)
    coro, client = start(entry)
    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(coro)
        del coro
        loop.run_until_complete(asyncio.sleep(0))
    finally:
        loop.close()
    assert not task.done() and len(client().pending) == 1
    ref = weakref.ref(task)
    del task
    gc.collect()
    assert ref() is None
    assert client() is None
