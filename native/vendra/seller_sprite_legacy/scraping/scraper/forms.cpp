// The keyword-mining and reverse-ASIN search forms and their dropdowns.
#include "scraper.hpp"

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;

constexpr const char* kSiteTrigger = ".el-input-group__prepend .el-select:not(.date-select) .el-input";
constexpr const char* kPeriodTrigger = ".el-input-group__prepend .date-select .el-input";
constexpr const char* kDropdownOption = ".el-select-dropdown__item:visible";
constexpr const char* kKeywordInput = "input[placeholder*='输入关键词']";
constexpr const char* kAsinInput = "input[placeholder*='ASIN'], input[placeholder*='产品链接']";
constexpr const char* kQueryButton = "button:has-text('立即查询')";
constexpr const char* kOneWordRadio = "label.el-radio:has-text('一个词')";
constexpr const char* kTwoWordRadio = "label.el-radio:has-text('两个词')";
constexpr const char* kCustomRadio = "label.el-radio:has(input[value='custom'])";
constexpr const char* kCustomCountInput = ".el-input-number input";

py::object first(py::object page, const char* selector) {
  return page.attr("locator")(selector).attr("first");
}

bool is_empty_text(py::handle value) {
  return value.is_none() || (vcore::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// The site's label for a code: the table's entry under the lower-cased code,
// else the text itself (a label given as is, or a code the table lacks).
py::object label_for(py::object table, py::object code) {
  py::object key = code.attr("lower")();
  int found = PySequence_Contains(table.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found ? py::object(table[key]) : code;
}

Coro select_element_dropdown(py::object self, py::object page, py::object trigger,
                             py::object label) {
  co_await await_py(page.attr("locator")(trigger).attr("first").attr("click")(py::arg("timeout") = 10000));
  py::object option = page.attr("locator")(kDropdownOption)
                          .attr("filter")(py::arg("has_text") = label)
                          .attr("first");
  co_await await_py(option.attr("click")(py::arg("timeout") = 10000));
  co_await await_py(page.attr("wait_for_timeout")(500));
  co_return py::none();
}

Coro select_labelled(py::object self, py::object page, py::object code, const char* table,
                     const char* trigger) {
  py::object label = label_for(self.attr(table), code);
  co_await await_py(self.attr("_select_element_dropdown")(page, py::str(trigger), label));
  co_return py::none();
}

Coro fill_keyword_form(py::object self, py::object page, py::object options) {
  co_await await_py(self.attr("_select_site")(page, options.attr("site")));
  co_await await_py(self.attr("_select_period")(page, options.attr("period")));
  py::object keyword = options.attr("keyword");
  if (vcore::is_str(keyword) && PyUnicode_GET_LENGTH(keyword.ptr()) > 0) {
    co_await await_py(first(page, kKeywordInput).attr("fill")(keyword));
  }
  co_await await_py(first(page, kQueryButton).attr("click")());
  co_return py::none();
}

Coro fill_keyword_reverse_form(py::object self, py::object page, py::object options) {
  co_await await_py(self.attr("_select_site")(page, options.attr("site")));
  co_await await_py(self.attr("_select_period")(page, options.attr("period")));
  py::object asin = options.attr("asin");
  if (is_empty_text(asin)) asin = py::str("");
  co_await await_py(first(page, kAsinInput).attr("fill")(asin));
  co_await await_py(first(page, kQueryButton).attr("click")());
  co_return py::none();
}

// An int as given; a real truncated toward zero; anything else refused.
py::object phrase_count_of(py::handle value) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object real = py::module_::import("numbers").attr("Real");
  if (PyObject_IsInstance(value.ptr(), real.ptr()) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    vcore::raise(PyExc_TypeError, "_set_frequency_phrase_count() phrase_count must be a number, not " +
                                      vcore::utf8(py::type::of(value).attr("__name__")));
  }
  return py::module_::import("math").attr("trunc")(value);
}

// The count's decimal digits: int's own repr, so a bool or an int subclass
// with its own __str__ still gives digits.
py::object decimal_text(py::handle count) {
  // A Real whose __trunc__ gives no int keeps its own text form.
  if (!PyLong_Check(count.ptr())) return vcore::str_of(count);
  PyObject* text = PyLong_Type.tp_repr(count.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

bool equals(py::handle value, long n) {
  int r = PyObject_RichCompareBool(value.ptr(), py::int_(n).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

Coro set_frequency_phrase_count(py::object self, py::object page, py::object count) {
  if (equals(count, 1)) {
    co_await await_py(first(page, kOneWordRadio).attr("click")(py::arg("timeout") = 5000));
  } else if (equals(count, 2)) {
    co_await await_py(first(page, kTwoWordRadio).attr("click")(py::arg("timeout") = 5000));
  } else {
    co_await await_py(first(page, kCustomRadio).attr("click")(py::arg("timeout") = 5000));
    co_await await_py(first(page, kCustomCountInput).attr("fill")(decimal_text(count)));
  }
  co_await await_py(page.attr("wait_for_timeout")(1000));
  co_return py::none();
}

void require_text(py::handle value, const char* op, const char* name) {
  if (!vcore::is_str(value)) {
    vcore::raise(PyExc_TypeError, std::string(op) + "() " + name + " must be a str, not " +
                                      vcore::utf8(py::type::of(value).attr("__name__")));
  }
}

}  // namespace

void register_forms(py::object cls) {
  vcore::add_method(cls, "_fill_keyword_form", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_fill_keyword_form", args, kwargs, {{"page"}, {"options"}});
    return vcore::to_python(fill_keyword_form(self, v[0], v[1]), "_fill_keyword_form");
  });
  vcore::add_method(cls, "_fill_keyword_reverse_form",
                    [](py::object self, py::args args, py::kwargs kwargs) {
                      auto v = bind_args("_fill_keyword_reverse_form", args, kwargs,
                                         {{"page"}, {"options"}});
                      return vcore::to_python(fill_keyword_reverse_form(self, v[0], v[1]),
                                              "_fill_keyword_reverse_form");
                    });
  vcore::add_method(cls, "_select_site", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_select_site", args, kwargs, {{"page"}, {"site"}});
    require_text(v[1], "_select_site", "site");
    return vcore::to_python(select_labelled(self, v[0], v[1], "SITE_LABELS", kSiteTrigger),
                            "_select_site");
  });
  vcore::add_method(cls, "_select_period", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_select_period", args, kwargs, {{"page"}, {"period"}});
    require_text(v[1], "_select_period", "period");
    return vcore::to_python(select_labelled(self, v[0], v[1], "PERIOD_LABELS", kPeriodTrigger),
                            "_select_period");
  });
  vcore::add_method(cls, "_select_element_dropdown",
                    [](py::object self, py::args args, py::kwargs kwargs) {
                      auto v = bind_args("_select_element_dropdown", args, kwargs,
                                         {{"page"}, {"trigger_selector"}, {"target_label"}});
                      require_text(v[1], "_select_element_dropdown", "trigger_selector");
                      require_text(v[2], "_select_element_dropdown", "target_label");
                      return vcore::to_python(select_element_dropdown(self, v[0], v[1], v[2]),
                                              "_select_element_dropdown");
                    });
  vcore::add_method(cls, "_set_frequency_phrase_count",
                    [](py::object self, py::args args, py::kwargs kwargs) {
                      auto v = bind_args("_set_frequency_phrase_count", args, kwargs,
                                         {{"page"}, {"phrase_count"}});
                      py::object count = phrase_count_of(v[1]);
                      return vcore::to_python(set_frequency_phrase_count(self, v[0], count),
                                              "_set_frequency_phrase_count");
                    });
}

}  // namespace scraper
