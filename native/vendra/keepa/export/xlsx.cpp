// vendra.keepa.export.xlsx: Keepa query rows written to an XLSX workbook.
//
// openpyxl runs in write-only mode: each row is handed to the library's
// stream as soon as it is built, so a sheet's columns are gathered in a first
// pass over its rows, and the frozen pane and widths are set before the
// header row (a streaming sheet writes them out with its first row).
// The row loop itself is native; the library does the XML.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using vcore::raise;

constexpr const char* kModule = "vendra.keepa.export.xlsx";
constexpr Py_ssize_t kCellLimit = 32767;
constexpr Py_ssize_t kSheetTitleLimit = 31;
constexpr const char* kMissingLibrary = "缺少 openpyxl 依赖，无法导出 XLSX";

constexpr std::pair<const char*, const char*> kFieldTitles[] = {
    {"asin", "ASIN"},
    {"asins", "ASIN列表"},
    {"parentAsin", "父ASIN"},
    {"title", "标题"},
    {"brand", "品牌"},
    {"manufacturer", "制造商"},
    {"productGroup", "产品组"},
    {"categoryTree", "类目树"},
    {"rootCategory", "根类目"},
    {"categories", "类目"},
    {"categoryId", "类目ID"},
    {"catId", "类目ID"},
    {"name", "名称"},
    {"parent", "父类目ID"},
    {"children", "子类目"},
    {"productCount", "产品数量"},
    {"highestRank", "最高排名"},
    {"sellerId", "Seller ID"},
    {"sellerName", "店铺名称"},
    {"businessName", "公司名称"},
    {"sellerBrand", "卖家品牌"},
    {"rating", "评分"},
    {"ratingCount", "评分数"},
    {"asinList", "ASIN列表"},
    {"sellerIdList", "Seller ID列表"},
    {"monthlySold", "月销量"},
    {"buyBoxSellerId", "Buy Box卖家ID"},
    {"imagesCSV", "图片CSV"},
    {"description", "描述"},
    {"features", "五点描述"},
    {"lastUpdate", "最近更新(Keepa分钟)"},
    {"lastUpdateUtc", "最近更新(UTC)"},
    {"lastUpdateUnixSeconds", "最近更新Unix秒"},
    {"lastUpdateUnixMilliseconds", "最近更新Unix毫秒"},
    {"listedSince", "上架时间(Keepa分钟)"},
    {"listedSinceUtc", "上架时间(UTC)"},
    {"lastPriceChange", "最近价格变化(Keepa分钟)"},
    {"lastPriceChangeUtc", "最近价格变化(UTC)"},
    {"stats", "统计数据"},
    {"csv", "CSV原始数据"},
    {"offers", "Offer数据"},
    {"fbaFees", "FBA费用"},
    {"variations", "变体"},
    {"eans", "EAN"},
    {"eanList", "EAN列表"},
    {"upcList", "UPC列表"},
    {"model", "型号"},
    {"color", "颜色"},
    {"size", "尺寸"},
    {"packageHeight", "包装高度"},
    {"packageLength", "包装长度"},
    {"packageWidth", "包装宽度"},
    {"packageWeight", "包装重量"},
    {"itemHeight", "商品高度"},
    {"itemLength", "商品长度"},
    {"itemWidth", "商品宽度"},
    {"itemWeight", "商品重量"},
    {"isAdultProduct", "成人产品"},
    {"isEligibleForTradeIn", "可Trade-In"},
    {"isEligibleForSuperSaverShipping", "可Super Saver配送"},
    {"trackingSince", "跟踪开始时间(Keepa分钟)"},
    {"totalResults", "总结果数"},
    {"timestamp", "响应时间戳"},
    {"tokensLeft", "剩余Token"},
    {"tokensConsumed", "消耗Token"},
    {"refillIn", "Token恢复倒计时"},
    {"refillRate", "Token恢复速率"},
    {"rowSource", "行来源"},
    {"productsRaw", "products原始数据"},
    {"sellersRaw", "sellers原始数据"},
    {"categoriesRaw", "categories原始数据"},
    {"dealsRaw", "deals原始数据"},
    {"bestSellersListRaw", "bestSellersList原始数据"},
    {"asinListRaw", "asinList原始数据"},
    {"sellerIdListRaw", "sellerIdList原始数据"},
    {"lightningDealsRaw", "lightningDeals原始数据"},
    {"trackingsRaw", "trackings原始数据"},
    {"notificationsRaw", "notifications原始数据"},
    {"value", "原始数据"},
};

constexpr const char* kExcludedFields[] = {"timestamp",  "tokensLeft", "tokensConsumed",
                                           "refillIn",   "refillRate", "rowSource"};

constexpr const char* kWideMarks[] = {"标题",     "原始数据",    "类目树",
                                      "统计数据", "CSV原始数据", "Offer数据"};
constexpr const char* kMediumMarks[] = {"ASIN", "品牌", "Seller"};

// Texts that openpyxl would store as something other than text: a leading
// "=" makes a formula, these exact texts an error value.
constexpr const char* kErrorCodes[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                       "#NAME?", "#NUM!",   "#N/A"};

py::object module_const(const char* name) { return vcore::module_attr(kModule, name); }

std::string type_name(py::handle value) {
  return vcore::utf8(py::type::of(value).attr("__name__"));
}

void require_text(py::handle value, const std::string& what) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, what + " must be a str, not " + type_name(value));
  }
}

void require_list(py::handle value, const std::string& what) {
  if (!PyList_Check(value.ptr())) {
    raise(PyExc_TypeError, what + " must be a list, not " + type_name(value));
  }
}

void require_dict(py::handle value, const std::string& what) {
  if (!PyDict_Check(value.ptr())) {
    raise(PyExc_TypeError, what + " must be a dict, not " + type_name(value));
  }
}

void require_optional_dict(py::handle value, const std::string& what) {
  if (!value.is_none() && !PyDict_Check(value.ptr())) {
    raise(PyExc_TypeError, what + " must be a dict or None, not " + type_name(value));
  }
}

bool text_is(py::handle text, const char* ascii) {
  return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

bool contains(py::handle text, const char* part) {
  int r = PySequence_Contains(text.ptr(), py::str(part).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------- rows

// Text rows name a seller in the seller scenarios and an ASIN elsewhere.
bool seller_scenario(py::handle scenario) {
  return text_is(scenario, "seller") || text_is(scenario, "top-seller");
}

py::object normalize_row(py::handle row, bool sellers) {
  if (PyDict_Check(row.ptr())) return py::reinterpret_borrow<py::object>(row);
  const char* key = PyUnicode_Check(row.ptr()) ? (sellers ? "sellerId" : "asin") : "value";
  py::dict record;
  record[key] = row;
  return record;
}

struct Column {
  py::object title;
  py::object source;
};

py::str title_for_field(py::handle titles, py::handle field) {
  require_text(field, "field name");
  py::object title = vcore::get(titles, field, field);
  require_text(title, "column title");
  return py::reinterpret_borrow<py::str>(title);
}

// Rows and their fields are read as `for row in rows` and `for field in
// record` read them, while the field tests run user code (a field's own
// __hash__ and __eq__): a record that changes size meanwhile ends the scan
// with RuntimeError, as its own iterator does.
std::vector<Column> gather_columns(py::handle rows, bool sellers) {
  py::object titles = module_const("FIELD_TITLES");
  py::object excluded = module_const("EXCLUDED_FIELDS");
  py::set seen;
  std::vector<Column> columns;
  vcore::for_each(rows, [&](py::object row) {
    py::object record = normalize_row(row, sellers);
    vcore::for_each(record, [&](py::object field) {
      if (vcore::contains(excluded, field)) return;
      int met = PySet_Contains(seen.ptr(), field.ptr());
      if (met < 0) throw py::error_already_set();
      if (met) return;
      if (PySet_Add(seen.ptr(), field.ptr()) < 0) throw py::error_already_set();
      columns.push_back({title_for_field(titles, field), field});
    });
  });
  return columns;
}

// The columns a sheet is written with: without any usable field, the one
// raw-data column.
std::vector<Column> sheet_columns(py::handle rows, bool sellers) {
  std::vector<Column> columns = gather_columns(rows, sellers);
  if (columns.empty()) {
    vcore::for_each(module_const("EMPTY_COLUMNS"), [&columns](py::object column) {
      columns.push_back({column.attr("title"), column.attr("source")});
    });
  }
  return columns;
}

// ---------------------------------------------------------------- cells

long column_width(py::handle title) {
  require_text(title, "title");
  for (const char* mark : kWideMarks) {
    if (contains(title, mark)) return 48;
  }
  for (const char* mark : kMediumMarks) {
    if (contains(title, mark)) return 18;
  }
  long length = static_cast<long>(PyUnicode_GET_LENGTH(title.ptr()));
  return std::min(std::max(2 * length + 4, 12L), 24L);
}

// Records and lists as one-line JSON text, non-ASCII kept as is.
struct JsonText {
  py::object encode;
  JsonText()
      : encode(module_const("json").attr("JSONEncoder")(py::arg("ensure_ascii") = false)
                   .attr("encode")) {}
};

py::object cell_value(py::handle value, const JsonText& json) {
  py::object out = (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))
                       ? json.encode(value)
                       : py::reinterpret_borrow<py::object>(value);
  if (PyUnicode_Check(out.ptr()) && PyUnicode_GET_LENGTH(out.ptr()) > kCellLimit) {
    PyObject* cut = PyUnicode_Substring(out.ptr(), 0, kCellLimit);
    if (!cut) throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(cut);
  }
  return out;
}

bool stored_as_other_than_text(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n < 2) return false;
  Py_UCS4 lead = PyUnicode_READ_CHAR(text, 0);
  if (lead == '=') return true;
  if (lead != '#') return false;
  for (const char* code : kErrorCodes) {
    if (PyUnicode_CompareWithASCIIString(text, code) == 0) return true;
  }
  return false;
}

// XML 1.0 has no way to write lone surrogates, U+FFFE and U+FFFF, nor the
// C0 controls other than tab, line feed and carriage return. openpyxl
// refuses those controls in cells but writes the rest out as they are, and
// in sheet titles it writes all of them: the saved file then opens nowhere.
// Refusing the text before the save keeps any earlier file at the path.
void require_writable(PyObject* text, bool check_controls, const char* what) {
  const int kind = PyUnicode_KIND(text);
  if (kind == PyUnicode_1BYTE_KIND && !check_controls) return;
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    bool bad = (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF ||
               (check_controls && c < 0x20 && c != '\t' && c != '\n' && c != '\r');
    if (bad) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      raise(PyExc_ValueError,
            std::string(what) + " holding " + code + " cannot be written to a workbook");
    }
  }
}

// The text openpyxl stores for a str value is its str(); a subclass may show
// itself as another text, so that text is what gets tested and written.
py::object stored_text(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::str shown = vcore::str_of(value);
  PyObject* exact = PyUnicode_FromObject(shown.ptr());
  if (!exact) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(exact);
}

// Keepa texts are third-party data: one that openpyxl would turn into a
// formula or an error value goes in as an explicit string cell instead.
py::object as_cell(py::handle value, py::handle sheet, py::handle write_only_cell) {
  if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object text = stored_text(value);
  require_writable(text.ptr(), false, "text");
  if (!stored_as_other_than_text(text.ptr())) return text;
  py::object cell = write_only_cell(sheet, py::arg("value") = text);
  cell.attr("data_type") = "s";
  return cell;
}

// ---------------------------------------------------------------- sheets

struct Library {
  py::object workbook;
  py::object write_only_cell;
  py::object font;
  py::object pattern_fill;
  py::object get_column_letter;
};

void write_sheet(py::handle sheet, py::handle rows, bool sellers,
                 const std::vector<Column>& columns, py::handle header_fill,
                 py::handle header_font, py::handle write_only_cell,
                 py::handle get_column_letter) {
  sheet.attr("freeze_panes") = "A2";
  py::object dimensions = sheet.attr("column_dimensions");
  for (size_t n = 0; n < columns.size(); ++n) {
    py::object letter = get_column_letter(n + 1);
    dimensions[letter].attr("width") = column_width(columns[n].title);
  }

  py::object append = sheet.attr("append");
  py::list header;
  for (const Column& column : columns) {
    py::object title = stored_text(column.title);
    require_writable(title.ptr(), false, "column title");
    py::object cell = write_only_cell(sheet, py::arg("value") = title);
    if (stored_as_other_than_text(title.ptr())) cell.attr("data_type") = "s";
    cell.attr("font") = header_font;
    cell.attr("fill") = header_fill;
    header.append(cell);
  }
  append(header);

  JsonText json;
  const Py_ssize_t width = static_cast<Py_ssize_t>(columns.size());
  // The rows are the caller's list, read as `for row in rows` reads it, and
  // each value as record.get(source) reads it.
  vcore::for_each(rows, [&](py::object row) {
    py::object record = normalize_row(row, sellers);
    py::list values(width);
    for (Py_ssize_t c = 0; c < width; ++c) {
      py::object value = cell_value(vcore::get(record, columns[c].source), json);
      PyList_SET_ITEM(values.ptr(), c, as_cell(value, sheet, write_only_cell).release().ptr());
    }
    append(values);
  });
}

py::object write_rows_sheet(py::object sheet, py::object rows, py::object scenario,
                            py::object header_fill, py::object header_font,
                            py::object write_only_cell, py::object get_column_letter) {
  require_list(rows, "rows");
  require_text(scenario, "scenario");
  bool sellers = seller_scenario(scenario);
  write_sheet(sheet, rows, sellers, sheet_columns(rows, sellers), header_fill, header_font,
              write_only_cell, get_column_letter);
  return py::none();
}

py::object columns_from_row_values(py::object rows, py::object scenario) {
  require_list(rows, "rows");
  require_text(scenario, "scenario");
  std::vector<Column> columns = gather_columns(rows, seller_scenario(scenario));
  if (columns.empty()) return module_const("EMPTY_COLUMNS");
  py::object export_column = module_const("ExportColumn");
  py::list out;
  for (const Column& column : columns) {
    out.append(export_column(py::arg("title") = column.title, py::arg("source") = column.source));
  }
  return out;
}

// ---------------------------------------------------------------- titles

py::str sheet_title(py::object scenario, py::object site, py::object params, py::object rows) {
  require_text(scenario, "scenario");
  require_text(site, "site");
  require_dict(params, "params");
  require_list(rows, "rows");
  py::object query = py::none();
  for (const char* key : {"keyword", "term", "asin", "seller"}) {
    py::object value = vcore::get(params, key);
    if (vcore::truthy(value)) {
      query = value;
      break;
    }
  }
  py::list pieces;
  pieces.append(py::str("Keepa-"));
  pieces.append(site.attr("upper")());
  pieces.append(py::str("-"));
  pieces.append(scenario);
  if (!query.is_none()) {
    pieces.append(py::str("-"));
    pieces.append(vcore::str_of(query));
  }
  const Py_ssize_t count = PyObject_Size(rows.ptr());
  if (count < 0) throw py::error_already_set();
  pieces.append(py::str("(" + std::to_string(count) + ")"));
  PyObject* title = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
  if (!title) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(title);
}

py::str safe_sheet_title(py::object value) {
  require_text(value, "sheet title");
  PyObject* text = value.ptr();
  std::vector<Py_UCS4> kept;
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    switch (c) {
      case '*': case '/': case ':': case '?': case '[': case '\\': case ']':
        continue;
      default:
        kept.push_back(c);
    }
    if (static_cast<Py_ssize_t>(kept.size()) == kSheetTitleLimit) break;
  }
  if (kept.empty()) return py::str("Keepa");
  PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                            static_cast<Py_ssize_t>(kept.size()));
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

// ---------------------------------------------------------------- export

// Library names, imported when an export starts: a missing library (or a
// missing part of it) is the host's configuration error.
Library load_library() {
  try {
    return Library{
        py::module_::import("openpyxl").attr("Workbook"),
        py::module_::import("openpyxl.cell").attr("WriteOnlyCell"),
        py::module_::import("openpyxl.styles").attr("Font"),
        py::module_::import("openpyxl.styles").attr("PatternFill"),
        py::module_::import("openpyxl.utils").attr("get_column_letter"),
    };
  } catch (py::error_already_set& e) {
    if (!vcore::error_matches(e, PyExc_ModuleNotFoundError)) throw;
    py::object cause = e.value();
    raise(module_const("KeepaConfigError"), kMissingLibrary, cause);
  }
}

// An abandoned streaming sheet leaves open generators that the garbage
// collector later finalises in any order, printing "Exception ignored" noise
// when the file goes before the row stream; closing each sheet ends them in
// order.
// The save never happened, so nothing reaches `output_path`.
void close_sheets(const std::vector<py::object>& sheets) {
  for (const py::object& sheet : sheets) {
    try {
      sheet.attr("close")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

struct SheetPlan {
  py::object title;
  py::object rows;
  std::vector<Column> columns;
};

py::object export_rows_to_xlsx(py::object rows, py::object output_path, py::object scenario,
                               py::object site, py::object params, py::object extra_sheets) {
  // Everything that can be refused is refused here, before the library is
  // loaded or any folder is made: a bad call leaves the disk as it was.
  require_list(rows, "rows");
  require_text(scenario, "scenario");
  require_text(site, "site");
  require_optional_dict(params, "params");
  require_optional_dict(extra_sheets, "extra_sheets");
  py::object path = py::module_::import("pathlib").attr("Path")(output_path);

  bool sellers = seller_scenario(scenario);
  py::object title_params = vcore::truthy(params) ? params : py::object(py::dict());
  std::vector<SheetPlan> plans;
  plans.push_back({safe_sheet_title(sheet_title(scenario, site, title_params, rows)), rows,
                   sheet_columns(rows, sellers)});
  require_writable(plans.back().title.ptr(), true, "sheet title");
  if (!extra_sheets.is_none()) {
    vcore::for_each_item(extra_sheets, [&](py::object name, py::object sheet_rows) {
      require_text(name, "extra sheet name");
      if (!vcore::truthy(sheet_rows)) return;
      require_list(sheet_rows, "rows of extra sheet " + vcore::utf8(vcore::repr_of(name)));
      plans.push_back({safe_sheet_title(name), sheet_rows, sheet_columns(sheet_rows, sellers)});
      require_writable(plans.back().title.ptr(), true, "sheet title");
    });
  }

  Library lib = load_library();
  path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object workbook = lib.workbook(py::arg("write_only") = true);
  py::object header_fill = lib.pattern_fill("solid", py::arg("fgColor") = "EAF2F8");
  py::object header_font = lib.font(py::arg("bold") = true);
  std::vector<py::object> sheets;
  try {
    for (const SheetPlan& plan : plans) {
      sheets.push_back(workbook.attr("create_sheet")(py::arg("title") = plan.title));
      write_sheet(sheets.back(), plan.rows, sellers, plan.columns, header_fill, header_font,
                  lib.write_only_cell, lib.get_column_letter);
    }
    workbook.attr("save")(output_path);
  } catch (py::error_already_set&) {
    close_sheets(sheets);
    throw;
  }

  py::object resolved = path.attr("resolve")();
  return module_const("KeepaExportResult")(py::arg("path") = vcore::str_of(resolved),
                                           py::arg("filename") = resolved.attr("name"),
                                           py::arg("url") = resolved.attr("as_uri")());
}

// ---------------------------------------------------------------- constants

py::dict field_titles() {
  py::dict titles;
  for (const auto& [field, title] : kFieldTitles) titles[field] = py::str(title);
  return titles;
}

py::frozenset excluded_fields() {
  py::set fields;
  for (const char* field : kExcludedFields) fields.add(py::str(field));
  return py::frozenset(fields);
}

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "Keepa XLSX export.";
  const std::string module_name = py::str(m.attr("__name__"));
  vcore::bind_host(m, "vendra.keepa.domain.exceptions", {"KeepaConfigError"});
  vcore::bind_host(m, "vendra.keepa.domain.models", {"KeepaExportResult"});
  m.attr("json") = py::module_::import("json");

  py::object text_type = py::module_::import("builtins").attr("str");
  py::list column_fields;
  column_fields.append(py::make_tuple("title", text_type));
  column_fields.append(py::make_tuple("source", text_type));
  py::object export_column = vcore::make_dataclass("ExportColumn", column_fields, module_name.c_str(), true);
  export_column.attr("__doc__") = "One sheet column: its header title and the field it reads.";
  m.attr("ExportColumn") = export_column;

  py::list empty_columns;
  empty_columns.append(export_column(py::arg("title") = "原始数据", py::arg("source") = "value"));
  m.attr("EMPTY_COLUMNS") = empty_columns;
  m.attr("EXCLUDED_FIELDS") = excluded_fields();
  m.attr("EXCEL_CELL_LIMIT") = py::int_(kCellLimit);
  m.attr("FIELD_TITLES") = field_titles();

  using vcore::def;
  using vcore::keyword;
  using vcore::keyword_or;
  using vcore::positional;
  def(m, "export_rows_to_xlsx",
      {keyword("rows"), keyword("output_path"), keyword("scenario"),
       keyword_or("site", py::str("US")), keyword_or("params", py::none()),
       keyword_or("extra_sheets", py::none())},
      &export_rows_to_xlsx, "Write Keepa rows (and extra sheets) to an XLSX workbook.");

  def(m, "_write_rows_sheet",
      {keyword("sheet"), keyword("rows"), keyword("scenario"), keyword("header_fill"),
       keyword("header_font"), keyword("write_only_cell"), keyword("get_column_letter")},
      &write_rows_sheet);
  def(m, "_columns_from_row_values", {positional("rows"), keyword("scenario")},
      &columns_from_row_values);
  def(m, "_normalize_row", {positional("row"), keyword("scenario")},
      [](py::object row, py::object scenario) {
        require_text(scenario, "scenario");
        return normalize_row(row, seller_scenario(scenario));
      });
  def(m, "_cell_value", {positional("value")},
      [](py::object value) { return cell_value(value, JsonText()); });
  def(m, "_sheet_title",
      {keyword("scenario"), keyword("site"), keyword("params"), keyword("rows")}, &sheet_title);
  def(m, "_safe_sheet_title", {positional("value")}, &safe_sheet_title);
  def(m, "_column_width", {positional("title")},
      [](py::handle title) { return py::int_(column_width(title)); });
  def(m, "_title_for_field", {positional("field")},
      [](py::object field) { return title_for_field(module_const("FIELD_TITLES"), field); });
}
