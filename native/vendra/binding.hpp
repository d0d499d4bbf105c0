// Binding helpers for the backend clients' plain Python classes and for
// functions whose arguments may hold secrets.
//
// pybind11's "incompatible function arguments" error prints the repr of every
// argument, which would put API keys, tokens and cookies into tracebacks and
// logs. Functions that take such values accept *args/**kwargs and bind them
// here; errors name parameters, never values, in the wording Python uses.
#pragma once

#include "core/py.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace vbind {

namespace py = pybind11;

struct Param {
  const char* name;
  bool keyword_only = false;
  bool required = false;
};

// The bound values in parameter order; a parameter not passed is a null
// handle (test with `!value`), so the caller applies its own default.
template <std::size_t N>
std::array<py::object, N> bind(const char* function, const py::args& args, const py::kwargs& kwargs,
                               const std::array<Param, N>& params) {
  std::array<py::object, N> values{};
  std::size_t positional = 0;
  for (const Param& p : params) {
    if (!p.keyword_only) ++positional;
  }
  const std::size_t given = py::len(args);
  if (given > positional) {
    vcore::raise(PyExc_TypeError, std::string(function) + "() takes " + std::to_string(positional) +
                                      " positional argument" + (positional == 1 ? "" : "s") +
                                      " but " + std::to_string(given) +
                                      (given == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < given; ++i) values[i] = args[i];
  for (auto item : kwargs) {
    std::string key = vcore::utf8(item.first);
    std::size_t i = 0;
    while (i < N && key != params[i].name) ++i;
    if (i == N) {
      vcore::raise(PyExc_TypeError,
                   std::string(function) + "() got an unexpected keyword argument '" + key + "'");
    }
    if (values[i]) {
      vcore::raise(PyExc_TypeError,
                   std::string(function) + "() got multiple values for argument '" + key + "'");
    }
    values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (params[i].required && !values[i]) {
      vcore::raise(PyExc_TypeError, std::string(function) + "() missing 1 required " +
                                        (params[i].keyword_only ? "keyword-only" : "positional") +
                                        " argument: '" + params[i].name + "'");
    }
  }
  return values;
}

// The bound value, or `fallback` when the argument was not passed.
inline py::object or_default(const py::object& value, py::object fallback) {
  return value ? value : std::move(fallback);
}

// Set a C++ callable as method `name` of a plain class, replacing any
// inherited one. Two pybind11 behaviours make vcore::add_method unfit here:
// it chains onto an inherited attribute as an overload (refused for a plain
// Python function such as RemoteError.to_dict), and a function record named
// "__init__" is run as a pybind11 constructor, which takes `self` for a
// pybind11 instance. The record of an initialiser is therefore named
// "_init"; the class attribute is still `__init__`.
template <typename F>
void set_method(py::handle cls, const char* name, F&& f) {
  const bool init = std::string(name) == "__init__";
  py::setattr(cls, name,
              py::cpp_function(std::forward<F>(f), py::name(init ? "_init" : name),
                               py::is_method(cls)));
}

}  // namespace vbind
