// Argument binding for the Rufus methods, whose arguments carry the user's
// session (a pasted cURL text, cookies, stored browser state).
//
// pybind11's "incompatible function arguments" error prints the repr of every
// argument, which would put cookies into tracebacks and logs. These methods
// take *args/**kwargs and bind them here; errors name parameters, never
// values, in the wording Python uses.
#pragma once

#include "core/py.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace rufus_args {

namespace py = pybind11;

struct Param {
  const char* name;
  bool keyword_only = false;
  bool required = true;
};

inline std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

inline std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// The values in parameter order (the first parameter is `self` for a
// method); a parameter not passed is a null handle, so the caller applies
// its own default.
inline std::vector<py::object> bind(const char* function, const py::args& args,
                                    const py::kwargs& kwargs, std::initializer_list<Param> list) {
  const std::vector<Param> params(list);
  std::vector<py::object> values(params.size());
  std::size_t positional = 0;
  for (const Param& p : params) {
    if (!p.keyword_only) ++positional;
  }
  const std::size_t given = py::len(args);
  if (given > positional) {
    vcore::raise(PyExc_TypeError, std::string(function) + "() takes " +
                                      plural(positional, "positional argument") + " but " +
                                      std::to_string(given) + (given == 1 ? " was" : " were") +
                                      " given");
  }
  for (std::size_t i = 0; i < given; ++i) values[i] = args[i];
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) {
      vcore::raise(PyExc_TypeError, std::string(function) + "() keywords must be strings");
    }
    const std::string key = vcore::utf8(item.first);
    std::size_t at = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (key == params[i].name) at = i;
    }
    if (at == params.size()) {
      vcore::raise(PyExc_TypeError,
                   std::string(function) + "() got an unexpected keyword argument '" + key + "'");
    }
    if (values[at]) {
      vcore::raise(PyExc_TypeError,
                   std::string(function) + "() got multiple values for argument '" + key + "'");
    }
    values[at] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing_positional, missing_keyword;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (values[i] || !params[i].required) continue;
    (params[i].keyword_only ? missing_keyword : missing_positional).push_back(params[i].name);
  }
  if (!missing_positional.empty()) {
    vcore::raise(PyExc_TypeError,
                 std::string(function) + "() missing " +
                     plural(missing_positional.size(), "required positional argument") + ": " +
                     quoted_names(missing_positional));
  }
  if (!missing_keyword.empty()) {
    vcore::raise(PyExc_TypeError,
                 std::string(function) + "() missing " +
                     plural(missing_keyword.size(), "required keyword-only argument") + ": " +
                     quoted_names(missing_keyword));
  }
  return values;
}

}  // namespace rufus_args
