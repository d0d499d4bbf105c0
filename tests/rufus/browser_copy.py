"""Copy-as-cURL texts written by the rules of the browsers' developer tools.

The escaping is ported rule for rule from the producers: Chromium DevTools'
generateCurlCommand (front_end/panels/network/NetworkLogView.ts, with its
escapeStringPosix and escapeStringWin) and Firefox DevTools' curl.js
(devtools/client/shared/curl.js).

Their regular expressions mostly run without JavaScript's "u" flag, so they
see a text as UTF-16 code units: a character beyond the Basic Multilingual
Plane is two halves, each escaped (or replaced) on its own. `js_string`
spells a text that way before such a rule runs, and `clipboard` hands the
written text over as a Windows clipboard does: halves that still stand
together are their character again, a half that an escape parted from its
partner stays a lone half.

Forms (keys of FORMS):
- Chromium 2024: the URL first, every header with -H, --compressed last;
  cmd wraps every value in ^"…^" and caret-escapes it.
- Chromium today: the URL behind --url, the cookie with -b, no --compressed;
  cmd also turns every character outside printable ASCII into a blank.
- Firefox: the URL first, --globoff when it holds a bracket, -H for every
  header and only the last CRLF line of the body. POSIX writes a non-ASCII
  character as \\xHH (below 256) or \\uHHHH per UTF-16 half; Windows
  (curl.exe) caret-escapes and turns other white space into a blank.
"""

from __future__ import annotations

import json
import re
import unicodedata
from dataclasses import dataclass, field

# JavaScript's \s (a different set from Python's).
_JS_SPACE = "\t\n\x0b\x0c\r \xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff"
_JS_SPACE_CHARS = "".join(re.findall(f"[{_JS_SPACE}]", "".join(map(chr, range(0x10000)))))


@dataclass
class Request:
    """A request as the browser's network panel holds it."""

    url: str
    headers: list[tuple[str, str]] = field(default_factory=list)  # cookie included
    body: str | None = None
    method: str = ""  # POST with a body, GET without, unless given

    @property
    def effective_method(self) -> str:
        return self.method or ("POST" if self.body else "GET")


def js_string(text: str) -> str:
    """The text as UTF-16 code units: astral characters as two halves."""
    out = []
    for ch in text:
        code = ord(ch)
        if code > 0xFFFF:
            code -= 0x10000
            out.append(chr(0xD800 + (code >> 10)) + chr(0xDC00 + (code & 0x3FF)))
        else:
            out.append(ch)
    return "".join(out)


def clipboard(text: str, *, crlf: bool = False) -> str:
    """What a reader gets from the clipboard, optionally with CRLF line ends."""
    text = text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")
    return text.replace("\n", "\r\n") if crlf else text


def _js_trim(text: str) -> str:
    return text.strip(_JS_SPACE_CHARS)


# ------------------------------------------------------------------ Chromium

def chromium_posix(text: str) -> str:
    text = js_string(text)
    if re.search(r"[\x00-\x1f\x7f-\x9f!]|'", text):
        text = (
            text.replace("\\", "\\\\")
            .replace("'", "\\'")
            .replace("\n", "\\n")
            .replace("\r", "\\r")
        )
        text = re.sub(r"[\x00-\x1f\x7f-\x9f!]", lambda m: "\\u%04x" % ord(m.group()), text)
        return "$'" + text + "'"
    return "'" + text + "'"


def _chromium_win(text: str, *, printable_only: bool) -> str:
    text = js_string(text).replace("\\", "\\\\").replace('"', '\\"')
    text = re.sub(f"[^a-zA-Z0-9{_JS_SPACE}_\\-:=+~'/.',?;()*`]", lambda m: "^" + m.group(), text)
    text = re.sub(r"%(?=[a-zA-Z0-9_])", "%^", text)
    if printable_only:
        text = re.sub(r"[^ -~\r\n]", " ", text)
    text = re.sub(r"\r?\n|\r", "^\n\n", text)
    return '^"' + text + '^"'


def chromium_win_2024(text: str) -> str:
    return _chromium_win(text, printable_only=False)


def chromium_win(text: str) -> str:
    return _chromium_win(text, printable_only=True)


def chromium(request: Request, *, shell: str = "bash", release: str = "current") -> str:
    """generateCurlCommand: shell "bash" or "cmd", release "current" or "2024"."""
    current = release == "current"
    win = shell == "cmd"
    escape = (chromium_win if current else chromium_win_2024) if win else chromium_posix
    ignored = {"accept-encoding", "host", "method", "path", "scheme", "version"}
    if current:
        ignored |= {"authority", "protocol"}
    url = re.sub(r"[\[{}\]]", lambda m: "\\" + m.group(), escape(request.url))
    command = ["--url " + url if current else url]
    data = []
    inferred = "GET"
    if request.body:
        data.append("--data-raw " + escape(request.body))
        ignored.add("content-length")
        inferred = "POST"
    if request.effective_method != inferred:
        command.append("-X " + escape(request.effective_method))
    for raw_name, value in request.headers:
        name = re.sub(r"^:", "", raw_name)
        if name.lower() in ignored:
            continue
        if not _js_trim(value):
            command.append("-H " + escape(name + ";"))
        elif current and name.lower() == "cookie" and "=" in value:
            command.append("-b " + escape(value))
        else:
            command.append("-H " + escape(f"{name}: {value}"))
    command += data
    if not current:
        command.append("--compressed")
    joiner = (" ^\n  " if win else " \\\n  ") if len(command) >= 3 else " "
    return "curl " + joiner.join(command)


# ------------------------------------------------------------------- Firefox

def firefox_posix(text: str) -> str:
    def escape_character(m):
        code = ord(m.group())
        return "\\x%02x" % code if code < 256 else "\\u%04x" % code

    text = js_string(text)
    if re.search(r"[^\x20-\x7e]|!|'", text):
        text = (
            text.replace("\\", "\\\\")
            .replace("'", "\\'")
            .replace("\n", "\\n")
            .replace("\r", "\\r")
            .replace("!", "\\041")
        )
        return "$'" + re.sub(r"[^\x20-\x7e]", escape_character, text) + "'"
    return "'" + text + "'"


def _firefox_win_keeps(ch: str) -> bool:
    # [^-a-zA-Z0-9\s_:=+~\/.',?;()*`\p{C}] with the "u" flag: whole characters.
    return (
        (ch.isascii() and ch.isalnum())
        or ch in "-_:=+~/.',?;()*`"
        or ch in _JS_SPACE_CHARS
        or unicodedata.category(ch).startswith("C")
    )


def firefox_win(text: str) -> str:
    text = text.replace("\\", "\\\\").replace('"', '\\"')
    text = "".join(ch if _firefox_win_keeps(ch) else "^" + ch for ch in text)
    text = re.sub(r"%(?=[a-zA-Z0-9_])", "%^", text)
    text = "".join(" " if ch in _JS_SPACE_CHARS and ch not in "\r\n" else ch for ch in text)
    text = re.sub(r"\r?\n|\r", "^\n\n", text)
    return '^"' + text + '^"'


def firefox(request: Request, *, platform: str = "posix", compressed: bool = True) -> str:
    """Curl.generateCommand: platform "posix" or "windows" (WINNT)."""
    win = platform == "windows"
    escape = firefox_win if win else firefox_posix

    def escape_if_needed(value):
        return value if re.fullmatch(r"[a-zA-Z-]+", value) else escape(value)

    parts = [escape(request.url)]
    if "[" in request.url or "]" in request.url:
        parts.append("--globoff")
    ignored = {"host"}
    post = []
    method = request.effective_method
    if request.body and method in ("PUT", "POST", "PATCH"):
        post.append("--data-raw " + escape_if_needed(request.body.split("\r\n")[-1]))
        ignored.add("content-length")
    if compressed:
        parts.append("--compressed")
    if method == "HEAD":
        parts.append("-I")
    elif method != "GET":
        parts.append("-X " + escape_if_needed(method))
    for name, value in request.headers:
        if name.lower() in ignored:
            continue
        parts.append("-H " + escape_if_needed(f"{name}: {value}"))
    parts += post
    joiner = (" ^\n  " if win else " \\\n  ") if len(parts) >= 3 else " "
    return ("curl.exe " if win else "curl ") + joiner.join(parts)


FORMS = {
    "chromium bash": lambda r: chromium(r, shell="bash"),
    "chromium bash 2024": lambda r: chromium(r, shell="bash", release="2024"),
    "chromium cmd": lambda r: chromium(r, shell="cmd"),
    "chromium cmd 2024": lambda r: chromium(r, shell="cmd", release="2024"),
    "firefox posix": lambda r: firefox(r, platform="posix"),
    "firefox windows": lambda r: firefox(r, platform="windows"),
}


def intended(request: Request, form: str):
    """(url, headers without the cookie, cookie text, body) as the text of
    `form` states them: what the form itself drops is dropped here too."""
    if form == "chromium cmd":
        def lose(value):
            return re.sub(r"[^ -~\r\n]", " ", js_string(value))
    elif form == "firefox windows":
        def lose(value):
            return "".join(" " if c in _JS_SPACE_CHARS and c not in "\r\n" else c for c in value)
    else:
        def lose(value):
            return value
    headers = [(n, lose(v)) for n, v in request.headers if n.lower() != "cookie"]
    cookie = next((lose(v) for n, v in request.headers if n.lower() == "cookie"), "")
    url = request.url
    body = request.body or ""
    if form.startswith("firefox"):
        body = body.split("\r\n")[-1]
        # Firefox turns curl's globbing off only for a bracket; otherwise a
        # backslash before a glob character is curl's escape, not the URL's.
        if "[" not in url and "]" not in url:
            url = re.sub(r"\\([\[\]{}])", r"\1", url)
    return url, headers, cookie, lose(body)


def template_of(body: str) -> dict:
    """The payload template a body gives: its JSON object, else empty."""
    try:
        value = json.loads(body)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def copy_as_curl(url, headers, body=None, *, shell="bash", cookie_flag=None, newline="\n"):
    """Chromium's 2024 text for a request, in the bash or cmd form, with an
    optional -b value and the given line ends."""
    text = chromium(Request(url, list(headers), body), shell=shell, release="2024")
    if cookie_flag is not None:
        escape = chromium_posix if shell == "bash" else chromium_win_2024
        text += (" \\\n  " if shell == "bash" else " ^\n  ") + "-b " + escape(cookie_flag)
    return clipboard(text).replace("\n", newline)
