"""The packager's data list over host objects that misbehave while it is made.

The names come from `selected_skill_names`, which the host may replace, and
host code runs for every name (its __fspath__) and every file (the
packability test, os.path.realpath): any of it may change the names list.
The list must be read as Python's `for name in names` reads it. Each case
runs in an interpreter of its own, since a list read past its end could end
the process.
"""

from __future__ import annotations

import textwrap

import pytest

from isolated import last_line

SETUP = '''
import os, sys, tempfile, types
from pathlib import Path
from vendra.skills import packaging

root = Path(tempfile.mkdtemp())
for skill in "abc":
    (root / skill / "docs").mkdir(parents=True)
    (root / skill / "SKILL.md").write_text(skill)
    (root / skill / "docs" / "x.md").write_text(skill)

def outcome(call):
    try:
        return ("ok", call())
    except BaseException as error:
        return ("raise", type(error).__name__, str(error))

def collect(names):
    """collect_skill_datas with the selection handing back `names`."""
    packaging.selected_skill_names = lambda **options: names
    return packaging.collect_skill_datas(profile="dev", templates_dir=root)

def python_visits(names):
    """The names Python's loop visits, each used as the packager uses it."""
    os.path.realpath(root)
    visited = []
    for name in names:
        folder = root.joinpath(name)
        visited.append(folder.name)
        for entry in sorted(folder.rglob("*")):
            packaging._is_packable_file(entry, root=root) and os.path.realpath(entry)
    return visited

def check(make):
    got = outcome(lambda: collect(make()))
    expected = outcome(lambda: collect(python_visits(make())))
    print("same" if got == expected else f"module: {got!r}\\npython: {expected!r}")

class Name:
    """A name given as a path-like object; `hook` runs when it is read."""
    def __init__(self, text, hook=None):
        self.text, self.hook = text, hook
    def __fspath__(self):
        if self.hook:
            self.hook()
        return self.text
'''

CASES = {
    "a name that empties the names list": '''
        def make():
            global names
            names = [Name("a", lambda: names.clear()), Name("b"), Name("c")]
            return names
        check(make)
    ''',
    "a name that adds a name": '''
        def make():
            global names
            names = [Name("a", lambda: names.append("c") if len(names) < 3 else None), Name("b")]
            return names
        check(make)
    ''',
    "the packability test empties the names list": '''
        packable = packaging._is_packable_file
        def emptying(path, root=None):
            names.clear()
            return packable(path, root=root)
        packaging._is_packable_file = emptying
        def make():
            global names
            names = ["a", "b", "c"]
            return names
        check(make)
    ''',
    "os.path.realpath empties the names list": '''
        realpath = os.path.realpath
        def emptying(path, *args, **kwargs):
            if Path(path) != root:   # while the files are read
                names.clear()
            return realpath(path, *args, **kwargs)
        os.path.realpath = emptying
        def make():
            global names
            names = ["a", "b", "c"]
            return names
        check(make)
    ''',
    "a names list that iterates as itself": '''
        class Names(list):
            def __iter__(self):
                return iter(["c", "a"])
        check(lambda: Names(["b"]))
    ''',
    "an interrupt from a name": '''
        def interrupt():
            raise KeyboardInterrupt
        check(lambda: [Name("a", interrupt)])
    ''',
}


@pytest.mark.parametrize("case", list(CASES))
def test_data_list_reads_the_names_as_python_does(case):
    assert last_line(SETUP + textwrap.dedent(CASES[case])) == "same"


# The one-file bundle's marks are looked up as getattr(sys, name, default)
# looks them up: only AttributeError means "not there".
BUNDLE = '''
import sys, types
from vendra.skills import packaging

def outcome(call):
    try:
        return ("ok", call())
    except BaseException as error:
        return ("raise", type(error).__name__, str(error))

def marked(**marks):
    """sys with the given properties (a function raising gives a property that raises)."""
    sys.__class__ = type("Sys", (types.ModuleType,), {k: property(v) for k, v in marks.items()})

def python_lookup():
    return getattr(sys, "frozen", False) and getattr(sys, "_MEIPASS", None)

unmarked = packaging.get_builtin_templates_dir()
'''

def _raise(kind):
    return f"lambda self: (_ for _ in ()).throw({kind}('mark'))"


BUNDLE_CASES = {
    "frozen raises an interrupt": f"marked(frozen={_raise('KeyboardInterrupt')})",
    "frozen raises AttributeError": f"marked(frozen={_raise('AttributeError')})",
    "the unpack folder raises an interrupt": (
        f"marked(frozen=lambda self: True, _MEIPASS={_raise('KeyboardInterrupt')})"),
    "the unpack folder raises AttributeError": (
        f"marked(frozen=lambda self: True, _MEIPASS={_raise('AttributeError')})"),
}


@pytest.mark.parametrize("case", list(BUNDLE_CASES))
def test_bundle_marks_are_looked_up_as_getattr_does(case):
    code = BUNDLE + BUNDLE_CASES[case] + '''
expected = outcome(python_lookup)
got = outcome(packaging.get_builtin_templates_dir)
if expected[0] == "ok":
    expected = ("ok", unmarked)   # no bundle: the folder beside the module
print("same" if got == expected else f"module: {got!r} python: {expected!r}")
'''
    assert last_line(code) == "same"
