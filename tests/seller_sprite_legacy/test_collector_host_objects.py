"""The collector meets host objects that misbehave as the same code written in Python would.

Each boundary has one table of host objects (sessions, twins, tab tables, replies, import
failures, caller lists) and runs the collector beside a plain-Python version of the code it
stands for, in the same process: the two must end alike, with the same errors, contexts and
calls.
"""

import asyncio
import sys

import pytest

from vendra.seller_sprite_legacy.domain.exceptions import SellerSpriteDependencyError
from vendra.seller_sprite_legacy.scraping import scraper as scraper_module
from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper


def bare():
    return SellerSpriteScraper.__new__(SellerSpriteScraper)


def chain(exc):
    """An exception with its implicit context chain and cause, as comparable values."""
    links = []
    while exc is not None and len(links) < 5:
        cause = exc.__cause__
        links.append((type(exc), str(exc), exc.__suppress_context__,
                      None if cause is None else (type(cause), str(cause))))
        exc = exc.__context__
    return links


def ended(run):
    try:
        return ("gave", repr(run()))
    except BaseException as exc:
        return ("raised", chain(exc))


# ---------------------------------------------------------------- the session scope
#
# `_collect_section` runs its body as `async with self._browser_page() as page: return await
# self._collect_section_with_page(page, ...)`.

SECTION_ARGS = {"options": None, "run_dir": "d", "section": "s", "response_url_keyword": "k"}


async def python_scope(collector):
    async with collector._browser_page() as page:
        return await collector._collect_section_with_page(page, **SECTION_ARGS)


class Falsy:
    def __bool__(self):
        return False


class BoolFails:
    def __bool__(self):
        raise KeyError("bool")


def exit_with(action):
    async def __aexit__(self, exc_type, exc, tb):
        handled = sys.exc_info()[1]
        self.log.append(("exit", exc_type, exc is self.log.body_error, tb is getattr(exc, "__traceback__", None),
                         handled is exc))
        await asyncio.sleep(0)
        return action()
    return __aexit__


def exit_raising_in_a_handler():
    try:
        raise OSError("inside exit")
    except OSError:
        raise KeyError("exit")


def raises(kind, text):
    def action():
        raise kind(text)
    return action


def session_class(name, **members):
    """A session whose methods log to the run's log; __aenter__ gives "the page"."""

    async def __aenter__(self):
        self.log.append(("enter",))
        return "the page"

    def __init__(self, log):
        self.log = log

    namespace = {"__init__": __init__, "__aenter__": __aenter__, "__aexit__": exit_with(lambda: None)}
    namespace.update(members)
    for key in [k for k, v in namespace.items() if v is None]:
        del namespace[key]
    return type(name, (), namespace)


def failing_enter(self):
    raise ValueError("enter")


def plain_enter(self):
    self.log.append(("enter",))
    return "the page"


def plain_exit(self, *args):
    self.log.append(("exit",))
    return 5


def plain_exit_to_coroutine(self, exc_type, exc, tb):
    self.log.append(("exit",))
    return asyncio.sleep(0, True)


def instance_enter(self, log):
    self.log = log
    self.__aenter__ = lambda: asyncio.sleep(0, "the page")


def sync_enter(self):
    return "the page"


def sync_exit(self, *args):
    return None


SESSIONS = {
    "exit returns None": session_class("Plain"),
    "exit returns True": session_class("Suppresses", __aexit__=exit_with(lambda: True)),
    "exit returns a false object": session_class("FalseAnswer", __aexit__=exit_with(Falsy)),
    "exit's answer fails its truth test": session_class("BoolFails", __aexit__=exit_with(BoolFails)),
    "exit raises": session_class("ExitRaises", __aexit__=exit_with(raises(KeyError, "exit"))),
    "exit raises from its own handler": session_class(
        "ExitHandler", __aexit__=exit_with(exit_raising_in_a_handler)),
    "exit is interrupted": session_class(
        "ExitInterrupted", __aexit__=exit_with(raises(KeyboardInterrupt, "exit"))),
    "exit returns what cannot be awaited": session_class("PlainExit", __aexit__=plain_exit),
    "exit returns a coroutine from a plain def": session_class(
        "ExitCoroutine", __aexit__=plain_exit_to_coroutine),
    "enter returns what cannot be awaited": session_class("PlainEnter", __aenter__=plain_enter),
    "enter fails": session_class("EnterFails", __aenter__=failing_enter),
    "no __aexit__": session_class("NoExit", __aexit__=None),
    "no __aenter__": session_class("NoEnter", __aenter__=None),
    "neither": session_class("Neither", __aenter__=None, __aexit__=None),
    "only the synchronous protocol": session_class(
        "Synchronous", __aenter__=None, __aexit__=None, __enter__=sync_enter, __exit__=sync_exit),
    "only __enter__ besides": session_class(
        "HalfSynchronous", __aenter__=None, __aexit__=None, __enter__=sync_enter),
    "__aenter__ on the instance only": session_class(
        "InstanceEnter", __aenter__=None, __init__=instance_enter),
}


class Log(list):
    body_error = None


def body_returning(log):
    async def body(page, **kwargs):
        log.append(("body", page))
        return {"result": page}
    return body


def body_failing(log):
    async def body(page, **kwargs):
        log.append(("body", page))
        await asyncio.sleep(0)
        log.body_error = ValueError("body")
        raise log.body_error
    return body


BODIES = {"body returns": body_returning, "body fails": body_failing}


def scoped(session_cls, make_body, native):
    log = Log()
    collector = bare()
    collector._browser_page = lambda: session_cls(log)
    collector._collect_section_with_page = make_body(log)
    if native:
        run = lambda: asyncio.run(collector._collect_section(**SECTION_ARGS))
    else:
        run = lambda: asyncio.run(python_scope(collector))
    return ended(run), list(log)


@pytest.mark.parametrize("make_body", BODIES.values(), ids=BODIES.keys())
@pytest.mark.parametrize("session_cls", SESSIONS.values(), ids=SESSIONS.keys())
def test_the_session_scope_is_async_with(session_cls, make_body):
    assert scoped(session_cls, make_body, True) == scoped(session_cls, make_body, False)


def test_a_body_error_suppressed_by_exit_ends_the_call_with_none():
    got = scoped(SESSIONS["exit returns True"], body_failing, True)
    assert got[0] == ("gave", "None")


# ---------------------------------------------------------------- the synchronous entry points
#
# A synchronous entry point is `asyncio.run(twin)`; when that fails, the twin is closed, and
# only an Exception from its close() is dropped.


def python_entry(twin):
    try:
        return asyncio.run(twin)
    except BaseException:
        close = getattr(twin, "close", None)
        if close is not None:
            try:
                close()
            except Exception:
                pass
        raise


def twin_class(name, **members):
    namespace = {"__repr__": lambda self: f"<{name}>"}
    namespace.update(members)
    return type(name, (), namespace)


def closing_with(kind):
    def close(self):
        raise kind("close")
    return close


def looked_up(kind):
    def lookup(self):
        raise kind("close?")
    return property(lookup)


TWINS = {
    "no close": twin_class("NoClose"),
    "close is None": twin_class("CloseNone", close=None),
    "close fails": twin_class("CloseFails", close=closing_with(ValueError)),
    "close is interrupted": twin_class("CloseInterrupted", close=closing_with(KeyboardInterrupt)),
    "close look-up fails": twin_class("CloseLookupFails", close=looked_up(KeyError)),
    "close look-up is interrupted": twin_class("CloseLookupInterrupted", close=looked_up(KeyboardInterrupt)),
    "close look-up finds nothing": twin_class("CloseLookupMissing", close=looked_up(AttributeError)),
}


@pytest.mark.parametrize("twin_cls", TWINS.values(), ids=TWINS.keys())
def test_a_failed_run_closes_its_twin_as_python_does(twin_cls):
    collector = bare()
    collector.login_async = twin_cls
    assert ended(collector.login) == ended(lambda: python_entry(twin_cls()))


# ---------------------------------------------------------------- trend tabs
#
# `key in TREND_TABS` is Python's `in`: __contains__'s answer is read by its truth value.


def python_selected(tabs, trend_tabs):
    all_tabs = [tuple(item) for item in tabs.items()]
    if trend_tabs == "all":
        return all_tabs
    chosen, seen = [], set()
    for piece in trend_tabs.split(","):
        key = piece.strip()
        if key not in tabs or key in seen:
            continue
        seen.add(key)
        chosen.append((key, tabs[key]))
    return chosen or all_tabs


class Answer:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value()


def table(answer):
    class Tabs(dict):
        def __contains__(self, key):
            return answer(key)
    return Tabs(search="搜索趋势", ppc="PPC竞价")


def interrupted(key):
    raise KeyboardInterrupt("contains")


TAB_TABLES = {
    "answers a list": table(lambda key: []),
    "answers a non-empty list": table(lambda key: [key]),
    "answers text": table(lambda key: "yes" if key == "ppc" else ""),
    "answers an object that is false": table(lambda key: Answer(lambda: False)),
    "answers an object whose truth fails": table(lambda key: Answer(raises(KeyError, "bool"))),
    "answers an object whose truth is interrupted": table(
        lambda key: Answer(raises(KeyboardInterrupt, "bool"))),
    "answers an object whose truth is not a bool": table(lambda key: Answer(lambda: 1)),
    "is interrupted": table(interrupted),
}


@pytest.mark.parametrize("text", ["ppc,search", "ppc, nope"])
@pytest.mark.parametrize("tabs", TAB_TABLES.values(), ids=TAB_TABLES.keys())
def test_trend_tab_membership_is_pythons_in(tabs, text):
    collector = bare()
    collector.TREND_TABS = tabs
    assert ended(lambda: collector._selected_trend_tabs(text)) == \
        ended(lambda: python_selected(tabs, text))


# ---------------------------------------------------------------- "any error" means Exception
#
# A reply whose JSON cannot be read is skipped, as `except Exception` skips it: interrupts and
# other BaseExceptions go on, whatever their class claims.


async def python_capture(domain, response, responses):
    if domain not in str(response.url).lower():
        return
    try:
        payload = await response.json()
    except Exception:
        return
    responses.append({"url": response.url, "status": response.status, "payload": payload})


class Stops(BaseException):
    pass


class ClaimsException(BaseException):
    __class__ = ValueError


def reply(error):
    class Reply:
        url = "https://www.sellersprite.com/v3/api"
        status = 200

        async def json(self):
            await asyncio.sleep(0)
            raise error("json")
    return Reply


REPLY_ERRORS = {
    "not JSON": ValueError,
    "interrupted": KeyboardInterrupt,
    "another BaseException": Stops,
    "a BaseException claiming to be an Exception": ClaimsException,
}


@pytest.mark.parametrize("error", REPLY_ERRORS.values(), ids=REPLY_ERRORS.keys())
def test_a_reply_that_cannot_be_read_is_skipped_as_except_exception_skips_it(error):
    collector = bare()
    native, python = [], []
    native_run = lambda: asyncio.run(collector._capture_sellersprite_json(reply(error)(), native))
    python_run = lambda: asyncio.run(python_capture("sellersprite.com", reply(error)(), python))
    assert (ended(native_run), native) == (ended(python_run), python)


# ---------------------------------------------------------------- the browser library's absence
#
# `_load_playwright` turns only the library's own absence into the dependency error, raised
# from the import failure inside its handler.

MESSAGE = ("缺少 playwright 依赖，请安装 `pip install vendra` 并执行 "
           "`python -m playwright install chromium --no-shell`")


def python_load():
    try:
        from playwright.async_api import async_playwright
    except ModuleNotFoundError as exc:
        name = getattr(exc, "name", None)
        if name is None or name == "playwright" or name.startswith("playwright."):
            raise SellerSpriteDependencyError(MESSAGE) from exc
        raise
    return async_playwright


class NameFails(ModuleNotFoundError):
    def __init__(self, kind):
        super().__init__("No module named 'playwright'")
        self.kind = kind

    @property
    def name(self):
        raise self.kind("name")


IMPORT_FAILURES = {
    "the library is absent": lambda: ModuleNotFoundError("absent", name="playwright"),
    "a part of the library is absent": lambda: ModuleNotFoundError("absent", name="playwright.async_api"),
    "the absent module is not named": lambda: ModuleNotFoundError("absent"),
    "a dependency is absent": lambda: ModuleNotFoundError("absent", name="greenlet"),
    "the name cannot be read": lambda: NameFails(AttributeError),
    "reading the name fails": lambda: NameFails(KeyError),
    "reading the name is interrupted": lambda: NameFails(KeyboardInterrupt),
    "the library fails to import": lambda: ImportError("broken", name="playwright"),
}


class Refuses:
    """A finder that fails every import of the library with the error it is given."""

    def __init__(self, make):
        self.make = make

    def find_spec(self, name, path=None, target=None):
        if name == "playwright" or name.startswith("playwright."):
            raise self.make()
        return None


@pytest.mark.parametrize("make", IMPORT_FAILURES.values(), ids=IMPORT_FAILURES.keys())
def test_only_the_library_s_absence_is_the_dependency_error(monkeypatch, make):
    for name in [n for n in sys.modules if n == "playwright" or n.startswith("playwright.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [Refuses(make)] + sys.meta_path)
    assert ended(bare()._load_playwright) == ended(python_load)


# ---------------------------------------------------------------- caller lists walked live
#
# A caller's list is walked as Python's `for` walks it: code run for one item may change it.


def python_keywords(payload):
    if not isinstance(payload, dict):
        return []
    data = payload.get("data")
    if not isinstance(data, dict):
        return []
    items = data.get("items")
    if not isinstance(items, list):
        return []
    keywords = []
    for item in items:
        if not isinstance(item, dict):
            continue
        value = item.get("keyword")
        if not value:
            value = item.get("keywords")
        if not value:
            continue
        keywords.append(value if isinstance(value, str) else str(value))
    return keywords


class Meddles:
    """A keyword whose truth test changes the list being walked."""

    def __init__(self, change):
        self.change = change

    def __bool__(self):
        self.change()
        return True

    def __str__(self):
        return "meddler"


def payload_with(change):
    items = [{"keyword": "a"}, {"keyword": Meddles(lambda: change(items))}, {"keyword": "b"},
             {"keyword": "c"}]
    return {"data": {"items": items}}


LIST_CHANGES = {
    "emptied": lambda items: items.clear(),
    "grown": lambda items: items.append({"keyword": "late"}) if len(items) < 8 else None,
    "shortened": lambda items: items.pop(),
    "replaced": lambda items: items.__setitem__(slice(None), [{"keyword": "x"}] * 3),
}


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_payload_items_are_walked_as_pythons_for(change):
    native = ended(lambda: bare()._keywords_from_payload(payload_with(change)))
    assert native == ended(lambda: python_keywords(payload_with(change)))


async def python_wait(recorder, sections):
    # One round of `_wait_for_payloads`: are all sections there?
    return all(recorder.get_payload(section) for section in sections)


class Recorder:
    """Answers get_payload for every section, changing the sections list as it goes."""

    def __init__(self, sections, change):
        self.sections, self.change, self.asked = sections, change, []

    def get_payload(self, section):
        self.asked.append(section)
        self.change(self.sections)
        return {"ok": True}


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_waited_sections_are_walked_as_pythons_for(change):
    def asked(native):
        sections = ["a", "b", "c", "d"]
        recorder = Recorder(sections, lambda s: change(s) if len(recorder.asked) == 2 else None)
        if native:
            collector = bare()
            asyncio.run(collector._wait_for_payloads(recorder, sections, 10000))
        else:
            asyncio.run(python_wait(recorder, sections))
        return [str(s) for s in recorder.asked]

    assert asked(True) == asked(False)
