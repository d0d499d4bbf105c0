"""Every callable of the modules refuses a bad call as a Python def would.

Arguments carry passwords, tokens and cookies: a refused call must say what
is wrong in Python's own words and never show what was passed.
"""

import importlib
import inspect
import textwrap

import pytest

from isolated import run_python
from native_modules import MODULES

# Modules whose callables are not yet bound through the core's binder.
NOT_YET_CONVERTED = {
}

SECRET = "planted-secret-4f1c9e"
TOO_MANY = (SECRET,) * 13


def own_callables(module):
    """(label, callable) for the module's own functions, classes and their methods."""
    found = []
    for name, value in sorted(vars(module).items()):
        if getattr(value, "__module__", None) != module.__name__:
            continue  # a host name bound at load, not the module's own
        if inspect.isclass(value):
            # An exception class without a constructor of its own takes any
            # arguments, as `class E(ValueError): pass` does; methods it
            # defines are still checked below.
            if not (issubclass(value, BaseException) and "__init__" not in vars(value)):
                found.append((name, value))
            for attr, member in sorted(vars(value).items()):
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                elif isinstance(member, property):
                    member = member.fget
                if callable(member) and not inspect.isclass(member):
                    found.append((f"{name}.{attr}", member))
        elif callable(value):
            found.append((name, value))
    return found


def bridge_callables(module):
    """The coroutine and handler types' own methods, where the module makes them."""
    found = []
    for type_name in ("_BridgeCoroutine", "_BridgeHandler"):
        cls = getattr(module, type_name, None)
        if cls is None:
            continue
        for attr, member in sorted(vars(cls).items()):
            if callable(member) and attr not in ("__new__", "__init_subclass__", "__subclasshook__"):
                found.append((f"{type_name}.{attr}", member))
    return found


def cases():
    for module_name in MODULES + ["vendra._bridge_probe"]:
        if module_name in NOT_YET_CONVERTED:
            continue
        module = importlib.import_module(module_name)
        for label, fn in own_callables(module) + bridge_callables(module):
            yield pytest.param(fn, id=f"{module_name.rsplit('.', 1)[-1]}:{label}")


def assert_refused_quietly(call):
    with pytest.raises(TypeError) as info:
        call()
    shown = str(info.value) + repr(info.value.args)
    assert SECRET not in shown
    assert "incompatible function arguments" not in shown


@pytest.mark.parametrize("fn", list(cases()))
def test_bad_calls_are_refused_without_showing_values(fn):
    assert_refused_quietly(lambda: fn(*TOO_MANY))
    assert_refused_quietly(lambda: fn(**{"not_a_parameter": SECRET}))


# ------------------------------------------------ messages word for word


class McpTokenMemo:  # the twin of the memo's method, for its qualified name
    def get_jwt(self, system="corvo"):
        pass


class KeyLocker:  # the twin of the store's constructor
    def __init__(self, base_dir=None):
        pass


def export_rows_to_xlsx(*, rows, output_path, scenario, site="US", params=None, extra_sheets=None):
    pass


def skill_allowed(skill_name, *, profile, artifact, manifest=None, templates_dir=None):
    pass


def _keyring_call(fn, *args):
    pass


def twins():
    from vendra.auth.storage import key_locker
    from vendra.keepa.export import xlsx
    from vendra.mcp import token_memo
    from vendra.skills import packaging

    memo = token_memo.McpTokenMemo.__new__(token_memo.McpTokenMemo)
    return {
        "keyword-only": (xlsx.export_rows_to_xlsx, export_rows_to_xlsx),
        "defaults": (packaging.skill_allowed, skill_allowed),
        "method": (memo.get_jwt, McpTokenMemo().get_jwt),
        "constructor": (key_locker.KeyLocker, KeyLocker),
        "star-args": (key_locker._keyring_call, _keyring_call),
    }


BAD_CALLS = [
    ((1,), {}),
    ((1, 2, 3), {}),
    ((), {"unknown": 1}),
    ((1, 2, 3), {"unknown": 1}),
    ((1,), {"skill_name": 1, "system": 1, "base_dir": 1, "fn": 1}),
    ((), {"profile": 1}),
    ((1,), {"profile": 1}),
    ((1, 2), {"rows": 1}),
    ((), {"rows": 1, "output_path": 1}),
    ((1,), {"\udc80": 1}),  # printed as Python prints it, not as "?"
    ((1,), {"x\0y": 1}),  # not cut at the NUL
]


@pytest.mark.parametrize("kind", ["keyword-only", "defaults", "method", "constructor", "star-args"])
def test_messages_match_a_python_def_word_for_word(kind):
    native, twin = twins()[kind]
    compared = 0
    for args, kwargs in BAD_CALLS:
        try:
            twin(*args, **kwargs)
        except TypeError as error:
            expected = str(error)
        else:
            continue  # a call the signature accepts: nothing to compare
        with pytest.raises(TypeError) as info:
            native(*args, **kwargs)
        assert str(info.value) == expected, (args, kwargs)
        compared += 1
    assert compared >= 3


# ------------------------------------------------ keyword names matched as Python matches them


class Alias(str):
    """A keyword whose own __eq__ makes it equal to one parameter name."""

    __hash__ = str.__hash__

    def __new__(cls, text, target):
        alias = super().__new__(cls, text)
        alias.target = target
        return alias

    def __eq__(self, other):
        return str.__eq__(self.target, other)

    def __str__(self):
        return f"alias of {self.target}"


class Loose(Alias):
    """Equal to every name."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class Unequal(Alias):
    """A keyword that cannot be compared."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("no comparison")


def bound(a, b, /, c, *, d):
    return (a, b, c, d)


def outcome(call):
    try:
        return ("gave", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc))


KEYWORD_CALLS = [
    pytest.param((1, 2), {"c": 3, "d": 4}, id="plain"),
    pytest.param((1, 2), {"\udc80": 0, "c": 3, "d": 4}, id="lone surrogate"),
    pytest.param((1, 2), {"x\0y": 0, "c": 3, "d": 4}, id="NUL inside"),
    pytest.param((), {"b": 2, "a": 1, "c": 3, "d": 4}, id="positional-only names in parameter order"),
    pytest.param((1,), {"x": 0, "b": 2}, id="positional-only name after an unknown one"),
    pytest.param((), {Alias("z", "a"): 1, "b": 2, "c": 3, "d": 4},
                 id="str subclass equal to a positional-only name"),
    pytest.param((1, 2), {Alias("z", "c"): 3, "d": 4}, id="str subclass equal to a name binds it"),
    pytest.param((1, 2, 3), {Alias("z", "c"): 3, "d": 4}, id="multiple values named by str()"),
    pytest.param((1, 2), {Loose("z", "every name"): 3, "d": 4}, id="equal to every name binds the first"),
    pytest.param((1, 2), {"c": 3, Loose("z", "every name"): 4}, id="equal to every name, first one given"),
    pytest.param((1, 2), {Unequal("z", ""): 3, "d": 4}, id="comparison fails"),
]


@pytest.mark.parametrize("args, kwargs", KEYWORD_CALLS)
def test_keywords_are_matched_and_named_as_by_a_def(args, kwargs):
    from vendra import _bridge_probe

    native = _bridge_probe.bound
    assert bound.__code__.co_posonlyargcount == 2 and native.__qualname__ == bound.__qualname__
    assert outcome(lambda: native(*args, **kwargs)) == outcome(lambda: bound(*args, **kwargs))


# ---------------------------------------------------------------- calls are counted
#
# A native method reached again through an instance override has no Python
# frame between the two calls; the binder counts each call as the
# interpreter counts its own, so an endless chain ends in RecursionError, as
# the same methods written as Python defs do. Each side runs in a process of
# its own: the native chain used to overflow the C stack. (In the Python
# twins a function stands in for a bound method kept on the instance where
# the call passes keywords: some interpreters loop for ever at the limit on
# that shape.)

CHAINS = {
    "account default through the remote default": """
        import types
        from vendra.seller_sprite.accounts import SellerSpriteAccountProvider

        class Twin:
            def get_default(self, *, refresh=False):
                return self._get_remote_default(refresh=refresh)

        def native():
            provider = SellerSpriteAccountProvider(types.SimpleNamespace(), object())
            provider._get_remote_default = provider.get_default
            return provider.get_default()

        def python():
            twin = Twin()
            twin._get_remote_default = lambda **kwargs: twin.get_default(**kwargs)
            return twin.get_default()
    """,
    "public accounts through the remote list": """
        import types
        from vendra.seller_sprite.accounts import SellerSpriteAccountProvider

        class Twin:
            def list_public(self):
                return self._list_remote_accounts()

        def start(provider):
            provider._list_remote_accounts = provider.list_public
            return provider.list_public()

        native = lambda: start(SellerSpriteAccountProvider(types.SimpleNamespace(), object()))
        python = lambda: start(Twin())
    """,
    "browser page through the library loader": """
        from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper

        class Twin:
            def _browser_page(self):
                return self._load_playwright()

        def start(collector):
            collector._load_playwright = collector._browser_page
            return collector._browser_page()

        native = lambda: start(SellerSpriteScraper())
        python = lambda: start(Twin())
    """,
    "sync login through its twin": """
        import asyncio
        from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper

        class Twin:
            def login(self):
                return asyncio.run(self.login_async())

        def start(collector):
            collector.login_async = collector.login
            return collector.login()

        native = lambda: start(SellerSpriteScraper())
        python = lambda: start(Twin())
    """,
    "sync collect through its twin": """
        import asyncio
        from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper

        class Twin:
            def collect(self, *, options, run_id, run_dir, account=None):
                return asyncio.run(self.collect_async(options=options, run_id=run_id,
                                                      run_dir=run_dir, account=account))

        def native():
            collector = SellerSpriteScraper()
            collector.collect_async = collector.collect
            return collector.collect(options=None, run_id="r", run_dir="d")

        def python():
            twin = Twin()
            twin.collect_async = lambda **kwargs: twin.collect(**kwargs)
            return twin.collect(options=None, run_id="r", run_dir="d")
    """,
}

ENDING = """
    import sys, threading

    def ending(start):
        try:
            start()
        except BaseException as exc:
            return type(exc).__name__
        return "returned"
"""


def chain_run(chain, tail):
    return run_python(textwrap.dedent(chain) + textwrap.dedent(ENDING) + textwrap.dedent(tail))


@pytest.mark.parametrize("chain", CHAINS.values(), ids=CHAINS.keys())
def test_a_method_reached_again_through_an_override_ends_as_a_def_does(chain):
    runs = {side: chain_run(chain, f"print(ending({side}))") for side in ("native", "python")}
    for side, run in runs.items():
        assert run.returncode == 0, (side, run.returncode, run.stderr[-3000:])
    assert runs["native"].stdout.split() == runs["python"].stdout.split() == ["RecursionError"]


@pytest.mark.parametrize("chain", CHAINS.values(), ids=CHAINS.keys())
@pytest.mark.parametrize("where", [
    pytest.param("sys.setrecursionlimit(200000); print(ending(native))", id="raised limit"),
    pytest.param("""
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=lambda: print(ending(native)))
        thread.start(); thread.join()
    """, id="small thread stack"),
])
def test_a_native_chain_ends_in_recursion_error_whatever_the_stack(chain, where):
    run = chain_run(chain, where)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    assert run.stdout.split() == ["RecursionError"]
