#include "niche_survey.hpp"

#include "core/args.hpp"
#include "core/module.hpp"

#include <string>

namespace niche {

namespace {

std::string g_module_name;
// The reading of the running html.parser, learned when the module loads;
// none when the pages go to the host's own tokenizer.
std::optional<Rules> g_rules;

// Main rows (15 cells or more) become market records; the shorter row right
// after one is its detail row. Other short rows are ignored.
py::list parse_niche_survey_html(py::object html) {
  if (!PyUnicode_Check(html.ptr())) {
    vcore::raise(PyExc_TypeError,
                 std::string("parse_niche_survey_html() argument 'html' must be str, not ") +
                     Py_TYPE(html.ptr())->tp_name);
  }
  py::object rows = table_rows(html);
  py::list records;
  py::object pending;
  vcore::for_each(rows, [&](py::object row) {
    Py_ssize_t cells = PyObject_Length(row.ptr());
    if (cells < 0) throw py::error_already_set();
    if (cells >= 15) {
      py::dict record = parse_main_row(row);
      records.append(record);
      pending = record;
    } else if (pending) {
      PyObject* first = PySequence_GetItem(row.ptr(), 0);
      if (!first) throw py::error_already_set();
      merge_detail_row(pending, py::reinterpret_steal<py::object>(first));
      pending = py::object();
    }
  });
  return records;
}

}  // namespace

const char* module_name() { return g_module_name.c_str(); }

py::object table_rows(py::handle html) {
  if (g_rules) return table_rows(html, *g_rules);
  py::object parser = own_attr("_NicheSurveyTableParser")();
  parser.attr("feed")(html);
  return parser.attr("rows");
}

// Per market record, so the loaded module is taken from sys.modules rather
// than through the import machinery.
py::object own_attr(const char* name) {
  PyObject* module = PyImport_GetModule(py::str(g_module_name).ptr());
  if (!module) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return vcore::module_attr(module_name(), name);
  }
  return py::reinterpret_steal<py::object>(module).attr(name);
}

}  // namespace niche

VENDRA_MODULE(m) {
  namespace py = pybind11;
  niche::g_module_name = py::str(m.attr("__name__"));
  m.doc() = "Seller Sprite market-analysis pages read into one record per market.";
  vcore::bind_host(m, "html.parser", {"HTMLParser"});
  vcore::bind_host(m, "urllib.parse", {"parse_qs", "urlsplit"});
  m.attr("re") = py::module_::import("re");

  using vcore::positional;
  vcore::def(m, "parse_niche_survey_html", {positional("html")}, &niche::parse_niche_survey_html,
             "One market record per main row of the page's market table.");
  py::object parser_class = niche::make_table_parser_class(m);
  m.attr("_NicheSurveyTableParser") = parser_class;
  py::cpp_function host_rows([parser_class](py::object html) {
    py::object parser = parser_class();
    parser.attr("feed")(html);
    return py::object(parser.attr("rows"));
  });
  niche::g_rules = niche::learn_rules(host_rows);
  m.attr("_tokenizer_rules") = niche::describe_rules(niche::g_rules);
  // What the rules are learned from, for checking that every known reading
  // would be learned and told apart from the others.
  m.attr("_tokenizer_readings") = niche::known_readings();
  m.attr("_tokenizer_check_pages") = niche::check_pages();
  vcore::def(m, "_learn_tokenizer_rules", {positional("host_rows")}, [](py::object host_rows) {
    return niche::describe_rules(niche::learn_rules(host_rows));
  });
  vcore::def(m, "_table_rows_under", {positional("html"), positional("rules")},
             [](py::object html, py::object rules) {
               vcore::require_str(html, "_table_rows_under() argument 'html' must be str");
               return niche::table_rows(html, niche::rules_from(rules));
             });
  vcore::def(
      m, "_table_rows", {positional("html")},
      [](py::object html) {
        vcore::require_str(html, "_table_rows() argument 'html' must be str");
        return niche::table_rows(html);
      },
      "The rows that _NicheSurveyTableParser collects from the same text.");
  vcore::def(m, "_clean_lines", {positional("parts")}, &niche::clean_lines_of_parts);
  vcore::def(m, "_number", {positional("value")}, &niche::number_of);
  vcore::def(m, "_match", {positional("text"), positional("pattern")}, &niche::match_group);
  niche::register_records(m);
}
