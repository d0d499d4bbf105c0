"""Market pages for comparing the native tokenizer with the host's html.parser.

Random result pages (well formed, mangled, or soup of markup pieces) and the
rows and records that the host's tokenizer gives for them through the
module's _NicheSurveyTableParser.
"""

from vendra.seller_sprite.api import niche_survey as ns

TABLE = '<table id="table-condition-search">'


def ordered(value):
    """Records with their key order, for comparisons that must see it."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


def host_rows(html):
    parser = ns._NicheSurveyTableParser()
    parser.feed(html)
    return parser.rows


def host_records(rows):
    """The market records that the row rule makes of the host's rows."""
    records, pending = [], None
    for row in rows:
        if len(row) >= 15:
            pending = ns._parse_main_row(row)
            records.append(pending)
        elif pending is not None:
            ns._merge_detail_row(pending, row[0])
            pending = None
    return records


def in_cell(snippet):
    return f"{TABLE}<tr><td>{snippet}</td><td>after</td></tr><tr><td>next</td></tr></table>"


TABLE_ID = "table-condition-search"
WEIRD = ["ſ", "İ", "K", "\u00a0", "\u3000", "\u2028", "\x0b", "\x1c", "\r\n", "\x00", "\U0001F600", "中", "›",
         " ", "\t", "\n", "&", "<", ">", "/", "=", "'", '"', ";", "#", "-", "!", "?", "]"]
ENTITIES = ["&amp;", "&lt;", "&amp;lt;", "&#12345;", "&#x41", "&notit;", "&ampx", "&nbsp;", "&rsaquo;", "&#0;",
            "&#128;", "&#xD800;", "&#99999999999;", "&#;", "&", "&am", "&AMP;", "&NotEqualTilde;"]
OTHER = ["<!-- c <td> -->", "<!---->", "<!-- x --\n>", "<!--->", "<!DOCTYPE html>", "<?php x ?>", "<![CDATA[ <td> ]]>",
         "<![if !IE]>", "<![endif]>", "<!x>", "< td>", "<1", "<>", "<script>var a='<td>x</td>';</script>",
         "<SCRIPT>x</scrİpt>y</script >", "<style>td{}</ſtyle></STYLE>", "<span class=x>s</span>", "<th>h</th>",
         "<td\x00x>", "<a\x0bb>", "<tD/>", "<td/x>", "<a href=x/>", "<br/>", "</br>", "</x y='>'>",
         "<title>&amp;lt; <td></title>", "<textarea>x</td></TEXTAREA >", "<xmp><td>x</xmp>", "<noscript>n</noscript>",
         "<svg><![CDATA[ <td> ]]></svg>", "<!-->"]
TEXTS = ["12.5%", "1,234", "商品:", "品牌:\n20", "FBA: 45.5%", "N/A", "第3名", "(厨房收纳)", "市场路径(中文):",
         "A+数量占比: 12%", "搜索购买比:", "同类目均值:", " word "]


def attribute(rng):
    name = rng.choice(["href", "HREF", "data-tips", "id", "ID", "class", "disabled", "İd", "a\u00a0b", "n\x00"])
    value = rng.choice(["", "v", TABLE_ID, "/v3/market-research?marketId=1&nodeIdPath=1%3A2", "a&amp;b",
                        "查询该市场: A › B", "x>y", "a b", "'", "&ampx;&amp=1&notit;&#65=&lt&AMP;&copy2"])
    forms = ["{n}", '{n}="{v}"', "{n}='{v}'", "{n}={b}", '{n} = "{v}"', '{n}=="{v}"', '{n}="{v}', "={n}",
             '"{n}"', "{n}={w}{v}", '{n}\u00a0=\u3000"{v}"', '{n}="{v}"{w}', "{n}='{v}'/"]
    bare = value.replace(" ", "").replace(">", "")
    return rng.choice(forms).format(n=name, v=value, b=bare, w=rng.choice(WEIRD))


def start_tag(rng, name):
    if rng.random() < 0.3:
        name = name.upper()
    separators = [" ", "\n", "\t", "/", " / ", "\x0b", "\u00a0"]
    attrs = "".join(rng.choice(separators) + attribute(rng) for _ in range(rng.randrange(4)))
    return f"<{name}{attrs}{rng.choice(['>', '>', '/>', ' />', ' >', '/ >'])}"


def end_tag(rng, name):
    if rng.random() < 0.7:
        return f"</{name if rng.random() < 0.7 else name.upper()}>"
    return rng.choice([f"</{name} >", f"</ {name}>", f"</{name} x>", f"</{name}/>", "</>", f"</{name}\x0b>"])


def text(rng):
    pools = [TEXTS, ENTITIES, WEIRD]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randrange(1, 5)))


def page(rng):
    parts = []
    if rng.random() < 0.5:
        parts.append(start_tag(rng, "table") + "<tr><td>decoy</td></tr></table>")
    for _ in range(rng.randrange(1, 3)):
        ident = rng.choice([f'"{TABLE_ID}"', TABLE_ID, f"'{TABLE_ID}'", f'"{TABLE_ID} "', '"table-condition&#45;search"'])
        parts.append(f"<table id={ident}>")
        for _ in range(rng.randrange(8)):
            parts.append(start_tag(rng, "tr"))
            for _ in range(rng.choice([1, 2, 3, 14, 15, 16])):
                parts.append(start_tag(rng, rng.choice(["td", "td", "td", "th"])))
                for _ in range(rng.randrange(4)):
                    pick = rng.random()
                    if pick < 0.4:
                        parts.append(text(rng))
                    elif pick < 0.55:
                        parts.append(start_tag(rng, "br"))
                    elif pick < 0.7:
                        parts.append(start_tag(rng, "a") + text(rng) + end_tag(rng, "a"))
                    elif pick < 0.75:
                        parts.append("<table><tr><td>in</td></tr></table>")
                    else:
                        parts.append(rng.choice(OTHER))
                if rng.random() < 0.9:
                    parts.append(end_tag(rng, "td"))
            if rng.random() < 0.9:
                parts.append(end_tag(rng, "tr"))
        parts.append(end_tag(rng, "table"))
    return "".join(parts)


def mangled(rng, html):
    chars = list(html)
    for _ in range(rng.randrange(6)):
        if not chars:
            break
        at = rng.randrange(len(chars))
        action = rng.randrange(3)
        if action == 0:
            del chars[at]
        elif action == 1:
            chars.insert(at, rng.choice(WEIRD))
        else:
            chars[at] = rng.choice(WEIRD)
    html = "".join(chars)
    return html[: rng.randrange(len(html) + 1)] if rng.random() < 0.3 else html


SOUP = list("<>/!-?[]=\"' \n\tatdrbh&#;x1") + ["ſ", "İ", "\x0b", "\u00a0", "\x00", "td", "tr", "table", "br",
                                                "script", "style", "</td>", "<td>", "</tr><tr>", "&amp;", "<!--",
                                                "-->", "CDATA", "if", "id=table-condition-search"]


def soup(rng):
    body = "".join(rng.choice(SOUP) for _ in range(rng.randrange(1, 80)))
    html = f"{TABLE}<tr><td>{body}</td></tr><tr><td>tail</td></tr></table>"
    return html[: rng.randrange(len(html))] if rng.random() < 0.3 else html


# Constructs that html.parser's releases read apart: end tags with attributes,
# blanks or a NUL, raw-text ends, comment ends and "<![" sections.
TAG_PIECES = ["</td x='>'>", "</ td>", "</td\t\n>", "</td\x00>", "<td\x00x>", "</td/>", "</td a=b c>",
              "</td a='b>", "<td\t\n>", "<td \x0b>", "</script\x0b>", "</script/>", "</SCRIPT >",
              "</script x='>'>", "<script>", "<style>", "</style", "<!--", "-->", "--!>", "-- >", "<!-->",
              "<!--->", "<![CDATA[", "]]>", "]] >", "<![cdata[", "<![if x]>", "<![foo[", "<a b= 'c>",
              "<a b='c' d>", "= ", "\x0c", "\r", "<title>", "</title>", "<xmp>", "</xmp>", "<textarea>",
              "</textarea x>", "<iframe>", "</iframe/>", "<noembed>", "</noembed\t>", "<noframes>", "</noframes>",
              "<noscript>", "</noscript>", "<plaintext>", "<svg>", "</svg>", "<math>", "<![CDATA[a>b]]>",
              "<a href='&ampx;&notit;&amp='>", "&#65=", "<title/>"]


def tag_soup(rng):
    pieces = SOUP + TAG_PIECES
    body = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 60)))
    html = f"{TABLE}<tr><td>{body}</td></tr><tr><td>tail</td></tr></table>"
    return html[: rng.randrange(len(html))] if rng.random() < 0.2 else html


GENERATORS = {"pages": lambda rng: mangled(rng, page(rng)), "soup": soup, "tags": tag_soup}
