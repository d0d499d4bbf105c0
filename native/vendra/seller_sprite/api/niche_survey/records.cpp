// Market records: the main row's 31 keys and the detail row's figures.
#include "niche_survey.hpp"

#include "core/args.hpp"

#include <string>

namespace niche {

namespace {

// Where market links point: the market-analysis page with its market query.
constexpr const char* kMarketPageMarker = "/v3/market-research?marketId=";

// Gives the type's own name, so the TypeError messages below read like the interpreter's "must be
// X, not Y".
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Raises TypeError worded like a built-in argument check; PyDict_Check also accepts dict
// subclasses.
void require_dict(py::handle value, const char* function, const char* argument) {
  if (!PyDict_Check(value.ptr())) {
    vcore::raise(PyExc_TypeError, std::string(function) + "() argument '" + argument +
                                      "' must be dict, not " + type_name(value));
  }
}

// Same check for str; str subclasses pass too.
void require_text(py::handle value, const char* function, const char* argument) {
  if (!PyUnicode_Check(value.ptr())) {
    vcore::raise(PyExc_TypeError, std::string(function) + "() argument '" + argument +
                                      "' must be str, not " + type_name(value));
  }
}

// record.get(key[, fallback]): a dict subclass answers through its own get().
// The value is held: testing or reading it may run code that removes it from
// the record.
using vcore::get;

// Plain code-point comparison with no case folding; an empty prefix always matches.
bool starts_with(const Chars& s, const Chars& prefix) {
  if (prefix.size > s.size) return false;
  for (Py_ssize_t i = 0; i < prefix.size; ++i) {
    if (s[i] != prefix[i]) return false;
  }
  return true;
}

// True only when s[begin:end] has exactly the code points of `other`; a length mismatch returns at
// once.
bool equals_range(const Chars& s, Py_ssize_t begin, Py_ssize_t end, const Chars& other) {
  if (end - begin != other.size) return false;
  for (Py_ssize_t i = 0; i < other.size; ++i) {
    if (s[begin + i] != other[i]) return false;
  }
  return true;
}

// The UTF-8 literal is made into a str first, so non-ASCII literals such as "›" compare code point
// by code point.
bool equals(const Chars& s, const char* literal) {
  py::str other(literal);
  return equals_range(s, 0, s.size, Chars(other.ptr()));
}

// "(abc)" and "()" are bracketed; a lone "(" is not, because two characters are needed.
bool is_bracketed(const Chars& s) { return s.size >= 2 && s[0] == '(' && s[s.size - 1] == ')'; }

// The lines of a cell record (a missing, null or empty "lines" is no lines),
// or a list of lines handed over directly.
class Lines {
 public:
  // Rejects a non-dict cell with the caller's function name in the message; a truthy "lines" must
  // be iterable, or PySequence_Tuple raises.
  static Lines of_cell(py::handle cell, const char* function) {
    require_dict(cell, function, "cell");
    Lines lines;
    py::object value = get(cell, "lines");
    if (vcore::truthy(value)) lines.seq_ = snapshot(value.ptr());
    return lines;
  }

  // Only a list or list subclass is taken; an empty list gives size 0 just as a missing "lines"
  // does.
  static Lines of_list(py::handle list, const char* function) {
    if (!PyList_Check(list.ptr())) {
      vcore::raise(PyExc_TypeError, std::string(function) +
                                        "() argument 'lines' must be list, not " + type_name(list));
    }
    Lines lines;
    lines.seq_ = snapshot(list.ptr());
    return lines;
  }

  // With no snapshot taken, the cell counts as having no lines.
  Py_ssize_t size() const { return seq_ ? PyTuple_GET_SIZE(seq_.ptr()) : 0; }

  // No bounds check: callers keep 0 <= i < size(). The borrowed tuple item becomes an owned
  // reference.
  py::object item(Py_ssize_t i) const {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq_.ptr(), i));
  }

  // Lines whose code points are read through Chars must be str; any other item raises TypeError
  // here.
  py::object text(Py_ssize_t i) const {
    py::object line = item(i);
    if (!PyUnicode_Check(line.ptr())) {
      vcore::raise(PyExc_TypeError, "cell lines must be str, not " + type_name(line));
    }
    return line;
  }

  // "\n".join(lines)
  py::str joined() const {
    // PyUnicode_Join raises TypeError if any snapshot item is not str.
    if (!seq_) return py::str("");
    py::str separator("\n");
    PyObject* r = PyUnicode_Join(separator.ptr(), seq_.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
  }

 private:
  // A tuple of the lines: str() of an odd line may run code that changes the
  // caller's list while it is being read.
  static py::object snapshot(PyObject* value) {
    PyObject* tuple = PySequence_Tuple(value);
    if (!tuple) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(tuple);
  }

  py::object seq_;
};

// Works like lines[index], except that an index past the end gives "". With 3 lines, index 5 gives
// "", -1 gives lines[2], and -4 raises IndexError.
py::object nth(const Lines& lines, py::handle index_obj) {
  if (!PyLong_Check(index_obj.ptr())) {
    vcore::raise(PyExc_TypeError, "_nth() argument 'index' must be int, not " + type_name(index_obj));
  }
  // With no overflow exception given, a huge positive index clamps and gives "", and a huge
  // negative one clamps and raises IndexError.
  Py_ssize_t index = PyNumber_AsSsize_t(index_obj.ptr(), nullptr);  // clamps huge values
  if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (index >= lines.size()) return py::str("");
  if (index < 0) index += lines.size();
  if (index < 0) vcore::raise(PyExc_IndexError, "list index out of range");
  return lines.item(index);
}

// Only non-negative indexes reach here, so a missing line simply gives "".
py::object line_or_empty(const Lines& lines, Py_ssize_t index) {
  return index < lines.size() ? lines.item(index) : py::str("");
}

// None when the line is missing; otherwise number_of decides, so a line without a figure follows
// its rules.
py::object number_at(const Lines& lines, Py_ssize_t index) {
  return index < lines.size() ? number_of(lines.item(index)) : py::none();
}

// ---------------------------------------------------------------- main-row cells

py::object market_title(const Lines& lines) {
  // Skips lines that begin with U+7B2C and bracketed lines. For ["第3名", "Lamps", "(X)"] the result
  // is "Lamps"; with no other line it is "".
  for (Py_ssize_t i = 0; i < lines.size(); ++i) {
    py::object line = lines.text(i);
    Chars c(line.ptr());
    if (c.size > 0 && c[0] == 0x7b2c) continue;  // "第3名": the rank badge
    if (is_bracketed(c)) continue;
    return line;
  }
  return py::str("");
}

// Scans from the last line, so the last bracketed line wins, and its brackets are removed: "(X)"
// gives "X".
py::object market_cn(const Lines& lines) {
  for (Py_ssize_t i = lines.size() - 1; i >= 0; --i) {
    py::object line = lines.text(i);
    Chars c(line.ptr());
    if (is_bracketed(c)) return substring(line, 1, c.size - 1);
  }
  return py::str("");
}

// Takes the last line with any decimal digit under str.isdecimal rules; "" when there is none,
// which avPrice then passes to number_of.
py::object last_number_line(const Lines& lines) {
  for (Py_ssize_t i = lines.size() - 1; i >= 0; --i) {
    py::object line = lines.text(i);
    if (has_decimal(Chars(line.ptr()))) return line;
  }
  return py::str("");
}

// A line matches when it equals the label once trailing colons are dropped, so "商品:" and "商品::"
// both match "商品". The last line is never tried, because its value would be on the line after it.
// The first match decides: a value that is not numeric gives None, and the search does not go on.
// A numeric value comes back as float.
py::object percent_after_label(const Lines& lines, py::handle label) {
  Chars wanted(label.ptr());
  for (Py_ssize_t i = 0; i + 1 < lines.size(); ++i) {
    py::object line = lines.text(i);
    Chars c(line.ptr());
    Py_ssize_t end = c.size;
    while (end > 0 && c[end - 1] == ':') --end;
    if (!equals_range(c, 0, end, wanted)) continue;
    py::object value = number_of(lines.item(i + 1));
    if (value.is_none()) return value;
    PyObject* real = PyNumber_Float(value.ptr());
    if (!real) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(real);
  }
  return py::none();
}

// The figure of the first "<label>\s*([\d,.]+)" (with percent: "...+%)")
// match in `text`; "" without one. Giving back blanks or digits never lets
// such a pattern match elsewhere, so the first fit after a label decides.
py::object labelled_figure(py::handle text, const char* label_text, bool percent) {
  // For "FBA: 45.5%" and label "FBA:" the match starts after the label, skips the blank and takes
  // "45.5"; with percent set, "%" must follow and is included, giving "45.5%". Had the text been
  // "FBA: 45.5 …", this label position would fail and the search would go on.
  py::str label(label_text);
  Chars s(text.ptr());
  Py_ssize_t label_size = PyUnicode_GET_LENGTH(label.ptr());
  Py_ssize_t from = 0;
  // from may equal size, so an empty text or a label at the very end is still searched once.
  while (from <= s.size) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), label.ptr(), from, s.size, 1);
    // PyUnicode_Find returns -2 on error and -1 when the label is not found.
    if (at == -2) throw py::error_already_set();
    if (at < 0) break;
    Py_ssize_t begin = at + label_size;
    while (begin < s.size && is_space(s[begin])) ++begin;
    Py_ssize_t end = begin;
    while (end < s.size && (s[end] == ',' || s[end] == '.' || is_decimal(s[end]))) ++end;
    if (end > begin && (!percent || (end < s.size && s[end] == '%'))) {
      return substring(text, begin, percent ? end + 1 : end);
    }
    // Starts again one code point past the failed label, so later occurrences of the label are
    // tried in order.
    from = at + 1;
  }
  return py::str("");
}

// Joining with "\n" lets a label and its figure on separate lines still match, because the blank
// skip treats newline as white space.
py::dict labelled_figures(const Lines& lines, const char* const (&labels)[3],
                          const char* const (&keys)[3], bool percent) {
  py::str joined = lines.joined();
  py::dict out;
  // Each of the three keys is always set, to number_of of the figure, or of "" when the label is
  // absent.
  for (int i = 0; i < 3; ++i) out[keys[i]] = number_of(labelled_figure(joined, labels[i], percent));
  return out;
}

py::dict sample_counts(const Lines& lines) {
  return labelled_figures(lines, {"商品:", "品牌:", "卖家:"},
                          {"sampleProducts", "sampleBrands", "sampleSellers"}, false);
}

// The percent form requires "%" right after the digits, so "FBA: 40" alone yields number_of("").
py::dict seller_type_ratios(const Lines& lines) {
  return labelled_figures(lines, {"FBA:", "AMZ:", "FBM:"}, {"fbaRatio", "amzRatio", "fbmRatio"},
                          true);
}

// ---------------------------------------------------------------- detail cell

bool is_value(py::handle value) {
  // " N/A " and "12%" count as values; a blank line or a dash does not. has_decimal scans the
  // whole string, which is fine because the trimmed blanks hold no digits.
  Chars c(value.ptr());
  Py_ssize_t begin = 0, end = c.size;
  strip_range(c, begin, end);
  if (begin == end) return false;
  return is_not_available(c, begin, end) || has_decimal(c);
}

// The two labels are recognised with surrounding blanks and any trailing colons ignored.
bool is_secondary_value_label(py::handle value) {
  Chars c(value.ptr());
  Py_ssize_t begin = 0, end = c.size;
  strip_range(c, begin, end);
  while (end > begin && c[end - 1] == ':') --end;
  py::str average("同类目均值"), ratio("同类目搜索购买比");
  return equals_range(c, begin, end, Chars(average.ptr())) ||
         equals_range(c, begin, end, Chars(ratio.ptr()));
}

// The text after `label` on its line, without blanks at both ends.
py::str rest_after(py::handle line, Py_ssize_t label_size) {
  // Precondition: the line starts with the label, so label_size is within the line.
  Chars c(line.ptr());
  Py_ssize_t begin = label_size, end = c.size;
  strip_range(c, begin, end);
  return substring(line, begin, end);
}

// Starts after the first line that equals the label exactly and skips "›" and "市场分析" separator
// lines. It stops at the first line containing ":" (the next label) and joins the rest with ":".
// Example: label, "A", "›", "B", "平均重量:" gives "A:B"; with no label line the result is "".
py::str path_after(const Lines& lines, py::handle label) {
  Chars wanted(label.ptr());
  Py_ssize_t start = -1;
  for (Py_ssize_t i = 0; i < lines.size() && start < 0; ++i) {
    py::object line = lines.text(i);
    Chars c(line.ptr());
    if (equals_range(c, 0, c.size, wanted)) start = i + 1;
  }
  if (start < 0) return py::str("");
  py::list taken;
  for (Py_ssize_t i = start; i < lines.size(); ++i) {
    py::object line = lines.text(i);
    Chars c(line.ptr());
    if (equals(c, "›") || equals(c, "市场分析")) continue;
    if (has_char(c, ':')) break;
    taken.append(line);
  }
  return py::str(":").attr("join")(taken);
}

// Text after the label on the same line wins. Otherwise the next three lines are searched for one
// that has a digit and no colon, for example ["平均毛利率:", "32%"] gives "32%". If that fails, the
// search goes on to any later line starting with the label.
py::object value_after(const Lines& lines, py::handle label) {
  Chars wanted(label.ptr());
  for (Py_ssize_t i = 0; i < lines.size(); ++i) {
    py::object line = lines.text(i);
    if (!starts_with(Chars(line.ptr()), wanted)) continue;
    py::str rest = rest_after(line, wanted.size);
    if (PyUnicode_GET_LENGTH(rest.ptr()) > 0) return rest;
    for (Py_ssize_t k = i + 1; k < lines.size() && k <= i + 3; ++k) {
      py::object next = lines.text(k);
      Chars c(next.ptr());
      if (c.size > 0 && !has_char(c, ':') && has_decimal(c)) return next;
    }
  }
  return py::str("");
}

// Only the first line starting with the label is used; text after the label on that line counts as
// the first value. ["搜索购买比:", "12.3", "同类目搜索购买比:", "8.1"] with count 2 gives ["12.3", "8.1"],
// because the secondary label is stepped over.
py::list values_after(const Lines& lines, py::handle label, Py_ssize_t count) {
  Chars wanted(label.ptr());
  py::list values;
  Py_ssize_t at = 0;
  while (at < lines.size() && !starts_with(Chars(lines.text(at).ptr()), wanted)) ++at;
  if (at == lines.size()) return values;
  py::str rest = rest_after(lines.text(at), wanted.size);
  if (PyUnicode_GET_LENGTH(rest.ptr()) > 0) values.append(rest);
  for (Py_ssize_t i = at + 1; i < lines.size(); ++i) {
    // The count is checked before each following line is read, not before the value taken from the
    // label line.
    if (static_cast<Py_ssize_t>(values.size()) >= count) break;
    py::object line = lines.text(i);
    bool value = is_value(line);
    if (has_char(Chars(line.ptr()), ':') && !value && !is_secondary_value_label(line)) break;
    if (value) values.append(line);
  }
  return values;
}

// Sets row["nodeIdPath"] and, with a market tip, row["marketPath"] from the
// last link of the cell that points at a market page.
void merge_market_link(py::handle row, py::handle cell) {
  // Every link must be a dict whose "href" is str; a missing href becomes "". Of the links that
  // contain both the market marker and "nodeIdPath=", the last one in the list is kept.
  py::object links = get(cell, "links");
  if (!vcore::truthy(links)) return;
  py::str marker(kMarketPageMarker), node_query("nodeIdPath="), none_given("");
  py::object market_link;
  py::object href;
  vcore::for_each(links, [&](py::object link) {
    if (!PyDict_Check(link.ptr())) {
      vcore::raise(PyExc_TypeError, "cell links must be dicts, not " + type_name(link));
    }
    py::object text = get(link, "href", none_given);
    require_text(text, "_merge_detail_row", "href");
    int has_marker = PyUnicode_Contains(text.ptr(), marker.ptr());
    int has_query = has_marker == 1 ? PyUnicode_Contains(text.ptr(), node_query.ptr()) : 0;
    // PyUnicode_Contains returns -1 on error; that error is raised here, whichever of the two
    // checks set it.
    if (has_marker < 0 || has_query < 0) throw py::error_already_set();
    if (has_query) {
      market_link = std::move(link);
      href = std::move(text);
    }
  });
  if (!market_link) return;

  // urlsplit and parse_qs are read through own_attr, so a patched module attribute is used.
  // parse_qs maps each name to a list and the first entry is taken; a missing name leaves
  // nodeIdPath as "".
  py::object query = own_attr("urlsplit")(href).attr("query");
  py::object pairs = own_attr("parse_qs")(query);
  py::object values = pairs.attr("get")("nodeIdPath");
  py::object node_id_path = py::str("");
  if (!values.is_none()) node_id_path = values[py::int_(0)];
  row[py::str("nodeIdPath")] = node_id_path;

  // A missing tip becomes "" and never holds the label, so marketPath is left untouched. For
  // "查询该市场: A › B" the text after the first label is stripped and becomes "A:B".
  py::object tips = get(market_link, "data-tips", none_given);
  require_text(tips, "_merge_detail_row", "data-tips");
  py::str tip_label("查询该市场:");
  int has_tip = PyUnicode_Contains(tips.ptr(), tip_label.ptr());
  if (has_tip < 0) throw py::error_already_set();
  if (has_tip) {
    py::object path = tips.attr("split")(tip_label, 1)[py::int_(1)];
    row[py::str("marketPath")] = path.attr("strip")().attr("replace")(" › ", ":");
  }
}

}  // namespace

// ---------------------------------------------------------------- records

py::dict parse_main_row(py::handle cells) {
  // Only cells 0 to 13 are read, and each must be a dict. A shorter sequence makes
  // PySequence_GetItem raise IndexError.
  std::vector<Lines> cell;
  for (Py_ssize_t k = 0; k < 14; ++k) {
    PyObject* item = PySequence_GetItem(cells.ptr(), k);
    if (!item) throw py::error_already_set();
    cell.push_back(Lines::of_cell(py::reinterpret_steal<py::object>(item), "_parse_main_row"));
  }
  // Keys keep this order; the update calls below add six more, for 31 in all.
  py::dict record = vcore::dict_of({
      {"rank", number_at(cell[0], 0)},
      {"market", market_title(cell[1])},
      {"marketCn", market_cn(cell[1])},
      {"sampleQuantity", cell[2].joined()},
      {"totalSales", number_at(cell[3], 0)},
      {"avgSales", number_at(cell[4], 0)},
      {"headListingAvgSales", number_at(cell[4], 1)},
      {"monopoly", number_at(cell[4], 2)},
      {"avgRevenue", number_at(cell[5], 0)},
      {"headListingAvgRevenue", number_at(cell[5], 1)},
      {"avgReviews", number_at(cell[6], 0)},
      {"avgRating", number_at(cell[6], 1)},
      {"avgBsr", number_at(cell[7], 0)},
      {"headListingAvgBsr", number_at(cell[7], 1)},
      {"avgSellers", number_at(cell[8], 0)},
      {"avgPrice", number_of(last_number_line(cell[8]))},
      {"sellerTypes", cell[9].joined()},
      {"productConcentration", percent_after_label(cell[10], py::str("商品"))},
      {"brandConcentration", percent_after_label(cell[10], py::str("品牌"))},
      {"sellerConcentration", percent_after_label(cell[10], py::str("卖家"))},
      {"newCount", number_at(cell[11], 0)},
      {"newRatio", number_at(cell[11], 1)},
      {"totalProducts", number_at(cell[12], 0)},
      {"returnRate", line_or_empty(cell[13], 0)},
      {"categoryReturnRate", line_or_empty(cell[13], 1)},
  });
  // sample_counts and seller_type_ratios read the same cells as sampleQuantity and sellerTypes,
  // which keep the joined text as it stands.
  record.attr("update")(sample_counts(cell[2]));
  record.attr("update")(seller_type_ratios(cell[9]));
  return record;
}

// Fills `row` in place: link fields first, then labelled figures from the cell's lines. Weight,
// volume and seller location stay text; the other figures go through number_of.
void merge_detail_row(py::handle row, py::handle cell) {
  require_dict(row, "_merge_detail_row", "row");
  require_dict(cell, "_merge_detail_row", "cell");
  merge_market_link(row, cell);
  Lines lines = Lines::of_cell(cell, "_merge_detail_row");
  auto set = [&](const char* key, py::object value) { row[py::str(key)] = value; };
  auto figure = [&](const char* label) { return value_after(lines, py::str(label)); };

  set("marketPathCn", path_after(lines, py::str("市场路径(中文):")));
  set("ebcRatio", number_of(figure("A+数量占比:")));
  set("newAvgReviews", number_of(figure("新品平均评分数:")));
  set("newAvgPrice", number_of(figure("新品平均价格:")));
  set("newAvgRating", number_of(figure("新品平均星级:")));
  set("newAvgSales", number_of(figure("新品月均销量:")));
  set("newAvgRevenue", number_of(figure("新品月均销售额:")));
  set("avgWeight", figure("平均重量:"));
  set("avgVolume", figure("平均体积:"));
  set("avgProfit", number_of(figure("平均毛利率:")));
  set("sellerNation", figure("卖家所属地:"));
  // The two search-purchase keys are set only when values are found, unlike the keys above, which
  // are always written.
  py::list ratios = values_after(lines, py::str("搜索购买比:"), 2);
  if (ratios.size() >= 1) set("searchPurchaseRatio", ratios[0]);
  if (ratios.size() >= 2) set("categorySearchPurchaseRatio", ratios[1]);
}

// Exposes the record helpers under underscored names. Each wrapper checks its arguments and names
// the exposed function in its TypeError.
void register_records(py::module_& m) {
  using vcore::def;
  using vcore::keyword;
  using vcore::positional;
  auto cell_lines = [](py::handle cell, const char* function) {
    return Lines::of_cell(cell, function);
  };
  auto text_arg = [](py::handle value, const char* function, const char* argument) {
    require_text(value, function, argument);
    return value;
  };

  // Same as _nth(cell, 0): an empty cell gives "".
  def(m, "_first", {positional("cell")}, [=](py::object cell) {
    return nth(cell_lines(cell, "_first"), py::int_(0));
  });
  def(m, "_nth", {positional("cell"), positional("index")}, [=](py::object cell, py::object index) {
    return nth(cell_lines(cell, "_nth"), index);
  });
  def(m, "_join_lines", {positional("cell")}, [=](py::object cell) {
    return cell_lines(cell, "_join_lines").joined();
  });

  def(m, "_parse_main_row", {positional("cells")}, &parse_main_row);
  def(m, "_market_title", {positional("cell")}, [=](py::object cell) {
    return market_title(cell_lines(cell, "_market_title"));
  });
  def(m, "_market_cn", {positional("cell")}, [=](py::object cell) {
    return market_cn(cell_lines(cell, "_market_cn"));
  });
  def(m, "_sample_counts", {positional("cell")}, [=](py::object cell) {
    return sample_counts(cell_lines(cell, "_sample_counts"));
  });
  def(m, "_seller_type_ratios", {positional("cell")}, [=](py::object cell) {
    return seller_type_ratios(cell_lines(cell, "_seller_type_ratios"));
  });
  def(m, "_percent_after_label", {positional("cell"), positional("label")},
      [=](py::object cell, py::object label) {
        Lines lines = cell_lines(cell, "_percent_after_label");
        return percent_after_label(lines, text_arg(label, "_percent_after_label", "label"));
      });
  def(m, "_last_number_line", {positional("cell")}, [=](py::object cell) {
    return last_number_line(cell_lines(cell, "_last_number_line"));
  });

  def(m, "_merge_detail_row", {positional("row"), positional("cell")},
      [](py::object row, py::object cell) { merge_detail_row(row, cell); });
  def(m, "_path_after", {positional("lines"), positional("label")},
      [=](py::object lines, py::object label) {
        Lines list = Lines::of_list(lines, "_path_after");
        return path_after(list, text_arg(label, "_path_after", "label"));
      });
  def(m, "_value_after", {positional("lines"), positional("label")},
      [=](py::object lines, py::object label) {
        Lines list = Lines::of_list(lines, "_value_after");
        return value_after(list, text_arg(label, "_value_after", "label"));
      });
  def(m, "_values_after", {positional("lines"), positional("label"), keyword("count")},
      [=](py::object lines, py::object label, py::object count) {
        Lines list = Lines::of_list(lines, "_values_after");
        text_arg(label, "_values_after", "label");
        // PyLong_Check also accepts bool, so True reads as a count of 1.
        if (!PyLong_Check(count.ptr())) {
          vcore::raise(PyExc_TypeError, "_values_after() argument 'count' must be int, not " +
                                            type_name(count));
        }
        // With no overflow exception given, a huge count clamps instead of raising.
        Py_ssize_t wanted = PyNumber_AsSsize_t(count.ptr(), nullptr);
        if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
        return values_after(list, label, wanted);
      });
  def(m, "_is_value", {positional("value")}, [=](py::object value) {
    return is_value(text_arg(value, "_is_value", "value"));
  });
  def(m, "_is_secondary_value_label", {positional("value")}, [=](py::object value) {
    return is_secondary_value_label(text_arg(value, "_is_secondary_value_label", "value"));
  });
}

}  // namespace niche
