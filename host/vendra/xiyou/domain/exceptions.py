"""Errors of the Xiyou integration."""

from __future__ import annotations


class XiyouError(Exception):
    """Base of the Xiyou integration's errors."""


class XiyouConfigError(XiyouError):
    """The Xiyou integration is not configured, or its credential is unusable."""
