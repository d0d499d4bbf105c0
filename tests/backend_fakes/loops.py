"""The backend clients' walks over host objects, written as Python loops.

What the same code written in Python does with a host object is what the
modules must do with it: these loops are the expectations of the tests that
hand the modules misbehaving mappings, lists and pairs.
"""

from __future__ import annotations

import collections
import json

CREDENTIAL_NAMES = {"authorization", "auth", "token", "cookie", "cookie_content", "x-mcp-api-key",
                    "tavorusertoken"}


def text(value):
    """A value's text form as the reply reader writes it."""
    return value if isinstance(value, str) else str(value)


def masked(value):
    """The debug trace's masked form of a value (not a "Bearer " text)."""
    if value is None or value == "":
        return value
    shown = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False, separators=(", ", ": "),
                                                            default=str)
    return f"[masked] len={len(shown)}"


def reply_headers(headers):
    """The credential's extra request headers, as the reply reader reads them."""
    out = {}
    for name, value in headers.items():
        if value is None:
            continue
        name = text(name)
        out[name] = text(value)
    return out


def fallback_headers(headers):
    """The headers beside a cookie_content, as the reply reader adds them."""
    out = {}
    for name, value in headers.items():
        if value is None:
            continue
        name = text(name).strip()
        if not name or name in out:
            continue
        out[name] = text(value)
    return out


def trace_reply(value):
    """A decoded reply as the debug trace shows it (before it is written)."""
    if isinstance(value, dict):
        out = {}
        for name, member in value.items():
            if isinstance(name, str) and name.lower() in CREDENTIAL_NAMES:
                out[name] = masked(member)
            else:
                out[name] = trace_reply(member)
        return out
    if isinstance(value, (list, tuple)):
        return [trace_reply(item) for item in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return masked(str(value))


def trace_request_headers(headers):
    """A request's headers as the debug trace shows them."""
    return {name: value if isinstance(name, str) and name.lower() == "accept" else masked(value)
            for name, value in headers.items()}


def merged(headers, extra):
    """`extra`'s entries set over `headers`."""
    for name, value in extra.items():
        headers[name] = value
    return headers


def identity_walk(value):
    """Everything the memo reads of a caller identity, in the order it reads
    it: the storage of lists, tuples, sets and dicts that compare as their
    base does (never a subclass's own __iter__ or items(), which == does not
    ask either), and the hash of any other part; a part that cannot be
    hashed ends the reading."""
    try:
        _read_identity(value)
    except _Unhashable:
        pass


class _Unhashable(Exception):
    pass


def _compares_as(value, base):
    return isinstance(value, base) and type(value).__eq__ is base.__eq__ and type(value).__hash__ is base.__hash__


def _read_identity(value):
    if value is None or any(_compares_as(value, base) for base in (int, str, bytes, bytearray)):
        return
    if _compares_as(value, float) and value == value:
        return
    for base in (list, tuple, set, frozenset):
        if _compares_as(value, base):
            for item in base.__iter__(value):
                _read_identity(item)
            return
    if _compares_as(value, dict) or _compares_as(value, collections.OrderedDict):
        for key, item in dict.items(value):
            _read_identity(key)
            _read_identity(item)
        return
    try:
        hash(value)
    except TypeError:
        raise _Unhashable from None


def select_record(items, asin, site):
    """The report-file lookup's choice of a record from a list."""
    fallback = items[0] if items else None
    for item in items:
        if not isinstance(item, dict):
            continue
        item_asin = str(item.get("asin") or item.get("ASIN") or "").strip().upper()
        item_site = str(item.get("site") or item.get("country") or item.get("站点") or item.get("国家")
                        or "").strip().upper()
        if (not item_asin or item_asin == asin) and (not item_site or item_site == site):
            return item
    return fallback


ADDRESS_KEYS = ("file_url", "fileUrl", "url", "download_url", "downloadUrl", "report_url", "reportUrl",
                "aliyun_url", "aliyunUrl")


def report_url(record):
    """The report-file lookup's search of a record for the download address."""
    if not isinstance(record, dict):
        return None
    for key in ADDRESS_KEYS:
        value = record.get(key)
        if isinstance(value, str) and value.strip():
            return value.strip()
    for key in ("file", "report", "data"):
        found = report_url(record.get(key))
        if found:
            return found
    return None
