// Argument binding for callables whose arguments may hold secrets.
//
// pybind11's "incompatible function arguments" error prints the repr of every
// argument, which would put passwords, tokens and cookies into tracebacks and
// logs. Such callables take *args/**kwargs and bind them here, with Python's
// own rules and messages, naming parameters but never values.
#pragma once

#include "core/py.hpp"

#include <initializer_list>
#include <vector>

namespace vcore {

struct Param {
  const char* name;
  bool keyword_only = false;
  bool required = true;
  py::object fallback = py::object();  // an optional parameter left out: this, or null
};

inline Param positional(const char* name) { return {name, false, true, py::object()}; }
inline Param keyword(const char* name) { return {name, true, true, py::object()}; }
// Optional parameters; without a fallback, a parameter left out binds to a
// null handle (test with `!value`) so the caller can tell it from None.
inline Param positional_or(const char* name, py::object fallback = py::object()) {
  return {name, false, false, std::move(fallback)};
}
inline Param keyword_or(const char* name, py::object fallback = py::object()) {
  return {name, true, false, std::move(fallback)};
}

// The values in parameter order. For a method whose `self` is not among
// `params`, `counts_self` makes the argument counts in messages include it,
// as Python reports them.
std::vector<py::object> bind_args(const char* function, const py::args& args,
                                  const py::kwargs& kwargs, std::initializer_list<Param> params,
                                  bool counts_self = false);

// TypeError "<function>() argument '<argument>' must be <expected>, not <type>".
[[noreturn]] void wrong_kind(const char* function, const char* argument, const char* expected,
                             py::handle got);
void expect_str(const char* function, const char* argument, py::handle value);
void expect_dict(const char* function, const char* argument, py::handle value);
void expect_list(const char* function, const char* argument, py::handle value);

}  // namespace vcore
