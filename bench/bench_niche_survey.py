"""Market-analysis page reader against the host's bare HTML tokenizer.

Builds a result page of 2,000 markets shaped like a saved Seller Sprite
market-analysis page, then times, in one run, the host's html.parser
tokenizing it with empty handlers and parse_niche_survey_html reading it.
"""

from __future__ import annotations

import time
from html.parser import HTMLParser

from vendra.seller_sprite.api.niche_survey import parse_niche_survey_html

MARKETS = 2000
ROUNDS = 5


def _cell(body: str, column: int) -> str:
    return (
        f'<td rowspan="1" colspan="1" class="el-table_1_column_{column} is-center" data-v-5a2b1c>'
        f'<div class="cell">{body}</div></td>'
    )


def _main_row(i: int) -> str:
    cells = [
        f'<span class="rank">{i + 1}</span>',
        f'<div class="badge">第{i + 1}名</div><a class="title" href="#m{i}">Kitchen Storage {i}</a>'
        f"<div>(厨房收纳 {i})</div>",
        f"商品: {1000 + i:,}<br>品牌: {50 + i % 40}<br>卖家: {70 + i % 30}",
        f"{123456 + i:,}",
        f"{800 + i}<br>{1500 + i}<br>{i % 90 + 0.5}%",
        f"$ {12345.67 + i:,.2f}<br>$ {23456.78 + i:,.2f}",
        f"{300 + i}<br>4.{i % 10}",
        f"#{2000 + i:,}<br>#{500 + i:,}",
        f"{i % 30 + 1}<br>$ {19.99 + i % 50:.2f}",
        f"FBA: {40 + i % 50}.5%<br>AMZ: {i % 20}%<br>FBM: {10 + i % 30}%",
        f"商品<br>{30 + i % 60}.5%<br>品牌:<br>{20 + i % 50}%<br>卖家<br>{10 + i % 40}%",
        f"{i % 60}<br>{i % 25}.2%",
        f"{5000 + i:,}",
        f"{i % 9}.2%<br>{i % 7}.1%",
        "<button>详情</button>",
        "&nbsp;",
    ]
    return '<tr class="el-table__row">' + "".join(_cell(body, k + 1) for k, body in enumerate(cells)) + "</tr>"


def _detail_row(i: int) -> str:
    link = (
        f'<a href="/v3/market-research?marketId={i}&amp;nodeIdPath=1055398%3A{3206325 + i}&amp;station=US" '
        f'data-tips="查询该市场: Home &amp; Kitchen › Storage › Box {i}" target="_blank">查询</a>'
    )
    lines = [
        "市场路径(中文):", "›", "家居厨房", "›", "收纳", "市场分析",
        f"A+数量占比: {i % 80}%",
        f"新品平均评分数: {i % 400}",
        f"新品平均价格: $ {15 + i % 40}.99",
        f"新品平均星级: 4.{i % 10}",
        f"新品月均销量: {i * 3:,}",
        f"新品月均销售额: $ {i * 45:,}",
        f"平均重量: {i % 5}.{i % 10} pounds",
        f"平均体积: {i % 300} in³",
        f"平均毛利率: {20 + i % 50}%",
        "卖家所属地: CN",
        "搜索购买比:", f"{i % 9}.5%", "同类目均值:", f"{i % 7}.2%",
    ]
    body = link + "".join(f"<div>{line}</div>\n" for line in lines)
    return f'<tr class="el-table__expanded-cell"><td colspan="16">{body}</td></tr>'


def build_page(markets: int = MARKETS) -> str:
    rows = "".join(_main_row(i) + _detail_row(i) for i in range(markets))
    return (
        "<!DOCTYPE html><html><head><meta charset='utf-8'><title>市场分析</title>"
        "<style>.cell{padding:0}</style><script>window.__STATE__={a:'<td>'};</script></head><body>"
        '<table class="el-table__header"><tr><th>排名</th><th>市场</th></tr></table>'
        f'<table id="table-condition-search" class="el-table__body"><tbody>{rows}</tbody></table>'
        "</body></html>"
    )


def _best(action, rounds: int = ROUNDS) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    page = build_page()

    def bare_tokenize() -> None:
        HTMLParser().feed(page)

    records = parse_niche_survey_html(page)
    assert len(records) == MARKETS and "categorySearchPurchaseRatio" in records[-1]
    bare = _best(bare_tokenize)
    reader = _best(lambda: parse_niche_survey_html(page))
    print(f"niche_survey: page of {MARKETS} markets, {len(page) / 1e6:.2f} M characters")
    print(f"  html.parser, empty handlers: {bare * 1000:8.1f} ms")
    print(f"  parse_niche_survey_html:     {reader * 1000:8.1f} ms")
    print(f"  reader / bare tokenizing:    {reader / bare:8.3f}  (bare is {bare / reader:.1f}x the reader)")


if __name__ == "__main__":
    main()
