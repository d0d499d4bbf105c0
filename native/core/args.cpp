#include "core/args.hpp"

#include <string>

namespace vcore {

namespace {

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 'a', 'a' and 'b', 'a', 'b', and 'c' — as Python lists missing arguments.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

std::vector<py::object> bind_args(const char* function, const py::args& args,
                                  const py::kwargs& kwargs, std::initializer_list<Param> list,
                                  bool counts_self) {
  const std::vector<Param> params(list);
  const std::string fn = std::string(function) + "()";
  size_t positional_count = 0, required_positional = 0;
  for (const Param& p : params) {
    if (p.keyword_only) continue;
    ++positional_count;
    if (p.required) ++required_positional;
  }
  const size_t given = args.size();
  if (given > positional_count) {
    const size_t shown_self = counts_self ? 1 : 0;
    positional_count += shown_self;
    required_positional += shown_self;
    const std::string takes =
        required_positional == positional_count
            ? plural(positional_count, "positional argument")
            : "from " + std::to_string(required_positional) + " to " +
                  std::to_string(positional_count) + " positional arguments";
    const size_t shown_given = given + shown_self;
    raise(PyExc_TypeError, fn + " takes " + takes + " but " + std::to_string(shown_given) +
                               (shown_given == 1 ? " was" : " were") + " given");
  }
  std::vector<py::object> values(params.size());
  for (size_t i = 0; i < given; ++i) values[i] = args[i];
  for (auto item : kwargs) {
    if (!is_str(item.first)) raise(PyExc_TypeError, fn + " keywords must be strings");
    const std::string key = utf8(item.first);
    size_t at = params.size();
    for (size_t i = 0; i < params.size(); ++i) {
      if (key == params[i].name) at = i;
    }
    if (at == params.size()) {
      raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + key + "'");
    }
    if (values[at]) raise(PyExc_TypeError, fn + " got multiple values for argument '" + key + "'");
    values[at] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing_positional, missing_keyword;
  for (size_t i = 0; i < params.size(); ++i) {
    if (values[i]) continue;
    if (params[i].required) {
      (params[i].keyword_only ? missing_keyword : missing_positional).push_back(params[i].name);
    } else {
      values[i] = params[i].fallback;
    }
  }
  if (!missing_positional.empty()) {
    raise(PyExc_TypeError, fn + " missing " +
                               plural(missing_positional.size(), "required positional argument") +
                               ": " + quoted_names(missing_positional));
  }
  if (!missing_keyword.empty()) {
    raise(PyExc_TypeError, fn + " missing " +
                               plural(missing_keyword.size(), "required keyword-only argument") +
                               ": " + quoted_names(missing_keyword));
  }
  return values;
}

void wrong_kind(const char* function, const char* argument, const char* expected, py::handle got) {
  raise(PyExc_TypeError, std::string(function) + "() argument '" + argument + "' must be " +
                             expected + ", not " + utf8(py::type::of(got).attr("__name__")));
}

void expect_str(const char* function, const char* argument, py::handle value) {
  if (!PyUnicode_Check(value.ptr())) wrong_kind(function, argument, "str", value);
}

void expect_dict(const char* function, const char* argument, py::handle value) {
  if (!PyDict_Check(value.ptr())) wrong_kind(function, argument, "dict", value);
}

void expect_list(const char* function, const char* argument, py::handle value) {
  if (!PyList_Check(value.ptr())) wrong_kind(function, argument, "list", value);
}

}  // namespace vcore
