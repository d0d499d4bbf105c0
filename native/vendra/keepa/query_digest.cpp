// vendra.keepa.query_digest: a Keepa search-insights object as export rows.
//
// One search-insights object becomes a main row (every key of the object plus
// readable derived keys) and three breakdown lists (brands, sellers, related
// categories), named by the sheets the workbook writer puts them under.
// Numbers are read and written through the interpreter (float(), round(),
// format(x, "g"), str()) so the texts are exactly the host's own.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <optional>
#include <string>

namespace {

namespace py = pybind11;
using vcore::raise;

// Turns one search-insights dict into export rows: a main row that copies the dict and adds
// derived money, percent, rating, category and breakdown summary keys, plus ranked brand, seller
// and related-category rows. Numbers are read with float semantics by parse_number, then formatted
// through interpreter calls so the output texts match Python's. The currency comes from the domain
// id, or from the site code when the domain id is unreadable, using the SITE_DOMAIN and
// DOMAIN_CURRENCY tables that module setup builds. export_of gathers the four row lists into a
// FormattedSearchInsightsExport, and sheets_of maps them back to sheet names in kSheets order.
constexpr const char* kModule = "vendra.keepa.query_digest";

// Sheet names in their fixed order, each with the export field it carries.
constexpr std::pair<const char*, const char*> kSheets[] = {
    {"search_insights", "main_rows"},
    {"search_insight_brands", "brand_rows"},
    {"search_insight_sellers", "seller_rows"},
    {"search_insight_categories", "category_rows"},
};

// Looks up a member of this module by name, such as the tables and classes built in the module
// setup below.
py::object module_const(const char* name) { return vcore::module_attr(kModule, name); }

std::string type_name(py::handle value) {
  return vcore::utf8(py::type::of(value).attr("__name__"));
}

void require_dict(py::handle value, const char* what) {
  // Raises TypeError naming the actual type, e.g. "site must be a str, not int".
  if (!PyDict_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(what) + " must be a dict, not " + type_name(value));
  }
}

void require_text(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(what) + " must be a str, not " + type_name(value));
  }
}

void require_optional_text(py::handle value, const char* what) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string(what) + " must be a str or None, not " + type_name(value));
  }
}

// A query name is written only when it is a non-empty text.
bool names_query(py::handle query_name) {
  // Texts of length zero and non-text values such as None both leave queryName unset.
  return PyUnicode_Check(query_name.ptr()) && PyUnicode_GET_LENGTH(query_name.ptr()) > 0;
}

// record.get(key) and `key in record`: a subclass answers through its own
// methods.
py::object get_item(py::handle record, py::handle key) { return vcore::get(record, key); }

// Presence is tested separately from get_item, so a key stored with the value None still counts as
// present.
bool has_key(py::handle record, py::handle key) { return vcore::contains(record, key); }

// len(value), for a record or list that may be a subclass.
py::int_ length_of(py::handle value) {
  const Py_ssize_t n = PyObject_Size(value.ptr());
  // PyObject_Size returns -1 only when a Python error is set, so that error is rethrown.
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

void set_item(py::handle record, py::handle key, py::handle value) {
  // PyDict_SetItem needs a real dict as target, so this is only called on rows and tables this
  // file builds as dicts.
  if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void set_item(py::handle record, const char* key, py::handle value) {
  set_item(record, py::str(key), value);
}

py::str concat(py::handle a, const char* b) {
  PyObject* r = PyUnicode_Concat(a.ptr(), py::str(b).ptr());
  if (!r) throw py::error_already_set();
  // Both Concat and Join return a new reference, which is stolen so it is released exactly once.
  return py::reinterpret_steal<py::str>(r);
}

py::str join(const char* separator, py::handle pieces) {
  PyObject* r = PyUnicode_Join(py::str(separator).ptr(), pieces.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// ---------------------------------------------------------------- numbers

// float(value) for numbers and numeric texts; None for anything unreadable.
std::optional<double> parse_number(py::handle value) {
  PyObject* v = value.ptr();
  // bool is a subclass of int but is treated as unreadable, so True gives None rather than 1.0.
  if (v == Py_None || PyBool_Check(v)) return std::nullopt;
  PyObject* number = nullptr;
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    number = PyNumber_Float(v);
  } else if (PyUnicode_Check(v)) {
    // float() itself strips white space and refuses blank texts.
    number = PyFloat_FromString(v);
    // Only a ValueError, such as the one for "abc", means unreadable text; any other failure is
    // rethrown below.
    if (!number && PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // number is null here only after a failed PyNumber_Float, for example an int too large for a
  // float, which raises OverflowError.
  if (!number) throw py::error_already_set();
  double d = PyFloat_AS_DOUBLE(number);
  Py_DECREF(number);
  return d;
}

// int(x): ValueError for NaN, OverflowError for the infinities.
py::object truncate(double x) {
  // Truncates toward zero, so 7.9 becomes 7 and -7.9 becomes -7.
  PyObject* r = PyLong_FromDouble(x);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object parse_int(py::handle value) {
  auto n = parse_number(value);
  // Text such as "7.9" parses to 7, while "nan" passes parse_number and then makes truncate raise
  // ValueError.
  if (!n) return py::none();
  return truncate(*n);
}

py::object format_money(py::handle value, py::handle currency) {
  auto n = parse_number(value);
  if (!n || *n == -1.0) return py::none();  // -1 is Keepa's mark for no data
  py::object decimals = currency.attr("decimals");
  // Divides by 10**decimals as true division, so a raw 1999 with 2 decimals becomes 19.99, and
  // round(19.99, 2) keeps 19.99.
  PyObject* power = PyNumber_Power(py::int_(10).ptr(), decimals.ptr(), Py_None);
  if (!power) throw py::error_already_set();
  py::object scale = py::reinterpret_steal<py::object>(power);
  PyObject* quotient = PyNumber_TrueDivide(py::float_(*n).ptr(), scale.ptr());
  if (!quotient) throw py::error_already_set();
  py::object amount = py::reinterpret_steal<py::object>(quotient);
  // When there are no decimals the amount is cut to an int, e.g. 1500 with 0 decimals gives 1500
  // rather than 1500.0.
  if (decimals.equal(py::int_(0))) {
    PyObject* whole = PyNumber_Long(amount.ptr());
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(whole);
  }
  return py::module_::import("builtins").attr("round")(amount, decimals);
}

py::object format_percent(py::handle value) {
  auto n = parse_number(value);
  if (!n) return py::none();
  // Formatted with "g", so 30 gives "30%", 12.5 gives "12.5%" and 1e20 gives "1e+20%".
  PyObject* text = PyObject_Format(py::float_(*n).ptr(), py::str("g").ptr());
  if (!text) throw py::error_already_set();
  return concat(py::reinterpret_steal<py::object>(text), "%");
}

py::object format_rating(py::handle value) {
  auto n = parse_number(value);
  // The stored value is ten times the star count, so 45 becomes 4.5; negative values give None.
  if (!n || *n < 0) return py::none();
  return py::float_(*n / 10.0);
}

// ---------------------------------------------------------------- currency

py::object currency_for(py::handle site, py::handle domain_id) {
  // The domain id wins whenever it parses; the site only matters when it does not.
  require_text(site, "site");
  py::object domain = parse_int(domain_id);
  if (domain.is_none()) {
    // An empty site falls back to "US", and the lookup is case-insensitive, e.g. "gb" becomes "GB"
    // and maps to 2; any site missing from the table maps to 1.
    py::object code = PyUnicode_GET_LENGTH(site.ptr()) ? py::reinterpret_borrow<py::object>(site)
                                                       : py::str("US");
    domain = module_const("SITE_DOMAIN").attr("get")(code.attr("upper")(), 1);
  }
  py::object found = module_const("DOMAIN_CURRENCY").attr("get")(domain);
  // A parsed domain absent from DOMAIN_CURRENCY, such as 0 or 7, falls through to USD with 2
  // decimals.
  if (!found.is_none()) return found;
  return module_const("CurrencyConfig")(py::str("USD"), 2);
}

// ---------------------------------------------------------------- texts

py::str join_map_counts(py::handle value) {
  require_dict(value, "value");
  // Read as `for key, count in value.items()`: the texts come from the
  // entries' own __str__, and a record that changes size meanwhile ends the
  // walk with RuntimeError, as its own iterator does.
  py::list pieces;
  vcore::for_each_item(value, [&pieces](py::object key, py::object count) {
    // Each piece is "key:count", so {"A": 5, "B": 2} joins to "A:5, B:2" and an empty dict gives
    // "".
    py::str piece = concat(vcore::str_of(key), ":");
    PyObject* whole = PyUnicode_Concat(piece.ptr(), vcore::str_of(count).ptr());
    if (!whole) throw py::error_already_set();
    pieces.append(py::reinterpret_steal<py::object>(whole));
  });
  return join(", ", pieces);
}

py::list elements_text(py::handle list) {
  py::list texts;
  // Converts every element to text first, so the category ids come out as strings, e.g. 123
  // becomes "123".
  vcore::for_each(list, [&texts](py::object item) { texts.append(vcore::str_of(item)); });
  return texts;
}

// ---------------------------------------------------------------- rows

py::list map_count_rows(py::handle value, py::handle key_field, py::handle count_field,
                        py::handle query_name) {
  // The arguments are type-checked before the value, so a wrong field type raises even when the
  // value is not a dict.
  require_text(key_field, "key_field");
  require_text(count_field, "count_field");
  require_optional_text(query_name, "query_name");
  py::list rows;
  // Anything other than a dict, including None, gives an empty list.
  if (!PyDict_Check(value.ptr())) return rows;
  Py_ssize_t rank = 0;
  vcore::for_each_item(value, [&](py::object key, py::object count) {
    py::dict row;
    // Ranks start at 1 and follow the dict's iteration order, e.g. {"A": 5, "B": 2} gives rank 1
    // for A and rank 2 for B.
    set_item(row, "rank", py::int_(++rank));
    set_item(row, key_field, vcore::str_of(key));
    set_item(row, count_field, count);
    if (names_query(query_name)) set_item(row, "queryName", query_name);
    rows.append(row);
  });
  return rows;
}

py::list category_rows(py::handle value, py::handle query_name) {
  require_optional_text(query_name, "query_name");
  py::list rows;
  // A non-list gives no rows; otherwise index starts at 1 and counts the elements in order.
  if (!PyList_Check(value.ptr())) return rows;
  Py_ssize_t index = 0;
  vcore::for_each(elements_text(value), [&](py::object id) {
    py::dict row;
    set_item(row, "index", py::int_(++index));
    set_item(row, "categoryId", id);
    if (names_query(query_name)) set_item(row, "queryName", query_name);
    rows.append(row);
  });
  return rows;
}

// Count and joined text of a breakdown record, when the object holds one.
void add_map_summary(py::handle row, py::handle obj, const char* source, const char* count_key,
                     const char* joined_key) {
  py::object value = get_item(obj, py::str(source));
  // Only a dict value adds the two keys; a missing or non-dict value leaves the row unchanged.
  if (!PyDict_Check(value.ptr())) return;
  set_item(row, count_key, length_of(value));
  set_item(row, joined_key, join_map_counts(value));
}

py::dict main_row(py::handle obj, py::handle site, py::handle domain_id, py::handle query_name) {
  require_dict(obj, "search_insights");
  require_text(site, "site");
  require_optional_text(query_name, "query_name");
  // The currency is resolved before the copy, so a bad site raises before any row is built.
  py::object currency = currency_for(site, domain_id);
  py::object code = currency.attr("code");

  // Every presence test and value read below goes to `obj`, never to the
  // row: an input key named like a derived key must not feed the derivation.
  // dict(obj): a subclass gives its entries as dict() reads them.
  PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), obj.ptr());
  if (!copy) throw py::error_already_set();
  // row is a new dict, so writing derived keys never changes the caller's object.
  py::dict row = py::reinterpret_steal<py::dict>(copy);

  set_item(row, "rowSource", py::str("searchInsights"));
  if (names_query(query_name)) set_item(row, "queryName", query_name);
  if (!domain_id.is_none()) {
    py::object parsed = parse_int(domain_id);
    bool usable = !parsed.is_none() && vcore::truthy(parsed);
    // A domain id that parses to a nonzero int is stored as that int, e.g. "3" becomes 3; 0 or
    // unreadable text such as "abc" is stored as given.
    set_item(row, "domainId", usable ? parsed : py::reinterpret_borrow<py::object>(domain_id));
  }
  vcore::for_each(module_const("MONEY_FIELDS"), [&](py::object field) {
    // Only fields present in obj get derived keys; a present None still writes Raw None, Amount
    // None and the currency code.
    if (!has_key(obj, field)) return;
    py::object value = get_item(obj, field);
    set_item(row, concat(field, "Raw"), value);
    set_item(row, concat(field, "Amount"), format_money(value, currency));
    set_item(row, concat(field, "Currency"), code);
  });
  vcore::for_each(module_const("PERCENT_FIELDS"), [&](py::object field) {
    if (!has_key(obj, field)) return;
    // A field that is present but unreadable gets a Display of None.
    set_item(row, concat(field, "Display"), format_percent(get_item(obj, field)));
  });
  py::str rating_key("avgRating");
  if (has_key(obj, rating_key)) {
    py::object rating = get_item(obj, rating_key);
    set_item(row, "avgRatingRaw", rating);
    set_item(row, "avgRatingStars", format_rating(rating));
  }
  py::object related = get_item(obj, py::str("relatedCategories"));
  // Count and joined text are added only when relatedCategories is a list, matching the
  // category_rows test.
  if (PyList_Check(related.ptr())) {
    set_item(row, "relatedCategoryCount", length_of(related));
    set_item(row, "relatedCategoriesJoined", join(", ", elements_text(related)));
  }
  add_map_summary(row, obj, "topBrandsWithCounts", "topBrandCount", "topBrandsJoined");
  add_map_summary(row, obj, "topSellersWithCounts", "topSellerCount", "topSellersJoined");
  set_item(row, "currencyCode", code);
  set_item(row, "currencyDecimals", currency.attr("decimals"));
  // The original object itself is stored, not the copy made above.
  set_item(row, "searchInsightsRaw", obj);
  return row;
}

py::object export_of(py::handle obj, py::handle site, py::handle domain_id,
                     py::handle query_name) {
  // A non-dict gives None, so the caller gets no export at all rather than empty lists.
  if (!PyDict_Check(obj.ptr())) return py::none();
  py::list main_rows;
  // The main row is built first, so its TypeErrors for site or query_name are raised before any
  // breakdown rows are made.
  main_rows.append(main_row(obj, site, domain_id, query_name));
  py::list brands = map_count_rows(get_item(obj, py::str("topBrandsWithCounts")),
                                   py::str("brand"), py::str("productCount"), query_name);
  py::list sellers = map_count_rows(get_item(obj, py::str("topSellersWithCounts")),
                                    py::str("sellerId"), py::str("buyBoxOccurrenceCount"),
                                    query_name);
  py::list categories = category_rows(get_item(obj, py::str("relatedCategories")), query_name);
  // The arguments are passed by position, in the field order that module setup takes from kSheets.
  return module_const("FormattedSearchInsightsExport")(main_rows, brands, sellers, categories);
}

// ---------------------------------------------------------------- sheets

// The export's own lists by sheet name; `only_filled` leaves out empty ones.
py::dict sheets_of(py::handle self, bool only_filled) {
  py::dict out;
  // Keys follow kSheets order, and the values are the export's attributes themselves, so changing
  // a returned list changes the export.
  for (const auto& [sheet, field] : kSheets) {
    py::object rows = self.attr(field);
    // Only an empty list or other falsy value is skipped; with only_filled false, all four sheets
    // are always returned.
    if (only_filled && !vcore::truthy(rows)) continue;
    set_item(out, sheet, rows);
  }
  return out;
}

// ---------------------------------------------------------------- tables

py::dict site_domains() {
  constexpr std::pair<const char*, int> kSites[] = {
      {"US", 1}, {"GB", 2}, {"UK", 2}, {"DE", 3},  {"FR", 4},  {"JP", 5},
      {"CA", 6}, {"IT", 8}, {"ES", 9}, {"IN", 10}, {"MX", 11}, {"BR", 12},
  };
  py::dict table;
  for (const auto& [site, domain] : kSites) set_item(table, site, py::int_(domain));
  return table;
}

// Builds domain id to currency objects; domain 5 has 0 decimals, so format_money returns whole
// ints for it.
py::dict domain_currencies(py::handle currency_config) {
  struct Entry {
    int domain;
    const char* code;
    int decimals;
  };
  constexpr Entry kCurrencies[] = {
      {1, "USD", 2},  {2, "GBP", 2},  {3, "EUR", 2},  {4, "EUR", 2},
      {5, "JPY", 0},  {6, "CAD", 2},  {8, "EUR", 2},  {9, "EUR", 2},
      {10, "INR", 2}, {11, "MXN", 2}, {12, "BRL", 2},
  };
  py::dict table;
  for (const auto& e : kCurrencies) {
    set_item(table, py::int_(e.domain),
             currency_config(py::str(e.code), py::int_(e.decimals)));
  }
  return table;
}

py::tuple names(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  // Builds a tuple of str, which callers iterate as field names.
  return py::tuple(out);
}

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "Keepa search-insights export shaping.";
  // The dataclasses are created under this module's name.
  const std::string module_name = py::str(m.attr("__name__"));
  py::object builtins = py::module_::import("builtins");

  py::list currency_fields;
  currency_fields.append(py::make_tuple("code", builtins.attr("str")));
  currency_fields.append(py::make_tuple("decimals", builtins.attr("int")));
  py::object currency_config =
      vcore::make_dataclass("CurrencyConfig", currency_fields, module_name.c_str(), true);
  currency_config.attr("__doc__") = "A marketplace currency: ISO code and minor-unit digits.";
  m.attr("CurrencyConfig") = currency_config;

  py::list export_fields;
  for (const auto& entry : kSheets) {
    // The field names come from kSheets, so the dataclass fields and sheets_of always name the
    // same four lists.
    export_fields.append(py::make_tuple(entry.second, builtins.attr("list")));
  }
  py::object export_cls = vcore::make_dataclass("FormattedSearchInsightsExport", export_fields,
                                              module_name.c_str(), false);
  export_cls.attr("__doc__") = "The main row and breakdown rows of one search-insights object.";
  // extra_sheets and to_dict differ only in whether empty lists are left out.
  vcore::add_method(export_cls, "extra_sheets", {},
                    [](py::object self) { return sheets_of(self, true); },
                    "The non-empty row lists by sheet name (the export's own lists).");
  vcore::add_method(export_cls, "to_dict", {},
                    [](py::object self) { return sheets_of(self, false); },
                    "All four row lists by sheet name (the export's own lists).");
  m.attr("FormattedSearchInsightsExport") = export_cls;

  m.attr("MONEY_FIELDS") = names({"avgBuyBox", "avgBuyBox90", "avgBuyBox365", "avgBuyBoxDeviation"});
  m.attr("PERCENT_FIELDS") =
      names({"avgDeltaPercent30BuyBox", "avgDeltaPercent90BuyBox", "avgDeltaPercent30Amazon",
             "avgDeltaPercent90Amazon", "isFBAPercent", "soldByAmazonPercent", "hasCouponPercent"});
  m.attr("SITE_DOMAIN") = site_domains();
  // Must run after CurrencyConfig exists, since each table entry is built by calling it.
  m.attr("DOMAIN_CURRENCY") = domain_currencies(currency_config);

  using vcore::def;
  using vcore::keyword;
  using vcore::keyword_or;
  using vcore::positional;
  // Both public entry points use the same defaults: site "US", domain_id None and query_name None.
  def(m, "format_search_insights_export",
      {positional("search_insights"), keyword_or("site", py::str("US")),
       keyword_or("domain_id", py::none()), keyword_or("query_name", py::none())},
      &export_of,
      "Main row and breakdown rows of a search-insights object (None for a non-dict).");
  def(m, "format_search_insights_object",
      {positional("search_insights"), keyword_or("site", py::str("US")),
       keyword_or("domain_id", py::none()), keyword_or("query_name", py::none())},
      &main_row,
      "The main export row of a search-insights object.");

  // The underscore-prefixed functions expose internal steps one by one, with the same checks and
  // results as when used inside the export.
  def(m, "_currency_for", {keyword("site"), keyword_or("domain_id", py::none())}, &currency_for);
  def(m, "_map_count_rows",
      {positional("value"), keyword("key_field"), keyword("count_field"), keyword("query_name")},
      &map_count_rows);
  def(m, "_category_rows", {positional("value"), keyword("query_name")}, &category_rows);
  def(m, "_format_money", {positional("value"), positional("currency")}, &format_money);
  def(m, "_format_percent", {positional("value")}, &format_percent);
  def(m, "_format_rating", {positional("value")}, &format_rating);
  def(m, "_join_map_counts", {positional("value")}, &join_map_counts);
  // Returns the parsed value as a float, or None when it is unreadable.
  def(m, "_parse_number", {positional("value")}, [](py::handle value) -> py::object {
    auto n = parse_number(value);
    return n ? py::object(py::float_(*n)) : py::none();
  });
  def(m, "_parse_int", {positional("value")}, &parse_int);
}
