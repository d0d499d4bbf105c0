// _NicheSurveyTableParser: the result-table collector as a subclass of the
// host's HTMLParser, for callers that feed the host's tokenizer themselves.
// parse_niche_survey_html collects the same rows with the native tokenizer.
#include "niche_survey.hpp"

#include "core/args.hpp"

namespace niche {

namespace {

bool is_tag(py::handle tag, const char* name) {
  return PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), name) == 0;
}

bool flag(py::handle self, const char* name) { return vcore::truthy(self.attr(name)); }

void add_to_depth(py::handle self, long delta) {
  PyObject* depth = PyNumber_Add(py::object(self.attr("_table_depth")).ptr(), py::int_(delta).ptr());
  if (!depth) throw py::error_already_set();
  self.attr("_table_depth") = py::reinterpret_steal<py::object>(depth);
}

py::dict attribute_map(py::handle attrs) {
  py::dict map;
  // `for name, value in attrs`, with the interpreter's own unpacking.
  vcore::for_each(attrs, [&](py::object pair) {
    auto [name, value] = vcore::unpack_pair(pair);
    map[name] = value.is_none() ? py::object(py::str("")) : value;
  });
  return map;
}

void init_parser(py::object cls, py::object self) {
  py::object super = py::module_::import("builtins").attr("super");
  super(cls, self).attr("__init__")(py::arg("convert_charrefs") = true);
  self.attr("rows") = py::list();
  self.attr("_in_table") = false;
  self.attr("_table_depth") = 0;
  self.attr("_row") = py::none();
  self.attr("_cell") = py::none();
}

void handle_starttag(py::object self, py::object tag, py::object attrs) {
  py::dict attributes = attribute_map(attrs);
  if (is_tag(tag, "table")) {
    if (flag(self, "_in_table")) {
      add_to_depth(self, 1);
    } else if (py::object(attributes.attr("get")("id")).equal(py::str("table-condition-search"))) {
      self.attr("_in_table") = true;
      self.attr("_table_depth") = 1;
    }
    return;
  }
  if (!flag(self, "_in_table")) return;
  if (is_tag(tag, "tr")) {
    self.attr("_row") = py::list();
  } else if (is_tag(tag, "td")) {
    if (!self.attr("_row").is_none()) {
      self.attr("_cell") = vcore::dict_of({{"parts", py::list()}, {"links", py::list()}});
    }
  } else if (is_tag(tag, "a")) {
    py::object cell = self.attr("_cell");
    if (!cell.is_none()) cell[py::str("links")].attr("append")(attributes);
  } else if (is_tag(tag, "br")) {
    py::object cell = self.attr("_cell");
    if (!cell.is_none()) cell[py::str("parts")].attr("append")("\n");
  }
}

void handle_endtag(py::object self, py::object tag) {
  if (!flag(self, "_in_table")) return;
  if (is_tag(tag, "td")) {
    py::object row = self.attr("_row");
    py::object cell = self.attr("_cell");
    if (!row.is_none() && !cell.is_none()) {
      py::list lines = clean_lines_of_parts(cell[py::str("parts")]);
      row.attr("append")(vcore::dict_of({{"lines", lines}, {"links", cell[py::str("links")]}}));
      self.attr("_cell") = py::none();
    }
  } else if (is_tag(tag, "tr")) {
    py::object row = self.attr("_row");
    if (!row.is_none()) {
      if (vcore::truthy(row)) self.attr("rows").attr("append")(row);
      self.attr("_row") = py::none();
    }
  } else if (is_tag(tag, "table")) {
    add_to_depth(self, -1);
    PyObject* zero = py::int_(0).release().ptr();
    int done = PyObject_RichCompareBool(py::object(self.attr("_table_depth")).ptr(), zero, Py_LE);
    Py_DECREF(zero);
    if (done < 0) throw py::error_already_set();
    if (done) self.attr("_in_table") = false;
  }
}

void handle_data(py::object self, py::object data) {
  py::object cell = self.attr("_cell");
  if (!cell.is_none()) cell[py::str("parts")].attr("append")(data);
}

}  // namespace

py::object make_table_parser_class(py::module_& m) {
  py::dict ns;
  ns["__doc__"] = py::str("Collects the rows of the market table \"table-condition-search\".");
  py::object cls = vcore::make_class("_NicheSurveyTableParser", py::make_tuple(m.attr("HTMLParser")),
                                     ns, module_name());
  using vcore::positional;
  // The class itself, as a method's `__class__` cell holds it: super() must
  // start after this class even in a subclass, or when the module attribute
  // is replaced.
  py::object weak_cls = py::module_::import("weakref").attr("ref")(cls);
  vcore::add_method(cls, "__init__", {},
                    [weak_cls](py::object self) { init_parser(weak_cls(), self); });
  vcore::add_method(cls, "handle_starttag", {positional("tag"), positional("attrs")},
                    &handle_starttag);
  vcore::add_method(cls, "handle_endtag", {positional("tag")}, &handle_endtag);
  vcore::add_method(cls, "handle_data", {positional("data")}, &handle_data);
  return cls;
}

}  // namespace niche
