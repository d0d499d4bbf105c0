"""A small fake Seller Sprite website served on loopback for the collector's browser tests.

    with FakeSellerSprite() as site:           # starts a server on 127.0.0.1, random port
        collector = make_collector(site, tmp_path)   # see ss_site.browser
        ...
        site.queries      # what the search forms sent, one record per JSON request
        site.requests     # (method, path-with-query) of every request

Pages: "/w/user/login" (sign-in form; a signed-in browser is sent on to the callback),
"/v3/keyword-miner" and "/v3/keyword-reverse" (marketplace and period dropdowns in the
site's dropdown markup, keyword or ASIN input, "立即查询" button, phrase-count radios on the
keyword-miner page). A signed-out tool page shows "未登录" and "游客"; `site.captcha = True`
puts a captcha box on the tool pages; `site.login_captcha = True` makes the sign-in answer
with a captcha box whose "验证" button finishes the sign-in; `site.accounts` maps user names
to passwords. The session cookie is "ss_session".

The query button and the phrase-count controls fetch JSON from the endpoints listed in
`site.endpoints[page]` ("keyword-miner", "keyword-reverse"), with the query parameters
site, period, q and phrase. The default handlers record the query and answer
{"code": "OK", "data": {"items": [{"keyword": ...}, ...]}, "query": {...}}; each answer is
also handed to `window.ssRender(path, payload)` when a page defines it.

Extending the site from another file of this package (e.g. ss_site/sections.py):
- module-level routes: `@route("GET", "/some/path")` on a function `handler(site, request)`
  returning a `Reply` (see `html_reply`, `json_reply`, `redirect`). Every module of this
  package is imported when the package is, so its routes are registered in `ROUTES`
  before any site is built; a route for an existing (method, path) replaces it.
- per-site routes: `site.add_route("GET", "/path", handler)`, or a subclass that changes
  `routes` in `__init__`;
- extra markup on the tool pages: `site.page_extras["keyword-miner"]` (or
  "keyword-reverse", or "*" for both) holds HTML appended to the page body, e.g. a
  result table with trend icons, a drawer and a script defining `window.ssRender`;
- `tool_page(site, request, page_key)` renders a tool page, for routes of your own.
"""

from __future__ import annotations

import html
import importlib
import json
import pkgutil
import secrets
import threading
from dataclasses import dataclass, field
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

Handler = Callable[["FakeSellerSprite", "Request"], "Reply"]

ROUTES: dict[tuple[str, str], Handler] = {}

SESSION_COOKIE = "ss_session"

SITE_OPTIONS = ["美国站", "日本站", "英国站", "德国站", "法国站", "意大利站", "西班牙站",
                "加拿大站", "墨西哥站", "印度站", "巴西站", "澳洲站", "阿联酋"]
PERIOD_OPTIONS = ["最近7天", "最近30天", "最近90天"]

PAGE_ENDPOINTS = {
    "keyword-miner": ["/api/v3/words/frequency", "/api/v3/keyword/list"],
    "keyword-reverse": [
        "/api/v3/relation/ta/monthly",
        "/api/v3/relation/stat-keywords",
        "/api/v3/relation/reversing",
        "/api/v3/high-frequency-words-new",
    ],
}


def route(method: str, path: str) -> Callable[[Handler], Handler]:
    def register(handler: Handler) -> Handler:
        ROUTES[(method.upper(), path)] = handler
        return handler

    return register


@dataclass
class Request:
    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]
    cookies: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8") or "null")


@dataclass
class Reply:
    status: int = 200
    body: str | bytes = ""
    content_type: str = "text/html; charset=utf-8"
    headers: list[tuple[str, str]] = field(default_factory=list)


def html_reply(text: str, status: int = 200, headers: list[tuple[str, str]] | None = None) -> Reply:
    return Reply(status, text, "text/html; charset=utf-8", list(headers or []))


def json_reply(payload: Any, status: int = 200, headers: list[tuple[str, str]] | None = None) -> Reply:
    body = json.dumps(payload, ensure_ascii=False)
    return Reply(status, body, "application/json; charset=utf-8", list(headers or []))


def redirect(location: str, headers: list[tuple[str, str]] | None = None) -> Reply:
    return Reply(302, "", "text/plain", [("Location", location), *(headers or [])])


class FakeSellerSprite:
    def __init__(self) -> None:
        self.accounts: dict[str, str] = {"seller@example.com": "s3cret-pass"}
        self.sessions: dict[str, str] = {}  # cookie token -> user name
        self.pending: dict[str, str] = {}  # captcha token -> user name
        self.captcha = False
        self.login_captcha = False
        self.logins: list[dict[str, str]] = []  # what the sign-in form sent
        self.queries: list[dict[str, str]] = []
        self.requests: list[tuple[str, str]] = []
        self.routes: dict[tuple[str, str], Handler] = dict(ROUTES)
        self.endpoints = {page: list(paths) for page, paths in PAGE_ENDPOINTS.items()}
        self.page_extras: dict[str, str] = {}
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # ------------------------------------------------------------ server

    def start(self) -> "FakeSellerSprite":
        site = self

        class _Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                site._serve(self, "GET")

            def do_POST(self) -> None:
                site._serve(self, "POST")

            def log_message(self, *args: Any) -> None:
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "FakeSellerSprite":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def origin(self) -> str:
        assert self._server is not None, "site not started"
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def domain(self) -> str:
        return "127.0.0.1"

    def url(self, path: str) -> str:
        return self.origin + path

    def add_route(self, method: str, path: str, handler: Handler) -> None:
        self.routes[(method.upper(), path)] = handler

    def _serve(self, http: BaseHTTPRequestHandler, method: str) -> None:
        parts = urlsplit(http.path)
        length = int(http.headers.get("Content-Length") or 0)
        cookies = SimpleCookie(http.headers.get("Cookie") or "")
        request = Request(
            method=method,
            path=parts.path,
            query={k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()},
            headers=dict(http.headers.items()),
            cookies={k: m.value for k, m in cookies.items()},
            body=http.rfile.read(length) if length else b"",
        )
        self.requests.append((method, http.path))
        handler = self.routes.get((method, parts.path))
        try:
            reply = handler(self, request) if handler else html_reply("<h1>404</h1>", 404)
        except Exception as exc:  # a broken handler shows up in the browser, not as a hang
            reply = html_reply(f"<pre>{html.escape(repr(exc))}</pre>", 500)
        body = reply.body.encode("utf-8") if isinstance(reply.body, str) else reply.body
        http.send_response(reply.status)
        http.send_header("Content-Type", reply.content_type)
        http.send_header("Content-Length", str(len(body)))
        http.send_header("Cache-Control", "no-store")
        for name, value in reply.headers:
            http.send_header(name, value)
        http.end_headers()
        http.wfile.write(body)

    # ------------------------------------------------------------ sign-in state

    def user_of(self, request: Request) -> str | None:
        return self.sessions.get(request.cookies.get(SESSION_COOKIE, ""))

    def new_session(self, user: str) -> list[tuple[str, str]]:
        token = secrets.token_hex(8)
        self.sessions[token] = user
        # A persistent cookie, so it outlives the browser in the profile folder.
        return [("Set-Cookie", f"{SESSION_COOKIE}={token}; Path=/; Max-Age=86400; HttpOnly")]


# ---------------------------------------------------------------- pages

_STYLE = """
body { font-family: sans-serif; margin: 0; }
.header { padding: 8px; border-bottom: 1px solid #ccc; }
.el-input-group { display: flex; margin: 16px; }
.el-input-group__prepend { display: flex; }
.el-select { width: 120px; margin-right: 4px; }
.el-input input { width: 110px; cursor: pointer; }
.el-select-dropdown { position: absolute; background: #fff; border: 1px solid #999; z-index: 10; }
.el-select-dropdown ul { list-style: none; margin: 0; padding: 0; }
.el-select-dropdown__item { padding: 2px 8px; cursor: pointer; }
.captcha-box { position: fixed; top: 40px; right: 40px; padding: 20px; border: 2px solid red; background: #fee; }
"""


def _page(title: str, body: str, extra: str = "") -> str:
    return (
        "<!doctype html><html lang='zh-CN'><head><meta charset='utf-8'>"
        f"<title>{html.escape(title)}</title><style>{_STYLE}</style></head>"
        f"<body>{body}{extra}</body></html>"
    )


def _header(user: str | None) -> str:
    if user:
        # The signed-out marker stays in the markup, hidden, as the real header keeps it.
        return (
            f"<div class='header'><span class='user-name'>{html.escape(user)}</span>"
            "<span class='login-state' style='display:none'>未登录</span></div>"
        )
    return (
        "<div class='header'><span class='login-state'>未登录</span>"
        " <span class='user-role'>游客</span></div>"
    )


def _dropdown(select_id: str, extra_class: str, value: str, options: list[str]) -> tuple[str, str]:
    trigger = (
        f"<div class='el-select {extra_class}' data-dropdown='{select_id}'>"
        f"<div class='el-input'><input class='el-input__inner' readonly value='{html.escape(value)}'>"
        "</div></div>"
    )
    items = "".join(f"<li class='el-select-dropdown__item'>{html.escape(o)}</li>" for o in options)
    dropdown = (
        f"<div class='el-select-dropdown' id='{select_id}' style='display:none'><ul>{items}</ul></div>"
    )
    return trigger, dropdown


_TOOL_SCRIPT = """
<script>
(function () {
  const endpoints = %(endpoints)s;
  function hideAll() {
    document.querySelectorAll('.el-select-dropdown').forEach(d => d.style.display = 'none');
  }
  document.querySelectorAll('.el-select').forEach(select => {
    const dropdown = document.getElementById(select.dataset.dropdown);
    const input = select.querySelector('input');
    select.querySelector('.el-input').addEventListener('click', () => {
      hideAll();
      const box = select.getBoundingClientRect();
      dropdown.style.left = box.left + 'px';
      dropdown.style.top = (box.bottom + window.scrollY) + 'px';
      dropdown.style.display = 'block';
    });
    dropdown.querySelectorAll('.el-select-dropdown__item').forEach(item => {
      item.addEventListener('click', () => {
        input.value = item.textContent;
        select.dataset.value = item.textContent;
        hideAll();
      });
    });
  });
  function value(selector) {
    const el = document.querySelector(selector);
    return el ? el.value : '';
  }
  function phrase() {
    const checked = document.querySelector("input[name='phrase']:checked");
    if (!checked) return '';
    return checked.value === 'custom' ? value('.el-input-number input') : checked.value;
  }
  async function fetchJson(path) {
    const params = new URLSearchParams({
      site: value('.el-select:not(.date-select) input'),
      period: value('.date-select input'),
      q: value('#query-input'),
      phrase: phrase(),
    });
    const response = await fetch(path + '?' + params.toString());
    const payload = await response.json();
    document.getElementById('results').dataset[path.split('/').pop().replace(/-/g, '_')] = 'loaded';
    if (window.ssRender) window.ssRender(path, payload);
  }
  const button = document.querySelector('#query-button');
  button.addEventListener('click', () => endpoints.forEach(fetchJson));
  const refreshFrequency = () => endpoints.filter(p => p.includes('frequency')).forEach(fetchJson);
  document.querySelectorAll("input[name='phrase']").forEach(r => r.addEventListener('change', refreshFrequency));
  const count = document.querySelector('.el-input-number input');
  if (count) count.addEventListener('input', refreshFrequency);
})();
</script>
"""


def tool_page(site: FakeSellerSprite, request: Request, page_key: str) -> Reply:
    user = site.user_of(request)
    site_trigger, site_dropdown = _dropdown("site-dropdown", "", "美国站", SITE_OPTIONS)
    period_trigger, period_dropdown = _dropdown("period-dropdown", "date-select", "最近30天",
                                                PERIOD_OPTIONS)
    if page_key == "keyword-reverse":
        query_input = "<input id='query-input' placeholder='请输入ASIN或产品链接'>"
        radios = ""
    else:
        query_input = "<input id='query-input' placeholder='请输入关键词'>"
        radios = (
            "<div class='phrase'>"
            "<label class='el-radio'><input type='radio' name='phrase' value='1'>一个词</label>"
            "<label class='el-radio'><input type='radio' name='phrase' value='2'>两个词</label>"
            "<label class='el-radio'><input type='radio' name='phrase' value='custom'>自定义</label>"
            "<div class='el-input-number'><input type='number' value='3'></div>"
            "</div>"
        )
    captcha = "<div class='captcha-box'>请完成安全验证</div>" if site.captcha else ""
    body = (
        _header(user)
        + captcha
        + "<div class='el-input-group'><div class='el-input-group__prepend'>"
        + site_trigger
        + period_trigger
        + "</div>"
        + query_input
        + "<button type='button' id='query-button' class='el-button'>立即查询</button></div>"
        + radios
        + "<div id='results'></div>"
        + site_dropdown
        + period_dropdown
        + _TOOL_SCRIPT % {"endpoints": json.dumps(site.endpoints.get(page_key, []))}
    )
    extra = site.page_extras.get("*", "") + site.page_extras.get(page_key, "")
    return html_reply(_page("卖家精灵", body, extra))


@route("GET", "/v3/keyword-miner")
def keyword_miner(site: FakeSellerSprite, request: Request) -> Reply:
    return tool_page(site, request, "keyword-miner")


@route("GET", "/v3/keyword-reverse")
def keyword_reverse(site: FakeSellerSprite, request: Request) -> Reply:
    return tool_page(site, request, "keyword-reverse")


_LOGIN_SCRIPT = """
<script>
(function () {
  const callback = %(callback)s;
  async function post(path, payload) {
    const response = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                         body: JSON.stringify(payload)});
    return response.json();
  }
  function finish(answer) {
    if (answer.status === 'ok') { location.href = callback; return; }
    if (answer.status === 'captcha') {
      document.getElementById('captcha').style.display = 'block';
      document.getElementById('captcha').dataset.token = answer.token;
      return;
    }
    document.getElementById('login-error').textContent = '账号或密码错误';
  }
  document.getElementById('login-button').addEventListener('click', async () => {
    finish(await post('/w/user/login/submit', {
      username: document.querySelector("input[name='username']").value,
      password: document.querySelector("input[name='password']").value,
    }));
  });
  document.getElementById('captcha-verify').addEventListener('click', async () => {
    finish(await post('/w/user/login/verify', {token: document.getElementById('captcha').dataset.token}));
  });
})();
</script>
"""


@route("GET", "/w/user/login")
def login_page(site: FakeSellerSprite, request: Request) -> Reply:
    callback = request.query.get("callback") or "/v3/keyword-miner"
    if not callback.startswith("/"):
        callback = "/v3/keyword-miner"
    if site.user_of(request):
        return redirect(callback)
    body = (
        # A read-only search box in the header: the form's own inputs come after it.
        "<div class='header'><input type='text' placeholder='搜索' readonly></div>"
        "<div class='login-box'>"
        "<input type='text' name='username' placeholder='手机号/邮箱'>"
        "<input type='password' name='password' placeholder='密码'>"
        "<button type='button' id='login-button'>登 录</button>"
        "<div id='login-error'></div>"
        "<div id='captcha' class='captcha-box' style='display:none'>请完成滑块验证"
        "<button type='button' id='captcha-verify'>验证</button></div>"
        "</div>"
        + _LOGIN_SCRIPT % {"callback": json.dumps(callback)}
    )
    return html_reply(_page("登录 - 卖家精灵", body))


@route("POST", "/w/user/login/submit")
def login_submit(site: FakeSellerSprite, request: Request) -> Reply:
    form = request.json() or {}
    username = str(form.get("username", ""))
    password = str(form.get("password", ""))
    site.logins.append({"username": username, "password": password})
    if not username or site.accounts.get(username) != password:
        return json_reply({"status": "error"})
    if site.login_captcha:
        token = secrets.token_hex(8)
        site.pending[token] = username
        return json_reply({"status": "captcha", "token": token})
    return json_reply({"status": "ok"}, headers=site.new_session(username))


@route("POST", "/w/user/login/verify")
def login_verify(site: FakeSellerSprite, request: Request) -> Reply:
    token = str((request.json() or {}).get("token", ""))
    username = site.pending.pop(token, None)
    if username is None:
        return json_reply({"status": "error"})
    return json_reply({"status": "ok"}, headers=site.new_session(username))


def _search_answer(site: FakeSellerSprite, request: Request) -> Reply:
    query = {"endpoint": request.path, **request.query}
    site.queries.append(query)
    stem = request.query.get("q") or "item"
    items = [{"keyword": f"{stem} {n}", "searches": 1000 * n} for n in (1, 2, 3)]
    return json_reply({"code": "OK", "data": {"items": items}, "query": query})


for _paths in PAGE_ENDPOINTS.values():
    for _path in _paths:
        route("GET", _path)(_search_answer)


def point_collector(collector: Any, site: FakeSellerSprite) -> Any:
    """Points a collector object's page addresses and domain at `site`."""
    collector.SELLER_SPRITE_ORIGIN = site.origin
    collector.SELLER_SPRITE_DOMAIN = site.domain
    collector.KEYWORD_MINING_URL = site.url("/v3/keyword-miner")
    collector.KEYWORD_REVERSE_URL = site.url("/v3/keyword-reverse")
    collector.LOGIN_URL = site.url("/w/user/login?callback=/v3/keyword-miner")
    return collector


# Every module of this package adds its routes when the package is imported.
for _module in pkgutil.iter_modules(__path__):
    if not _module.name.startswith("_"):
        importlib.import_module(f"{__name__}.{_module.name}")
