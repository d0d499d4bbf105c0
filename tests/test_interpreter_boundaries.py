"""The modules where the interpreter itself ends or multiplies: a daemon
thread inside a module call when the interpreter exits, and an import in a
subinterpreter. Each case runs in an interpreter of its own."""

from __future__ import annotations

import functools
import textwrap

import pytest

from isolated import run_python
from native_modules import MODULES

# ---------------------------------------------------------------- subinterpreters

try:
    import _testcapi
except ImportError:  # distributions ship it apart from the interpreter
    _testcapi = None

SUBINTERPRETER = """
    import _testcapi, os, sys

    read, write = os.pipe()
    for name in MODULES:
        if MAIN_FIRST:
            __import__(name)
        _testcapi.run_in_subinterp(f'''if 1:
            import os
            try:
                import {name}
                seen = "imported"
            except ImportError as error:
                seen = f"ImportError: {{error}}"
            os.write({write}, (seen + "\\\\n").encode())
        ''')
    os.close(write)
    print(os.read(read, 1 << 20).decode(), end="")
"""


@pytest.mark.skipif(not hasattr(_testcapi, "run_in_subinterp"), reason="needs _testcapi")
@pytest.mark.parametrize("main_first", [False, True], ids=["not imported before", "imported in the main interpreter"])
def test_a_subinterpreter_import_is_refused_at_once(main_first):
    code = f"MODULES = {MODULES + ['vendra._bridge_probe']!r}\nMAIN_FIRST = {main_first}\n"
    run = run_python(code + textwrap.dedent(SUBINTERPRETER), timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.splitlines() == [
        f"ImportError: module {name} does not support loading in subinterpreters"
        for name in MODULES + ["vendra._bridge_probe"]
    ]


# ---------------------------------------------------------------- exit with a daemon thread inside a call
#
# Before 3.14 the interpreter ends a daemon thread that asks for the GIL
# after finalization began by unwinding its stack. Each case parks a daemon
# thread inside a module call (the first Python function the call runs never
# returns), then ends the main thread: the process must end as the same
# program does when the call is a Python function.

PARKED = """
    import os, signal, sys, tempfile, threading, time

    inside = threading.Event()

    def park():
        inside.set()
        while True:
            time.sleep(0.001)

    def in_call(call, *args, **kwargs):
        # Calls `call` over and over; the first Python function it runs
        # (its caller, as Python sees it, is run() itself) parks the thread.
        def profile(frame, event, arg):
            if event == "call" and frame.f_back is not None and frame.f_back.f_code is run.__code__:
                sys.setprofile(None)
                park()

        def run():
            sys.setprofile(profile)
            while True:
                call(*args, **kwargs)

        run()

    def start(target):
        threading.Thread(target=target, daemon=True).start()
        assert inside.wait(30), "the thread never reached the call"
"""

ENDINGS = {
    "exit": "print('exiting', flush=True)",
    "interrupt": "print('exiting', flush=True); signal.raise_signal(signal.SIGINT); time.sleep(30)",
}

TWIN = "a Python function (the twin)"

CALLS = {
    TWIN: """
        import json
        start(lambda: in_call(json.dumps, {}))
    """,
    "vendra.seller_sprite_legacy.scraping.scraper": """
        from vendra.seller_sprite_legacy.scraping.scraper import SellerSpriteScraper
        start(lambda: in_call(SellerSpriteScraper))
    """,
    "vendra.seller_sprite.api.niche_survey": """
        from vendra.seller_sprite.api import niche_survey
        def host_rows(html):
            return []
        start(lambda: in_call(niche_survey._learn_tokenizer_rules, host_rows))
    """,
    "vendra.seller_sprite.api.categories": """
        from vendra.seller_sprite.api import categories
        item = {"id": 1, "label": "Cups", "nodeIdPath": "1", "nodeLabelPath": "Cups"}
        start(lambda: in_call(categories._parse_nodes, {"items": [item]}, parent_path=""))
    """,
    "vendra.seller_sprite.api.categories (a daemon event loop)": """
        import asyncio
        from vendra.seller_sprite.api.categories import SellerSpriteCategoryResolver
        class Client:
            def category_nodes(self, **kwargs):
                park()
        resolver = SellerSpriteCategoryResolver(Client())
        start(lambda: asyncio.run(resolver.resolve("Toys & Games", market=1, table="202401")))
    """,
    "vendra.seller_sprite.accounts": """
        from vendra.seller_sprite import accounts
        class Settings:
            account_name = "main"
        class Client:
            def list_accounts(self, *args, **kwargs):
                return []
        provider = accounts.SellerSpriteAccountProvider(Settings(), Client())
        start(lambda: in_call(provider.list_public))
    """,
    "vendra.seller_sprite.tool_bridge": """
        from vendra.seller_sprite import tool_bridge
        class Auth:
            pass
        start(lambda: in_call(tool_bridge.SellerSpriteToolBridge, auth_client=Auth()))
    """,
    "vendra.keepa.time": """
        from vendra.keepa import time as keepa_time
        class Record(dict):
            def items(self):
                return dict.items(self)
        start(lambda: in_call(keepa_time.add_keepa_time_conversions, Record(lastUpdate=1)))
    """,
    "vendra.keepa.query_digest": """
        from vendra.keepa import query_digest
        class Record(dict):
            def get(self, key, default=None):
                return dict.get(self, key, default)
        start(lambda: in_call(query_digest.format_search_insights_object, Record()))
    """,
    "vendra.keepa.export.xlsx": """
        from vendra.keepa.export import xlsx
        path = os.path.join(tempfile.mkdtemp(), "rows.xlsx")
        start(lambda: in_call(xlsx.export_rows_to_xlsx, rows=[{"a": 1}], output_path=path, scenario="s"))
    """,
    "vendra.auth.storage.key_locker": """
        from vendra.auth.storage import key_locker
        folder = tempfile.mkdtemp()
        start(lambda: in_call(key_locker.KeyLocker, folder))
    """,
    "vendra.mcp.token_memo": """
        from vendra.mcp import token_memo
        folder = tempfile.mkdtemp()
        start(lambda: in_call(token_memo.get_token_memo, folder))
    """,
    "vendra.xiyou.pass_broker": """
        from vendra.xiyou import pass_broker
        start(lambda: in_call(pass_broker.parse_latest_credential_response, {"data": {}}))
    """,
    "vendra.asin_data.services.sheet_links": """
        from vendra.asin_data.services import sheet_links
        class Record(dict):
            def get(self, key, default=None):
                return dict.get(self, key, default)
        start(lambda: in_call(sheet_links._select_record, Record(), asin="B000000000", site="US"))
    """,
    "vendra.amazon_rufus.services.copy_reader": """
        from vendra.amazon_rufus.services.copy_reader import RufusCopyReader
        reader = RufusCopyReader()
        start(lambda: in_call(reader.parse, "curl https://www.amazon.com/x"))
    """,
    "vendra.amazon_rufus.services.relay_pass": """
        from vendra.amazon_rufus.services import relay_pass
        start(lambda: in_call(relay_pass.RufusRelayPassProvider))
    """,
    "vendra.skills.packaging": """
        from vendra.skills import packaging
        folder = tempfile.mkdtemp()
        start(lambda: in_call(packaging.list_template_dirs, folder))
    """,
}

# The calls the report of these crashes named, interrupted with Ctrl-C too.
INTERRUPTED = ["vendra.auth.storage.key_locker", "vendra.keepa.export.xlsx",
               "vendra.seller_sprite.api.categories (a daemon event loop)"]


@functools.lru_cache(maxsize=None)
def ended(call, ending):
    run = run_python(textwrap.dedent(PARKED) + textwrap.dedent(CALLS[call]) + ENDINGS[ending] + "\n",
                     timeout=120)
    return run.returncode, run.stdout.split(), run.stderr


def test_every_module_has_a_call_to_end_inside():
    assert set(MODULES) <= {name.split(" (")[0] for name in CALLS}


@pytest.mark.parametrize("ending, call", [("exit", call) for call in CALLS] + [
    ("interrupt", call) for call in [TWIN] + INTERRUPTED
], ids=lambda value: value)
def test_a_daemon_thread_inside_a_call_at_exit_ends_as_a_python_call_does(call, ending):
    twin = ended(TWIN, ending)
    returncode, stdout, stderr = ended(call, ending)
    assert (returncode, stdout) == twin[:2], stderr[-3000:]
    for crash in ("Fatal Python error", "Segmentation fault", "terminate called", "Aborted"):
        assert crash not in stderr
