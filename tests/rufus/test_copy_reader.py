"""Copy-as-cURL texts as browsers copy them, read into Rufus request material."""

import json
import pathlib
import random
import shlex
import string

import pytest

from deep_values import DEPTHS, bottom, decodes, nested
from isolated import last_line
from rufus.browser_copy import FORMS, Request, clipboard, copy_as_curl, intended, template_of
from vendra.amazon_rufus.domain.exceptions import InvalidRufusCurlError
from vendra.amazon_rufus.domain.models import ParsedCurlRufusRequest

URL = "https://www.amazon.com/rufus/cl/streaming?requestId=abc&x=%2F"
COOKIE = "session-id=131-1234567-7654321; ubid-main=130-0000000-0000000; at-main=Atza|IwEB"
BODY = {"question": "这款手机壳适合 iPhone 15 吗？", "asin": "B0C1234567", "turn": 1}

BASH_WITH_B = r"""curl 'https://www.amazon.com/rufus/cl/streaming?requestId=abc&x=%2F' \
  -H 'accept: text/event-stream' \
  -H 'accept-language: zh-CN,zh;q=0.9' \
  -H 'content-type: application/json' \
  -b 'session-id=131-1234567-7654321; ubid-main=130-0000000-0000000; at-main=Atza|IwEB' \
  -H 'origin: https://www.amazon.com' \
  --data-raw '{"question":"这款手机壳适合 iPhone 15 吗？","asin":"B0C1234567","turn":1}' \
  --compressed"""

BASH_WITH_COOKIE_HEADER = r"""curl 'https://www.amazon.com/rufus/cl/streaming?requestId=abc&x=%2F' \
  -H 'accept: text/event-stream' \
  -H 'Cookie: session-id=131-1234567-7654321; ubid-main=130-0000000-0000000; at-main=Atza|IwEB' \
  -H 'content-type: application/json' \
  -H 'x-amz-rufus-csrf: hZ1/abc==' \
  --data-raw '{"question":"这款手机壳适合 iPhone 15 吗？","asin":"B0C1234567","turn":1}'"""

# Chromium quotes a body holding an apostrophe, "!" or a line break as $'…'.
BASH_ANSI_C_BODY = r"""curl 'https://www.amazon.co.jp/rufus/cl/streaming' \
  -H 'accept: */*' \
  -H 'content-type: application/json' \
  -b 'session-id=358-1; i18n-prefs=JPY' \
  --data-raw $'{"question":"what\'s new\u0021","note":"a\\\\b","n":[1,\n2]}'"""

POWERSHELL = (
    "curl.exe 'https://www.amazon.de/rufus/cl/streaming?x=1' `\r\n"
    "  -H 'accept: text/event-stream' `\r\n"
    "  -H 'content-type: application/json' `\r\n"
    "  -b 'session-id=262-1; lc-acbde=de_DE' `\r\n"
    '  --data-raw \'{"question":"Größe?"}\'\r\n'
)

CMD_CARET_CONTINUATIONS = (
    'curl "https://www.amazon.co.uk/rufus/cl/streaming" ^\r\n'
    '  -H "accept: */*" ^\r\n'
    '  -H "content-type: application/json" ^\r\n'
    '  -b "session-id=261-1; i18n-prefs=GBP" ^\r\n'
    '  --data-raw "{\\"question\\":\\"size?\\"}"'
)

# Chromium's "Copy as cURL (cmd)": every special character caret-escaped.
CMD_CARET_ESCAPED = (
    'curl ^"https://www.amazon.com/rufus/cl/streaming?requestId=abc^&x=^%^2F^" ^\r\n'
    '  -H ^"accept: text/event-stream^" ^\r\n'
    '  -H ^"content-type: application/json^" ^\r\n'
    '  -b ^"session-id=131-1234567-7654321; ubid-main=130-0000000-0000000; at-main=Atza^|IwEB^" ^\r\n'
    '  --data-raw ^"^{^\\^"question^\\^":^\\^"^这^款^手^机^壳^适^合 iPhone 15 ^吗^？^\\^",'
    '^\\^"asin^\\^":^\\^"B0C1234567^\\^",^\\^"turn^\\^":1^}^" ^\r\n'
    "  --compressed"
)


@pytest.mark.parametrize(
    "text, url, headers, cookies, payload",
    [
        pytest.param(
            BASH_WITH_B,
            URL,
            [
                ("accept", "text/event-stream"),
                ("accept-language", "zh-CN,zh;q=0.9"),
                ("content-type", "application/json"),
                ("origin", "https://www.amazon.com"),
            ],
            COOKIE,
            BODY,
            id="bash -b",
        ),
        pytest.param(
            BASH_WITH_COOKIE_HEADER,
            URL,
            [
                ("accept", "text/event-stream"),
                ("content-type", "application/json"),
                ("x-amz-rufus-csrf", "hZ1/abc=="),
            ],
            COOKIE,
            BODY,
            id="bash cookie header",
        ),
        pytest.param(
            BASH_ANSI_C_BODY,
            "https://www.amazon.co.jp/rufus/cl/streaming",
            [("accept", "*/*"), ("content-type", "application/json")],
            "session-id=358-1; i18n-prefs=JPY",
            {"question": "what's new!", "note": "a\\b", "n": [1, 2]},
            id="bash $'' body",
        ),
        pytest.param(
            POWERSHELL,
            "https://www.amazon.de/rufus/cl/streaming?x=1",
            [("accept", "text/event-stream"), ("content-type", "application/json")],
            "session-id=262-1; lc-acbde=de_DE",
            {"question": "Größe?"},
            id="powershell",
        ),
        pytest.param(
            CMD_CARET_CONTINUATIONS,
            "https://www.amazon.co.uk/rufus/cl/streaming",
            [("accept", "*/*"), ("content-type", "application/json")],
            "session-id=261-1; i18n-prefs=GBP",
            {"question": "size?"},
            id="cmd continuations",
        ),
        pytest.param(
            CMD_CARET_ESCAPED,
            URL,
            [("accept", "text/event-stream"), ("content-type", "application/json")],
            COOKIE,
            BODY,
            id="cmd caret-escaped",
        ),
    ],
)
def test_browser_texts(reader, text, url, headers, cookies, payload):
    parsed = reader.parse(text)
    assert isinstance(parsed, ParsedCurlRufusRequest)
    assert parsed.url == url
    assert list(parsed.headers.items()) == headers
    assert parsed.cookies == cookies
    assert parsed.payload_template == payload
    assert list(parsed.payload_template) == list(payload)


AWKWARD_BODIES = [
    {"q": "it's \"quoted\" and 100% & <b>bold</b>!"},
    {"q": "line one\nline two\ttab", "path": "C:\\temp\\x", "ctl": "\x01\x7f"},
    {"q": "手机壳 ✓ 😀", "caret": "^^", "pct": "%PATH% %1"},
    {"nested": {"list": [1, 2.5, None, True], "empty": {}}},
]


@pytest.mark.parametrize("shell", ["bash", "cmd"])
@pytest.mark.parametrize("newline", ["\n", "\r\n"])
@pytest.mark.parametrize("body", AWKWARD_BODIES, ids=range(len(AWKWARD_BODIES)))
@pytest.mark.parametrize("pretty", [False, True], ids=["compact", "indented"])
def test_browser_escaping_round_trips(reader, shell, newline, body, pretty):
    raw_body = json.dumps(body, ensure_ascii=False, indent=2 if pretty else None)
    text = copy_as_curl(
        "https://www.amazon.com/rufus/cl/streaming?a=1&b=%41&c=x^y",
        [("accept", "*/*"), ("x-note", "say \"hi\" & 'bye'!"), ("cookie", "a=1; b=\"2\"")],
        raw_body,
        shell=shell,
        newline=newline,
    )
    parsed = reader.parse(text)
    assert parsed.url == "https://www.amazon.com/rufus/cl/streaming?a=1&b=%41&c=x^y"
    assert parsed.headers == {"accept": "*/*", "x-note": "say \"hi\" & 'bye'!"}
    assert parsed.cookies == 'a=1; b="2"'
    assert parsed.payload_template == body


def test_same_command_over_any_continuation(reader):
    words = [
        "curl",
        "'https://www.amazon.com/rufus/cl/streaming'",
        "-H 'accept: */*'",
        "-H 'content-type: application/json'",
        "-b 'sid=1'",
        """--data-raw '{"a":1}'""",
    ]
    results = set()
    for mark in ("\\", "`", "^"):
        for newline in ("\n", "\r\n"):
            parsed = reader.parse((f" {mark}{newline}    ").join(words))
            results.add((parsed.url, tuple(parsed.headers.items()), parsed.cookies,
                         json.dumps(parsed.payload_template)))
    assert results == {(
        "https://www.amazon.com/rufus/cl/streaming",
        (("accept", "*/*"), ("content-type", "application/json")),
        "sid=1",
        '{"a": 1}',
    )}


BASE = "curl https://www.amazon.com/rufus/cl/streaming -b 'sid=1' "


@pytest.mark.parametrize(
    "extra, headers",
    [
        ("-H 'COOKIE: x=2' -H 'Accept: a'", {"Accept": "a"}),
        ("-H 'Content-Length: 9' -H 'authorization: t' -H 'Proxy-Authorization: p'", {}),
        ("-H 'x-empty:' -H 'x-pad:  v  '", {"x-empty": "", "x-pad": "v  "}),
        ("-H 'a: 1' -H 'b: 2' -H 'a: 3' -H 'A: 4'", {"a": "3", "b": "2", "A": "4"}),
        ("--header 'x: a:b'", {"x": "a:b"}),
        ("--header=x:1 --url=https://x.example -H' y: 2'", {}),
        # curl's "name;" sends the header with an empty value.
        ("-H 'x-amz-empty;' -H ' X-Pad ;' -H 'x-semi: a;'", {"x-amz-empty": "", "X-Pad": "", "x-semi": "a;"}),
        ("-H 'cookie;' -H 'Content-Length;'", {}),
    ],
)
def test_header_rules(reader, extra, headers):
    parsed = reader.parse(BASE + extra)
    assert parsed.headers == headers
    assert list(parsed.headers) == list(headers)


@pytest.mark.parametrize(
    "options, cookies",
    [
        ("-b 'from=flag' -H 'cookie: from=header'", "from=flag"),
        ("-H 'cookie: from=header' --cookie '  from=flag  '", "from=flag"),
        ("-b '' -H 'cookie: from=header'", "from=header"),
        ("-b 'first' -b '   ' -H 'Cookie:  from=header '", "from=header"),
        ("-H 'cookie: one' -H 'cookie: two'", "two"),
    ],
)
def test_cookie_precedence(reader, options, cookies):
    text = f"curl https://www.amazon.com/rufus/cl/streaming {options}"
    assert reader.parse(text).cookies == cookies


STREAM = "https://www.amazon.com/rufus/cl/streaming"


@pytest.mark.parametrize(
    "words, url",
    [
        (f"{STREAM}?first https://www.amazon.com/other", f"{STREAM}?first"),
        (f"{STREAM}?bare --url {STREAM}?flag", f"{STREAM}?flag"),
        (f"--url {STREAM}?flag {STREAM}?bare", f"{STREAM}?flag"),
        (f"-X POST --referer {STREAM}?referer", f"{STREAM}?referer"),
        (f"--url={STREAM}?attached {STREAM}?bare", f"{STREAM}?bare"),
        (f"--url '  {STREAM}?padded  '", f"{STREAM}?padded"),
        (f"HTTPS://WWW.AMAZON.COM/rufus/cl/streaming#frag", "HTTPS://WWW.AMAZON.COM/rufus/cl/streaming#frag"),
        # curl's glob escapes are not part of the address it requests; any
        # other backslash is, and -g/--globoff leaves them all in.
        (rf"'{STREAM}?ids\[\]=1&f=\{{a,b\}}'", f"{STREAM}?ids[]=1&f={{a,b}}"),
        (rf"--url '{STREAM}?a=\\[1&b=\q&c=\'", STREAM + "?a=\\[1&b=\\q&c=\\"),
        (rf"'{STREAM}?a=\[1\]' --globoff", rf"{STREAM}?a=\[1\]"),
        (rf"-g --url '{STREAM}?a=\{{1\}}'", rf"{STREAM}?a=\{{1\}}"),
    ],
)
def test_url_choice(reader, words, url):
    assert reader.parse(f"curl {words} -b sid=1").url == url


@pytest.mark.parametrize(
    "data, payload",
    [
        ("""--data-raw '{"a":1}'""", {"a": 1}),
        ("""--data-raw='{"q":"x=y","b":"=="}'""", {"q": "x=y", "b": "=="}),
        ("""-d '{"a":1}' --data-binary '{"b":2}'""", {"b": 2}),
        ("""-d '{"a":1}' --data 'not json'""", {}),
        ("""-d '{"a":1}' --data-urlencode=""", {}),
        ("""-d'{"a":1}'""", {}),
        ("--data-ascii '[1,2]'", {}),
        ("""-d '"text"'""", {}),
        ("""-d '"\\ud83d"' """, {}),
        ("-d @payload.json", {}),
        ("-d '{\"a\": NaN}'", {}),
        ("--data-something '{\"c\":3}'", {"c": 3}),
        ("-d ' {\"a\": {\"b\": [1]}} '", {"a": {"b": [1]}}),
        ("-d '" + "[" * 100000 + "'", {}),
        ("-d '{}'", {}),
    ],
)
def test_payload_template(reader, data, payload):
    parsed = reader.parse(f"curl {STREAM} -b sid=1 {data}")
    assert parsed.payload_template == payload


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_deep_body_is_read_as_the_running_json_decodes_it(reader, depth):
    # The escapes of a character beyond the BMP send the reading through
    # every text of the value.
    body = '{"q": ' + nested(depth, r'"\ud83d\ude00"') + "}"
    template = reader.parse(f"curl {STREAM} -b sid=1 --data-raw '{body}'").payload_template
    if decodes(body):
        assert list(template) == ["q"] and bottom(template["q"], depth) == "\U0001F600"
    else:
        assert template == {}


def test_data_file_is_never_read(reader, tmp_path, monkeypatch):
    (tmp_path / "payload.json").write_text('{"secret": 1}', encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    assert reader.parse(f"curl {STREAM} -b sid=1 -d @payload.json").payload_template == {}


def test_empty_templates_are_new_records(reader):
    first = reader.parse(f"curl {STREAM} -b sid=1")
    second = reader.parse(f"curl {STREAM} -b sid=1 -d '{{}}'")
    assert first.payload_template == {} and second.payload_template == {}
    assert first.payload_template is not second.payload_template


@pytest.mark.parametrize(
    "text, message",
    [
        ("  \r\n\t ", "curl 不能为空"),
        ("'' ''", "curl 未解析到有效 URL"),
        ("curl 'https://www.amazon.com/x", "curl quoting 格式无效"),
        (f"curl {STREAM} --url", "curl 缺少 --url 参数值"),
        (f"curl {STREAM} -b sid=1 -H", "curl 缺少 header 参数值"),
        (f"curl {STREAM} -H 'no colon here'", "header 格式无效"),
        (f"curl {STREAM} -b sid=1 -H ' ;'", "header 格式无效"),
        (f"curl {STREAM} -b sid=1 -H 'x; '", "header 格式无效"),
        (f"curl {STREAM} -b sid=1 -H ';x'", "header 格式无效"),
        (f"curl {STREAM} -H '  : value'", "header key 不能为空"),
        (f"curl {STREAM} --cookie", "curl 缺少 cookie 参数值"),
        (f"curl {STREAM} -b sid=1 --data-raw", "curl 缺少 data 参数值"),
        ("curl -b sid=1 -H 'a: b'", "curl 未解析到有效 URL"),
        # An apostrophe inside a word fails the shell rules; the lenient words
        # keep the quotes around the URL.
        (f"curl '{STREAM}' -b sid=1 -H 'x: it's'", "curl 未解析到有效 URL"),
        ("curl ftp://www.amazon.com/rufus/cl/streaming -b sid=1", "curl 未解析到有效 URL"),
        ("curl 'https:///rufus/cl/streaming' -b sid=1", "curl 未解析到有效 URL"),
        ("curl https://www.example.com/rufus/cl/streaming -b sid=1", "curl URL 必须是 Amazon 域名"),
        ("curl https://www.amazon.com/rufus/cl/stream?p=/rufus/cl/streaming -b sid=1",
         "curl URL 必须是 Rufus streaming 请求"),
        ("curl https://www.amazon.com/Rufus/CL/Streaming -b sid=1", "curl URL 必须是 Rufus streaming 请求"),
        (f"curl {STREAM}", "curl 未解析到 Cookie"),
        (f"curl {STREAM} -b '  ' -H 'cookie:   '", "curl 未解析到 Cookie"),
    ],
)
def test_rejections(reader, text, message):
    with pytest.raises(InvalidRufusCurlError) as caught:
        reader.parse(text)
    assert str(caught.value) == message


def test_split_failure_keeps_its_cause(reader):
    with pytest.raises(InvalidRufusCurlError) as caught:
        reader.parse("curl \"https://www.amazon.com/rufus/cl/streaming -b 'x'")
    assert isinstance(caught.value.__cause__, ValueError)


def test_parse_failures_come_in_word_order(reader):
    # A walk error wins over a bad URL, which wins over a missing cookie.
    with pytest.raises(InvalidRufusCurlError, match="header 格式无效"):
        reader.parse("curl https://evil.example/ -H nocolon")
    with pytest.raises(InvalidRufusCurlError, match="Amazon 域名"):
        reader.parse("curl https://evil.example/rufus/cl/streaming")


def test_steps_are_overridable_methods(reader):
    reader._split_tokens = lambda text: []
    with pytest.raises(InvalidRufusCurlError, match="^curl 解析失败$"):
        reader.parse("curl x")


@pytest.mark.parametrize(
    "host",
    [
        "www.amazon.com", "amazon.com", "www.amazon.co.uk", "www.amazon.de", "www.amazon.co.jp",
        "www.amazon.com.mx", "www.amazon.com.br", "www.amazon.com.au", "www.amazon.in",
        "www.amazon.ae", "smile.amazon.com", "WWW.AMAZON.FR", "www.amazon.com.",
    ],
)
def test_amazon_storefront_hosts_pass(reader, host):
    url = f"https://user@{host}:443/rufus/cl/streaming?q=1"
    assert reader.parse(f"curl '{url}' -b sid=1").url == url


@pytest.mark.parametrize(
    "host",
    ["amazon.evil.example", "www.amazon.com.evil.example", "notamazon.com", "amazon.",
     "www.amazonx.com", "evil-amazon.com", "amazon.co.evil"],
)
def test_hosts_merely_naming_amazon_fail(reader, host):
    with pytest.raises(InvalidRufusCurlError, match="^curl URL 必须是 Amazon 域名$"):
        reader.parse(f"curl https://{host}/rufus/cl/streaming -b sid=1")


def test_url_splitter_errors_reach_the_caller(reader):
    with pytest.raises(ValueError) as caught:
        reader.parse("curl 'https://[www.amazon.com/rufus/cl/streaming' -b sid=1")
    assert not isinstance(caught.value, InvalidRufusCurlError)


def test_non_text_is_a_type_error(reader):
    for value in (None, b"curl", 3):
        with pytest.raises(TypeError):
            reader.parse(value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.parse(BASH_WITH_B, BASH_WITH_B),
         "RufusCopyReader.parse() takes 2 positional arguments but 3 were given"),
        (lambda r: r.parse(BASH_WITH_B, raw=BASH_WITH_B),
         "RufusCopyReader.parse() got an unexpected keyword argument 'raw'"),
        (lambda r: r.parse(),
         "RufusCopyReader.parse() missing 1 required positional argument: 'raw_curl'"),
        (lambda r: r._consume_data_value(["--data-raw", "{}"]),
         "RufusCopyReader._consume_data_value() missing 1 required positional argument: 'index'"),
    ],
)
def test_wrong_calls_are_refused_as_python_would_without_the_text(reader, call, message):
    with pytest.raises(TypeError) as caught:
        call(reader)
    assert str(caught.value) == message


# ------------------------------------------------------------- word splitting

def test_ansi_c_quoting(reader):
    split = reader._split_tokens
    assert split(r"x$'a\'b\"c\\d\n\t\x41\101\u00e9\U0001F600\cA\e\?\q'y") == [
        "xa'b\"c\\d\n\tAAé😀\x01\x1b?\\qy"
    ]
    # A browser escapes a Latin-1 character as one byte; UTF-8 bytes form a character.
    assert split(r"$'\xe9' $'\xc3\xa9' $'\u' $'\U110000'") == ["é", "é", "\\u", "\\U110000"]
    assert split("\"$'x'\" '$x' $x") == ["$'x'", "$x", "$x"]


def test_lenient_split_when_quotes_do_not_close(reader):
    # The apostrophe opens a quote that never closes: the plain words are used.
    assert reader._split_tokens("curl it's 'a b'c \"d\"\"e\" x\\") == [
        "curl", "it's", "'a b'", "c", '"d"', '"e"', "x\\"]
    with pytest.raises(InvalidRufusCurlError, match="curl quoting 格式无效"):
        reader._split_tokens("curl 'never closed")


def test_fallback_reads_an_unquoted_url_and_a_dollar_body(reader):
    # An unclosed ANSI-C body fails the shell rules; the lenient words keep
    # "$'…'", which the payload reader strips and decodes.
    assert reader._parse_payload(r"""$'{"a":"it\'s\u0021"}'""") == {"a": "it's!"}
    assert reader._parse_payload(r"""$'{"a":"\N{BLACK STAR}"}'""") == {"a": "★"}
    assert reader._parse_payload(r"""{"a":"\N{NO SUCH NAME}"}""") == {}
    assert reader._parse_payload("{\"a\": 1}\\") == {}
    text = r"""curl https://www.amazon.com/rufus/cl/streaming -b sid=1 -d $'{"a":"it\'s"}' x'"""
    assert reader.parse(text).payload_template == {"a": "it's"}



# A name as the interpreter's own unicode-escape codec reads it: in any
# letter case, an alias, an algorithmic name; a named sequence or an unknown
# name is refused.
NAMED_ESCAPE = r"""
import codecs, json, unicodedata
from vendra.amazon_rufus.services.copy_reader import RufusCopyReader

NAMES = ["BULLET", "bullet", "LATIN CAPITAL LETTER GHA", "CJK UNIFIED IDEOGRAPH-4E00",
         "HANGUL SYLLABLE GAG", "LATIN CAPITAL LETTER A WITH MACRON AND GRAVE", "NO SUCH NAME"]

def interpreter(body):
    try:
        return json.loads(codecs.decode(body.encode("utf-8"), "unicode_escape"))
    except (UnicodeError, ValueError):
        return {}

def lookup_raising(name):
    raise RuntimeError("the host's lookup")

unicodedata.lookup = ANSWER
reader = RufusCopyReader()
differ = []
for name in NAMES:
    body = '{"q": "\\N{' + name + '}"}'
    text = "curl https://www.amazon.com/rufus/cl/streaming -b sid=1 --data-raw '" + body + "'"
    got = reader.parse(text).payload_template
    if got != interpreter(body):
        differ.append((name, got, interpreter(body)))
print(differ or "same")
"""


@pytest.mark.parametrize(
    "answer",
    ["unicodedata.lookup", "lambda name: [1]", "lambda name: 5", "lookup_raising",
     "lambda name: 'x'"],
    ids=["untouched", "list", "int", "raising", "wrong character"],
)
def test_named_escapes_decode_as_the_interpreter_does_whatever_the_host_patches(answer):
    assert last_line(NAMED_ESCAPE.replace("ANSWER", answer)) == "same"

def _random_shell_text(rng):
    alphabet = ["a", "b", " ", "\t", "'", '"', "\\", "#", "$", "x y", "é", "\r"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 14)))


def _shlex_words(text):
    try:
        return shlex.split(text)
    except ValueError:
        pass
    lexer = shlex.shlex(text, posix=False)
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        return list(lexer)
    except ValueError:
        return None


def test_word_splitting_matches_shlex(reader):
    rng = random.Random(7)
    checked = 0
    for _ in range(4000):
        text = _random_shell_text(rng)
        if "$'" in text:
            continue  # ANSI-C quoting, which shlex does not know
        expected = _shlex_words(text)
        if expected is None:
            with pytest.raises(InvalidRufusCurlError):
                reader._split_tokens(text)
        else:
            assert reader._split_tokens(text) == expected, text
        checked += 1
    assert checked > 3000


def test_random_texts_never_crash(reader):
    rng = random.Random(11)
    pieces = [
        "curl", " ", "\n", "\r\n", "\\\n", "`\r\n", "^\n", "^", '^"', "'", '"', "\\", "$'",
        "-H", "--header", "-b", "--cookie", "--url", "-d", "--data-raw=", "--data", "@f",
        STREAM, "https://[", "http://amazon.", ":", "cookie:", "{", "}", '"a":', "[", "]",
        "\\x", "\\u12", "\\U0011FFFF", "\\N{", "\\c", "é", "\ud800", "\x00", "手机", "%^4",
        "\\ud83d", "\\ude00", "\ude00", "\\U0000dbff", "x;", "\\[", "\\{", "--globoff",
    ]
    outcomes = set()
    for _ in range(40000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 40)))
        try:
            result = reader.parse(text)
        except InvalidRufusCurlError:
            outcomes.add("rejected")
        except ValueError:
            outcomes.add("url splitter")
        else:
            assert isinstance(result, ParsedCurlRufusRequest)
            # Every text has a UTF-8 form: no lone UTF-16 half gets through.
            json.dumps([result.url, result.headers, result.cookies, result.payload_template],
                       ensure_ascii=False).encode("utf-8")
            outcomes.add("parsed")
    assert "rejected" in outcomes


# ------------------------------------------------------------- browsers' forms
# Texts written by the ported escaping of Chromium's and Firefox's developer
# tools (rufus/browser_copy.py), handed over as a clipboard does.

NOTE = "say \"hi\" & 'bye'! 100% %PATH% ^caret^ a|b C:\\temp\\new 手机壳 😀 end"
TABLE_URL = STREAM + "?requestId=7f3a&q=%E6%89%8B&ids[]=1&sel={a}&pipe=a|b^c!&back=\\[x"
TABLE_COOKIE = 'session-id=131-1234567-7654321; at-main="Atza|IwEB!x%2F^"; lc-main=zh_CN'
TABLE_BODY = {
    "question": "这款手机壳适合 iPhone 15 吗？😀",
    "quote": "say \"hi\" & 'bye'!",
    "path": "C:\\temp\\new",
    "pct": "100% %PATH% ^^ a|b",
}
TABLE_REQUEST = Request(
    TABLE_URL,
    [
        ("accept", "text/event-stream"),
        ("content-type", "application/json"),
        ("x-amz-note", NOTE),
        ("cookie", TABLE_COOKIE),
        ("x-amz-empty", ""),
    ],
    json.dumps(TABLE_BODY, ensure_ascii=False, indent=2),
)
# Chromium's cmd form today writes every character outside printable ASCII
# as a blank, one per UTF-16 half.
NOTE_CMD = "say \"hi\" & 'bye'! 100% %PATH% ^caret^ a|b C:\\temp\\new" + " " * 8 + "end"
BODY_CMD = dict(TABLE_BODY, question=" " * 8 + "iPhone 15" + " " * 5)


@pytest.mark.parametrize(
    "form, crlf, mark, note, payload",
    [
        ("chromium bash", False, "curl --url $'https", NOTE, TABLE_BODY),
        ("chromium bash 2024", True, "-H 'x-amz-empty;'", NOTE, TABLE_BODY),
        ("chromium cmd", True, 'curl --url ^"https', NOTE_CMD, BODY_CMD),
        ("chromium cmd 2024", True, "^\ud83d^\ude00", NOTE, TABLE_BODY),
        ("firefox posix", False, "\\ud83d\\ude00", NOTE, TABLE_BODY),
        ("firefox windows", True, 'curl.exe ^"https', NOTE, TABLE_BODY),
    ],
)
def test_texts_written_by_each_browser(reader, form, crlf, mark, note, payload):
    text = clipboard(FORMS[form](TABLE_REQUEST), crlf=crlf)
    assert mark in text  # the form's own escaping is in play
    parsed = reader.parse(text)
    assert parsed.url == TABLE_URL
    assert list(parsed.headers.items()) == [
        ("accept", "text/event-stream"),
        ("content-type", "application/json"),
        ("x-amz-note", note),
        ("x-amz-empty", ""),
    ]
    assert parsed.cookies == TABLE_COOKIE
    assert parsed.payload_template == payload


CARET_BODY = '--data-raw ^"^{^\\^"q^\\^":1^}^"'


@pytest.mark.parametrize(
    "text",
    [
        f'curl --url ^"{STREAM}^" ^\n  -b ^"a=b^" ^\n  {CARET_BODY}',
        f'curl ^"{STREAM}^" ^\r\n  -b ^"a=b^" ^\r\n  {CARET_BODY}',
        f'curl -X ^"POST^" --url ^"{STREAM}^" -b ^"a=b^" {CARET_BODY}',
        f'curl.exe --compressed {STREAM} -b ^"a=b^" {CARET_BODY}',
    ],
    ids=["--url", "url first", "option first", "bare url"],
)
def test_caret_form_however_laid_out(reader, text):
    parsed = reader.parse(text)
    assert (parsed.url, parsed.headers, parsed.cookies, parsed.payload_template) == (
        STREAM, {}, "a=b", {"q": 1})


def test_carets_inside_quoted_values_stay(reader):
    parsed = reader.parse(f"""curl -X POST --url '{STREAM}' -H 'x-a: ^"b^"' -b 'a=^"1^"'""")
    assert parsed.headers == {"x-a": '^"b^"'}
    assert parsed.cookies == 'a=^"1^"'


@pytest.mark.parametrize(
    "words, note, payload",
    [
        (r"""-H $'x-amz-note: \ud83d\uded2' --data-raw $'{"q":"\ud83d\ude00"}'""", "🛒", {"q": "😀"}),
        # A half on its own is U+FFFD, as a browser sends it; so is a pair in
        # the wrong order.
        (r"""-H $'x-amz-note: a\ud83d' --data-raw $'{"q":"\ude00\ud83d!"}'""",
         "a\ufffd", {"q": "\ufffd\ufffd!"}),
        (r"""-H $'x-amz-note: \U0000d83d\U0000de00\udc00' -d '{}'""", "😀\ufffd", {}),
        # JSON's own escapes, in keys and nested values.
        (r"""-H 'x-amz-note: -' -d '{"\udc00k":[{"v":"\ud83dx","w":"\ud83d\ude00"}]}'""",
         "-", {"\ufffdk": [{"v": "\ufffdx", "w": "😀"}]}),
        # Halves in the pasted text itself.
        ("-H 'x-amz-note: a\ud83d\ude00\ud83d' -d '{\"\ude00\":\"\ud83d\"}'",
         "a😀\ufffd", {"\ufffd": "\ufffd"}),
    ],
)
def test_utf16_halves(reader, words, note, payload):
    parsed = reader.parse(f"curl {STREAM} -b sid=1 {words}")
    assert parsed.headers["x-amz-note"] == note
    assert parsed.payload_template == payload


def test_utf16_halves_in_lenient_bodies(reader):
    # Read by the unicode-escape decoding, which gives each half alone.
    assert reader._parse_payload(r"""$'{"q":"it\'s\ud83d\ude00\ud83d"}'""") == {
        "q": "it's😀\ufffd"}


# What a browser leaves unencoded in a query, with curl's glob characters
# also behind a backslash.
URL_CHUNKS = list(string.ascii_letters + string.digits + "-._~!$&'()*+,;=:@/?%[]{}|^\\") + [
    "\\[", "\\]", "\\{", "\\}", "\\\\["]
# Printable ASCII, CJK, emoji (two UTF-16 halves), a tab, DEL, and Latin-1
# characters that cannot begin a UTF-8 sequence: Firefox writes those as \xHH
# bytes, and a run of them that happened to spell UTF-8 would be read as the
# character curl sends.
TEXT_CHARS = (
    [c for c in string.printable if c not in string.whitespace] + [" "] * 6
    + list("手机壳这款适合吗") + ["😀", "🛒", "👍🏽"] + list("üöøÿ°©£") + ["\t", "\x7f"]
)


def _text(rng, most):
    edge = string.ascii_letters + string.digits
    middle = "".join(rng.choice(TEXT_CHARS) for _ in range(rng.randint(0, most)))
    return rng.choice(edge) + middle + rng.choice(edge)


def _json_value(rng, depth=0):
    kind = rng.randrange(5 if depth < 2 else 3)
    if kind == 0:
        return _text(rng, 12)
    if kind == 1:
        return rng.choice([rng.randint(-999, 999), 2.5, True, None])
    if kind == 2:
        return _text(rng, 4)
    if kind == 3:
        return [_json_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {_text(rng, 4): _json_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


def _random_request(rng):
    query = "&".join(
        f"{rng.choice(['q', 'ids', 'sel', 'x'])}{i}="
        + "".join(rng.choice(URL_CHUNKS) for _ in range(rng.randint(0, 10)))
        for i in range(rng.randint(0, 4))
    )
    host = rng.choice(["www.amazon.com", "www.amazon.co.jp", "www.amazon.de", "www.amazon.co.uk"])
    headers = [("accept", "text/event-stream"), ("Content-Type", "application/json")]
    headers += [(f"x-amz-{rng.choice(['note', 'ID', 'Rufus'])}-{i}", _text(rng, 16))
                for i in range(rng.randint(0, 4))]
    if rng.random() < 0.3:
        headers.append(("x-amz-empty", ""))
    cookie = "; ".join(f"c{i}={_text(rng, 10)}" for i in range(rng.randint(1, 4)))
    headers.insert(rng.randint(0, len(headers)), (rng.choice(["cookie", "Cookie"]), cookie))
    body = {_text(rng, 6): _json_value(rng) for _ in range(rng.randint(1, 5))}
    indent = rng.choice([None, 2])
    raw = json.dumps(body, ensure_ascii=rng.random() < 0.3, indent=indent)
    if indent and rng.random() < 0.5:
        raw = raw.replace("\n", "\r\n")
    return Request(f"https://{host}/rufus/cl/streaming?{query}", headers, raw,
                   method=rng.choice(["POST", "POST", "PUT"]))


@pytest.mark.parametrize("form", FORMS)
def test_random_requests_read_back_as_written(reader, form):
    rng = random.Random(f"copy-as-curl {form}")
    for _ in range(300):
        request = _random_request(rng)
        text = clipboard(FORMS[form](request), crlf=rng.random() < 0.5)
        url, headers, cookies, body = intended(request, form)
        parsed = reader.parse(text)
        assert parsed.url == url, text
        assert list(parsed.headers.items()) == headers, text
        assert parsed.cookies == cookies, text
        assert parsed.payload_template == template_of(body), text


def test_realistic_rufus_text(reader):
    text = (pathlib.Path(__file__).parent / "data" / "rufus_chromium_bash.txt").read_text("utf-8")
    parsed = reader.parse(text)
    assert parsed.url == "https://www.amazon.com/rufus/cl/streaming?language=en_US&requestId=7f3a9c1e"
    assert len(parsed.headers) == 15 and parsed.headers["priority"] == "u=1, i"
    assert parsed.cookies.startswith("session-id=131-1234567-7654321; ")
    assert parsed.payload_template["question"].endswith("It's a gift for my daughter!")
