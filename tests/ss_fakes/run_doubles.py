"""Recording doubles for the collector's runs and trend step.

A `Page` keeps one shared event log and hands each emitted response to the
attached "response" handlers as tasks on the running loop, as the browser
library does; `wait_for_timeout` lets those tasks finish. Locators are lazy
descriptions (selector, nth, has_text, child) whose actions the page scripts.
"""

import asyncio
import json


class Response:
    def __init__(self, url, payload=None, *, status=200, body_error=None):
        self.url = url
        self.status = status
        self._payload = payload
        self._body_error = body_error

    async def json(self):
        await asyncio.sleep(0)
        if self._body_error is not None:
            raise self._body_error
        return self._payload

    def __repr__(self):
        return f"<Response {self.url}>"


class Locator:
    def __init__(self, page, selector, *, index=None, has_text=None, first=False, parent=None):
        self.page = page
        self.selector = selector
        self.index = index
        self.has_text = has_text
        self.is_first = first
        self.parent = parent

    # -- lazy narrowing
    @property
    def first(self):
        return Locator(self.page, self.selector, index=self.index, has_text=self.has_text,
                       first=True, parent=self.parent)

    def nth(self, index):
        return Locator(self.page, self.selector, index=index, has_text=self.has_text,
                       parent=self.parent)

    def filter(self, has_text=None):
        return Locator(self.page, self.selector, index=self.index, has_text=has_text,
                       parent=self.parent)

    def locator(self, selector):
        return Locator(self.page, selector, parent=self)

    def describe(self):
        text = self.selector
        if self.parent is not None:
            text = self.parent.describe() + " >> " + text
        if self.has_text is not None:
            text += f" [has_text={self.has_text}]"
        if self.index is not None:
            text += f" [nth={self.index}]"
        if self.is_first:
            text += " [first]"
        return text

    # -- actions
    async def count(self):
        return await self.page.act("count", self)

    async def click(self, **kwargs):
        return await self.page.act("click", self, **kwargs)

    async def scroll_into_view_if_needed(self, **kwargs):
        return await self.page.act("scroll", self, **kwargs)

    async def inner_text(self, **kwargs):
        return await self.page.act("inner_text", self, **kwargs)

    async def wait_for(self, **kwargs):
        return await self.page.act("wait_for", self, **kwargs)


class Page:
    """A page whose navigations and clicks emit scripted responses."""

    def __init__(self, log=None, *, url="about:blank"):
        self.log = [] if log is None else log
        self.url = url
        self.handlers = []
        self.max_handlers = 0
        self._tasks = []
        self.script = {}  # (action, describe()) -> callable(locator, **kwargs) -> value

    # -- events
    def on(self, event, handler):
        assert event == "response"
        self.log.append(("on", handler))
        self.handlers.append(handler)
        self.max_handlers = max(self.max_handlers, len(self.handlers))

    def remove_listener(self, event, handler):
        assert event == "response"
        self.log.append(("off", handler))
        for i, h in enumerate(self.handlers):
            if h is handler:
                del self.handlers[i]
                return
        raise AssertionError("detached a handler that was not attached")

    def emit(self, *responses):
        for response in responses:
            for handler in list(self.handlers):
                self._tasks.append(asyncio.ensure_future(handler(response)))

    async def drain(self):
        while self._tasks:
            tasks, self._tasks = self._tasks, []
            await asyncio.gather(*tasks, return_exceptions=True)

    # -- page operations
    async def goto(self, url, wait_until=None, timeout=None):
        self.log.append(("goto", url, wait_until, timeout))
        self.url = url
        hook = self.script.get(("goto", url))
        if hook:
            hook()

    async def wait_for_timeout(self, ms):
        self.log.append(("wait", ms))
        await asyncio.sleep(0)
        await self.drain()

    def locator(self, selector):
        return Locator(self, selector)

    async def act(self, action, locator, **kwargs):
        key = (action, locator.describe())
        self.log.append((action, locator.describe(), kwargs))
        hook = self.script.get(key) or self.script.get((action, locator.selector))
        if hook is None:
            if action == "count":
                return 0
            return None
        return hook(locator, **kwargs)


class Recorder:
    """The recorder's contract: latest matching payload per section."""

    instances = []

    def __init__(self, log):
        self.log = log
        self.payloads = {}
        self.saved_to = None
        self.save_result = None
        self.get_calls = []
        Recorder.instances.append(self)

    async def capture_json_response(self, response, *, section, url_keyword):
        self.log.append(("capture", section, url_keyword, response.url))
        if url_keyword in response.url:
            self.payloads[section] = await response.json()

    def get_payload(self, section):
        self.get_calls.append(section)
        return self.payloads.get(section)

    def save_all(self, folder):
        self.log.append(("save_all", folder))
        self.saved_to = folder
        if self.save_result is not None:
            return dict(self.save_result)
        return {f"{s}_json": f"{folder}/{s}.json" for s in self.payloads}


class Archiver:
    """Archives by section; what it returns is scripted per section."""

    def __init__(self, log, run_dir, returns=None):
        self.log = log
        self.run_dir = run_dir
        self.returns = returns or {}
        log.append(("archiver", run_dir))

    async def archive_page(self, page, *, section):
        self.log.append(("archive_page", section))
        return dict(self.returns.get(section, {f"{section}_html": f"{section}/page.html"}))

    async def archive_locator(self, locator, *, section):
        self.log.append(("archive_locator", section, locator.describe()))
        return {f"{section}_html": f"{section}/element.html"}

    def save_json(self, *, section, filename, payload):
        self.log.append(("save_json", section, filename, json.loads(json.dumps(payload))))
        return f"{section}/{filename}"


def events(log, *names):
    """The log's entries of the given kinds, in order."""
    return [entry for entry in log if entry[0] in names]
