// Helpers shared by the Seller Sprite modules' bindings.
//
// Argument binding: the Python-facing callables take *args/**kwargs and bind them here with Python's own
// rules and messages, but no message ever repeats an argument's value:
// settings, clients and accounts handed to these modules may carry
// passwords or cookies, and pybind11's overload error would print them.
#pragma once

#include "core/py.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace seller_sprite {

namespace py = pybind11;

struct Param {
  const char* name;
  bool keyword_only;
  bool required;
  py::object fallback;  // the value of an optional parameter left out
};

inline Param positional(const char* name) { return {name, false, true, py::object()}; }
inline Param positional_or(const char* name, py::object fallback) {
  return {name, false, false, std::move(fallback)};
}
inline Param keyword(const char* name) { return {name, true, true, py::object()}; }
inline Param keyword_or(const char* name, py::object fallback) {
  return {name, true, false, std::move(fallback)};
}

inline std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The parameters' values in declaration order.
inline std::vector<py::object> bind_args(const char* function, const py::args& args,
                                         const py::kwargs& kwargs,
                                         std::initializer_list<Param> params) {
  std::vector<Param> ps(params);
  size_t positional_count = 0;
  for (const Param& p : ps) {
    if (!p.keyword_only) ++positional_count;
  }
  const std::string fn = std::string(function) + "()";
  if (args.size() > positional_count) {
    vcore::raise(PyExc_TypeError, fn + " takes " + plural(positional_count, "positional argument") +
                                      " but " + std::to_string(args.size()) +
                                      (args.size() == 1 ? " was" : " were") + " given");
  }
  std::vector<py::object> values(ps.size());
  for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    if (!vcore::is_str(item.first)) vcore::raise(PyExc_TypeError, fn + " keywords must be strings");
    const std::string key = vcore::utf8(item.first);
    size_t index = ps.size();
    for (size_t i = 0; i < ps.size(); ++i) {
      if (key == ps[i].name) index = i;
    }
    if (index == ps.size()) {
      vcore::raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + key + "'");
    }
    if (values[index]) {
      vcore::raise(PyExc_TypeError, fn + " got multiple values for argument '" + key + "'");
    }
    values[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    if (values[i]) continue;
    if (ps[i].required) {
      vcore::raise(PyExc_TypeError, fn + " missing 1 required " +
                                        (ps[i].keyword_only ? "keyword-only" : "positional") +
                                        " argument: '" + ps[i].name + "'");
    }
    values[i] = ps[i].fallback ? ps[i].fallback : py::none();
  }
  return values;
}

// TypeError naming the argument and the kind it got, never its value.
[[noreturn]] inline void wrong_kind(const char* function, const char* argument,
                                    const char* expected, py::handle got) {
  vcore::raise(PyExc_TypeError, std::string(function) + "() argument '" + argument +
                                    "' must be " + expected + ", not " +
                                    vcore::utf8(py::type::of(got).attr("__name__")));
}

inline void expect_str(const char* function, const char* argument, py::handle value) {
  if (!PyUnicode_Check(value.ptr())) wrong_kind(function, argument, "str", value);
}
inline void expect_dict(const char* function, const char* argument, py::handle value) {
  if (!PyDict_Check(value.ptr())) wrong_kind(function, argument, "dict", value);
}
inline void expect_list(const char* function, const char* argument, py::handle value) {
  if (!PyList_Check(value.ptr())) wrong_kind(function, argument, "list", value);
}

// Sets `cls.__init__` to a C++ callable. pybind11 takes any function named
// "__init__" for the constructor of a pybind11 class and writes into the
// instance as one, which corrupts a plain Python instance: the function gets
// another name and is stored under "__init__".
template <typename F>
void add_init(py::handle cls, const char* function_name, F&& f) {
  py::cpp_function fn(std::forward<F>(f), py::name(function_name), py::is_method(cls));
  py::setattr(cls, "__init__", fn);
}

// A dataclass whose __module__ is `module`. Python 3.11's make_dataclass has
// no `module` keyword, so it goes in through the namespace.
inline py::object make_record_class(const char* name, py::list fields, const char* module,
                                    bool frozen, py::dict ns) {
  ns["__module__"] = py::str(module);
  py::object cls = py::module_::import("dataclasses")
                       .attr("make_dataclass")(py::str(name), fields, py::arg("namespace") = ns,
                                               py::arg("frozen") = frozen);
  cls.attr("__qualname__") = py::str(name);
  return cls;
}

}  // namespace seller_sprite
