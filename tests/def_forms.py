"""How a plain Python def with a given parameter list refuses bad calls.

A native callable must refuse a call exactly as the def that its parameters
describe would: same names, order, kinds and defaults, and the same message.
"""

import pytest

STRAY = "x"


def python_def(native, parameters):
    """A do-nothing def with `parameters`, named as `native` is."""
    namespace = {}
    exec(f"def f{parameters}:\n    pass", namespace)
    f = namespace["f"]
    f.__qualname__ = native.__qualname__
    return f


def bad_calls(reference):
    code = reference.__code__
    names = code.co_varnames[1 : code.co_argcount + code.co_kwonlyargcount]
    return [
        ((), {}),
        ((STRAY,), {}),
        ((STRAY,) * 12, {}),
        ((STRAY,), {"not_a_parameter": STRAY}),
        # Every declared name is known: the stray keyword, last, is the one refused.
        ((STRAY,), {**dict.fromkeys(names, STRAY), "not_a_parameter": STRAY}),
        ((STRAY, STRAY), dict.fromkeys(names, STRAY)),
    ]


def assert_refuses_like(native, parameters):
    reference = python_def(native, parameters)
    compared = 0
    for args, kwargs in bad_calls(reference):
        try:
            reference(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as got:
                native(*args, **kwargs)
            assert str(got.value) == str(expected)
            compared += 1
    assert compared
