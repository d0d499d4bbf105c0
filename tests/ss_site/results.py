"""Result tables and trend drawers for the fake site's tool pages.

`install_results(site)` appends to both tool pages a result table that the keyword-list and
reverse-ASIN answers fill (one row per item, each with a historical-trend icon), and the
trend drawer. Opening a drawer fetches its opening data from the site, plus three replies
that the collector must leave out: one from another host (localhost instead of 127.0.0.1),
one that is no JSON, and one with an error status and a text body. Showing a tab fetches
that tab's data. `site.trend_requests` lists the (endpoint, keyword, tab) of every trend
request that reached the site.
"""

from __future__ import annotations

from typing import Any

from ss_site import Reply, Request, html_reply, json_reply, route

TAB_LABELS = ["搜索趋势", "Google Trends", "ABA集中度", "PPC竞价", "市场分析"]

_MARKUP = """
<table id='result-table'><tbody></tbody></table>
<div id='search-anlysis-drawer-echarts-trends' class='el-drawer' style='display:none'>
  <button type='button' class='close-btn'>关闭</button>
  <div class='el-tabs'>%(tabs)s</div>
  <div class='chart'><span class='chart-keyword'></span><pre class='chart-data'></pre></div>
</div>
<script>
(function () {
  const drawer = document.getElementById('search-anlysis-drawer-echarts-trends');
  const offsite = location.protocol + '//localhost:' + location.port;
  const quiet = promise => promise.catch(() => null);
  function show(payload) {
    drawer.querySelector('.chart-data').textContent = JSON.stringify(payload);
  }
  window.ssRender = function (path, payload) {
    if (!/keyword\\/list|relation\\/reversing/.test(path)) return;
    const body = document.querySelector('#result-table tbody');
    body.innerHTML = '';
    ((payload.data || {}).items || []).forEach((item, i) => {
      const row = document.createElement('tr');
      row.innerHTML = "<td>" + (i + 1) + "</td><td><div class='kw'></div></td>" +
        "<td><i class='icon-historical-trend'>趋势</i></td>";
      row.querySelector('.kw').textContent = item.keyword;
      row.querySelector('i').dataset.kw = item.keyword;
      body.appendChild(row);
    });
  };
  document.addEventListener('click', async event => {
    const icon = event.target.closest('.icon-historical-trend');
    if (icon) {
      const kw = encodeURIComponent(icon.dataset.kw);
      drawer.dataset.kw = icon.dataset.kw;
      drawer.querySelector('.chart-keyword').textContent = icon.dataset.kw;
      drawer.style.display = 'block';
      quiet(fetch(offsite + '/v2/trend/offsite?kw=' + kw));
      quiet(fetch('/v2/trend/chart.html?kw=' + kw));
      quiet(fetch('/v2/trend/broken?kw=' + kw));
      show(await (await fetch('/v2/trend/open?kw=' + kw)).json());
      return;
    }
    const tab = event.target.closest('.el-tabs__item');
    if (tab && drawer.contains(tab)) {
      const kw = encodeURIComponent(drawer.dataset.kw);
      const label = encodeURIComponent(tab.textContent);
      show(await (await fetch('/v2/trend/tab?kw=' + kw + '&tab=' + label)).json());
      return;
    }
    if (event.target.closest('.close-btn')) drawer.style.display = 'none';
  });
})();
</script>
"""


def install_results(site: Any) -> Any:
    """Adds the result table and the trend drawer to both tool pages of `site`."""
    tabs = "".join(f"<div class='el-tabs__item'>{label}</div>" for label in TAB_LABELS)
    site.page_extras["*"] = site.page_extras.get("*", "") + _MARKUP % {"tabs": tabs}
    site.trend_requests = []
    return site


def _note(site: Any, request: Request, endpoint: str) -> None:
    if hasattr(site, "trend_requests"):
        site.trend_requests.append((endpoint, request.query.get("kw"), request.query.get("tab")))


@route("GET", "/v2/trend/open")
def trend_open(site: Any, request: Request) -> Reply:
    _note(site, request, "open")
    return json_reply({"kind": "open", "kw": request.query.get("kw")})


@route("GET", "/v2/trend/tab")
def trend_tab(site: Any, request: Request) -> Reply:
    _note(site, request, "tab")
    return json_reply({"kind": "tab", "kw": request.query.get("kw"), "tab": request.query.get("tab")})


@route("GET", "/v2/trend/offsite")
def trend_offsite(site: Any, request: Request) -> Reply:
    _note(site, request, "offsite")
    return json_reply({"kind": "offsite"}, headers=[("Access-Control-Allow-Origin", "*")])


@route("GET", "/v2/trend/chart.html")
def trend_chart(site: Any, request: Request) -> Reply:
    _note(site, request, "chart")
    return html_reply("<svg></svg>")


@route("GET", "/v2/trend/broken")
def trend_broken(site: Any, request: Request) -> Reply:
    _note(site, request, "broken")
    return Reply(502, "Bad Gateway", "text/plain; charset=utf-8")
