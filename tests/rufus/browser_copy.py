"""Copy-as-cURL texts written the way Chromium's developer tools write them.

Chromium quotes each value for the target shell: bash single quotes, or
ANSI-C $'…' quoting when the value holds a quote, "!" or a control
character; cmd wraps each value in ^"…^" and caret-escapes every character
outside a small safe set, doubling backslashes and escaping double quotes
first, and writes a line break inside a value as a caret and two line feeds.
"""

from __future__ import annotations

import re


def _posix(value: str) -> str:
    if re.search(r"[\x00-\x1f\x7f-\x9f!]|'", value):
        escaped = (
            value.replace("\\", "\\\\")
            .replace("'", "\\'")
            .replace("\n", "\\n")
            .replace("\r", "\\r")
        )
        escaped = re.sub(r"[\x00-\x1f\x7f-\x9f!]", lambda m: "\\u%04x" % ord(m.group()), escaped)
        return "$'" + escaped + "'"
    return "'" + value + "'"


def _cmd(value: str) -> str:
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    escaped = re.sub(r"[^a-zA-Z0-9\s_\-:=+~'/.',?;()*`]", lambda m: "^" + m.group(), escaped)
    escaped = re.sub(r"%(?=[a-zA-Z0-9_])", "%^", escaped)
    escaped = re.sub(r"\r?\n|\r", "^\n\n", escaped)
    return '^"' + escaped + '^"'


def copy_as_curl(url, headers, body=None, *, shell="bash", cookie_flag=None, newline="\n"):
    """The text a browser copies for a request, in the bash or cmd form."""
    quote = _posix if shell == "bash" else _cmd
    continuation = " \\" if shell == "bash" else " ^"
    parts = ["curl " + quote(url)]
    for name, value in headers:
        parts.append("-H " + quote(f"{name}: {value}"))
    if cookie_flag is not None:
        parts.append("-b " + quote(cookie_flag))
    if body is not None:
        parts.append("--data-raw " + quote(body))
    return (continuation + newline + "  ").join(parts)
