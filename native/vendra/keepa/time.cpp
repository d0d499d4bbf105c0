// vendra.keepa.time: Keepa minute conversions and the response time walk.
//
// Keepa stores times as minutes since 2011-01-01T00:00:00Z. The walk copies a
// decoded response and adds, beside every key holding such a minute value,
// its Unix seconds, Unix milliseconds and UTC text, and beside a product's
// "csv" histories a copy with the time positions converted.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

namespace py = pybind11;
using vcore::raise;

constexpr long long kOffsetMinutes = 21564000;
constexpr double kMaxMinute = 20000000.0;

constexpr std::string_view kSkipKeys[] = {"timestamp", "requesttime", "processingtimeinms",
                                          "refillin",  "refillrate",  "tokensleft",
                                          "tokensconsumed"};
constexpr std::string_view kExactKeys[] = {
    "lastupdate",     "lastpricechange", "lastratingupdate", "laststockupdate", "lastoffersupdate",
    "tracking since", "trackingsince",   "listedsince",      "lastseen"};

// ---------------------------------------------------------------- reading

// The readings below note each call into Python code before they make it (a
// value's text form or __float__, a key's hash or own methods, a list
// subclass's own methods): such code may change, or make, what the walk has
// still to read. Exact lists and records of texts and numbers are read
// without any.

// Notes that reading `list` goes through a list subclass's own methods.
void note_list_reading(py::handle list) {
  if (!PyList_CheckExact(list.ptr())) vcore::note_user_code();
}

// The text form that float() is given: str values as they are, other
// values through str(), trimmed by str.strip itself (a subclass's own strip
// could hand back anything, and what follows reads the result as a str).
double parse_text(py::handle value) {
  py::object text = vcore::is_str(value) ? py::reinterpret_borrow<py::object>(value)
                                         : py::object(vcore::str_of(value));
  py::object stripped = py::reinterpret_steal<py::object>(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "strip", "O", text.ptr()));
  if (!stripped) throw py::error_already_set();
  if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) {
    raise(PyExc_ValueError, "Keepa time cannot be empty");
  }
  py::object number = py::reinterpret_steal<py::object>(PyFloat_FromString(stripped.ptr()));
  if (!number) throw py::error_already_set();
  return PyFloat_AS_DOUBLE(number.ptr());
}

double parse_keepa_time(py::handle value) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v)) raise(PyExc_ValueError, "Keepa time cannot be a boolean");
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (PyLong_CheckExact(v)) {
    double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  if (PyFloat_Check(v) || PyLong_Check(v)) {
    // float(value): a subclass answers through its own __float__.
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(v));
    if (!number) throw py::error_already_set();
    return PyFloat_AS_DOUBLE(number.ptr());
  }
  return parse_text(value);
}

// The reading of a value when it is a minute value. Texts of records, lists
// and tuples (and "None") never hold a number, so they are not formed; a
// reading that fails for any reason is no minute value, so an integer too
// large for a double is left unconverted instead of ending the walk.
std::optional<double> minute_value(py::handle value) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v) || v == Py_None || PyDict_CheckExact(v) || PyList_CheckExact(v) ||
      PyTuple_CheckExact(v)) {
    return std::nullopt;
  }
  double m;
  if (PyFloat_CheckExact(v)) {
    m = PyFloat_AS_DOUBLE(v);
  } else if (PyLong_CheckExact(v)) {
    m = PyLong_AsDouble(v);
    if (m == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
  } else {
    // A text is trimmed and read by str's own methods; anything else asks
    // its own methods.
    if (!PyUnicode_Check(v)) vcore::note_user_code();
    try {
      m = parse_keepa_time(value);
    } catch (py::error_already_set& e) {
      if (vcore::error_matches(e, PyExc_ValueError) || vcore::error_matches(e, PyExc_TypeError) ||
          vcore::error_matches(e, PyExc_OverflowError)) {
        return std::nullopt;
      }
      throw;
    }
  }
  if (0.0 <= m && m <= kMaxMinute) return m;
  return std::nullopt;
}

// ---------------------------------------------------------------- converting

py::object truncate_to_int(double x) {
  // int(x): ValueError for NaN, OverflowError for the infinities.
  PyObject* r = PyLong_FromDouble(x);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object unix_seconds(double m) { return truncate_to_int((m + kOffsetMinutes) * 60.0); }
py::object unix_milliseconds(double m) { return truncate_to_int((m + kOffsetMinutes) * 60000.0); }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& mo, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  mo = mp < 10 ? mp + 3 : mp - 9;
  if (mo <= 2) ++y;
}

py::str utc_text(py::handle seconds_obj) {
  int overflow = 0;
  long long seconds = PyLong_AsLongLongAndOverflow(seconds_obj.ptr(), &overflow);
  if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    long long y;
    unsigned mo, d;
    civil_from_days(days, y, mo, d);
    if (y >= 1 && y <= 9999) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, mo, d,
                    rest / 3600, rest / 60 % 60, rest % 60);
      return py::str(buf);
    }
  }
  // Outside the years 1 to 9999: the host's datetime reports the error.
  py::module_ dt = py::module_::import("datetime");
  py::object stamp = dt.attr("datetime").attr("fromtimestamp")(
      seconds_obj, py::arg("tz") = dt.attr("timezone").attr("utc"));
  return py::str(stamp.attr("isoformat")().attr("replace")("+00:00", "Z"));
}

py::object to_unix_seconds(py::handle value) { return unix_seconds(parse_keepa_time(value)); }
py::object to_unix_milliseconds(py::handle value) {
  return unix_milliseconds(parse_keepa_time(value));
}
py::str to_utc_iso(py::handle value) { return utc_text(to_unix_seconds(value)); }

// ---------------------------------------------------------------- key tests

bool in_set(std::string_view key, const std::string_view* begin, const std::string_view* end) {
  for (auto it = begin; it != end; ++it) {
    if (*it == key) return true;
  }
  return false;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// key.replace("_", "").replace("-", "").lower(), ASCII keys done here.
std::string normalized_key(py::handle key) {
  if (PyUnicode_IS_ASCII(key.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    const char* data = static_cast<const char*>(PyUnicode_DATA(key.ptr()));
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      char c = data[i];
      if (c == '_' || c == '-') continue;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    }
    return out;
  }
  if (!PyUnicode_CheckExact(key.ptr())) vcore::note_user_code();
  py::object text = py::reinterpret_borrow<py::object>(key);
  py::object folded = text.attr("replace")("_", "").attr("replace")("-", "").attr("lower")();
  return vcore::utf8(folded);
}

bool key_is_time(py::handle key) {
  std::string n = normalized_key(key);
  if (in_set(n, std::begin(kSkipKeys), std::end(kSkipKeys))) return false;
  if (in_set(n, std::begin(kExactKeys), std::end(kExactKeys))) return true;
  return ends_with(n, "lastseen") || ends_with(n, "lastupdate");
}

void require_text_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    raise(PyExc_TypeError, "Keepa record key must be a str, not " +
                               vcore::utf8(py::type::of(key).attr("__name__")));
  }
}

// The minute reading when key and value get the three added keys.
std::optional<double> scalar_key_minutes(py::handle key, py::handle value) {
  require_text_key(key);
  auto m = minute_value(value);
  if (!m || !key_is_time(key)) return std::nullopt;
  return m;
}

// ---------------------------------------------------------------- histories

// A list's length and first element, read as len(value) and value[0] read
// them: a subclass answers through its own methods.
bool is_pair_series(py::handle value) {
  PyObject* v = value.ptr();
  py::object first;
  if (PyList_CheckExact(v)) {
    Py_ssize_t n = PyList_GET_SIZE(v);
    if (n < 2 || n % 2 != 0) return false;
    first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, 0));
  } else if (PyList_Check(v)) {
    vcore::note_user_code();
    Py_ssize_t n = PyObject_Size(v);
    if (n < 0) throw py::error_already_set();
    if (n < 2 || n % 2 != 0) return false;
    first = py::reinterpret_steal<py::object>(PySequence_GetItem(v, 0));
    if (!first) throw py::error_already_set();
  } else {
    return false;
  }
  return minute_value(first).has_value();
}

bool looks_like_csv(py::handle value) {
  if (!PyList_Check(value.ptr())) return false;
  bool found = false;
  note_list_reading(value);
  vcore::for_each(value, [&found](py::object item) {
    found = is_pair_series(item);
    return !found;
  });
  return found;
}

py::object convert_pair_series(py::handle series) {
  if (!is_pair_series(series)) return py::reinterpret_borrow<py::object>(series);
  py::list out;
  Py_ssize_t i = 0;
  note_list_reading(series);
  vcore::for_each(series, [&out, &i](py::object item) {
    std::optional<double> m;
    if (i++ % 2 == 0) m = minute_value(item);
    py::object converted = m ? unix_seconds(*m) : std::move(item);
    if (PyList_Append(out.ptr(), converted.ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

// ---------------------------------------------------------------- the walk

py::str suffixed(py::handle key, const char* suffix) {
  PyObject* r = PyUnicode_Concat(key.ptr(), py::str(suffix).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

void set_item(py::dict& d, py::handle key, py::handle value) {
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The walk of one record's entry, once its item's copy is done: the copy
// goes under the key, then the added keys of the input item, if any.
void add_entry(py::dict& converted, py::handle key, py::handle item, py::handle copy) {
  if (!PyUnicode_CheckExact(key.ptr())) vcore::note_user_code();  // its hash
  set_item(converted, key, copy);
  if (auto m = scalar_key_minutes(key, item)) {
    py::object seconds = unix_seconds(*m);
    set_item(converted, suffixed(key, "UnixSeconds"), seconds);
    set_item(converted, suffixed(key, "UnixMilliseconds"), unix_milliseconds(*m));
    set_item(converted, suffixed(key, "Utc"), utc_text(seconds));
  } else if (PyUnicode_CompareWithASCIIString(key.ptr(), "csv") == 0 && looks_like_csv(item)) {
    py::list histories;
    note_list_reading(item);
    vcore::for_each(item, [&histories](py::object series) {
      histories.append(convert_pair_series(series));
    });
    set_item(converted, py::str("csvUnixSeconds"), histories);
  }
}

// The walk visits lists and records depth first, each entry finished before
// the next is read, as a recursive walk would; it keeps its stack on the
// heap because a decoded response may be nested as deeply as the
// interpreter's json decodes, far deeper than the C stack would let a
// recursive walk follow.
//
// Each container is read as `for item in value` and `for key, item in
// value.items()` read it (vcore::Cursor): a list live, a record through
// the iterator of its items(), whose own checks end the walk with
// RuntimeError when the record gains or loses an entry meanwhile.
//
// Once Python code has run in the walk (a subclass's items() or __iter__, a
// value's text form), any level opened after it may have been made by that
// code: such levels count against the recursion limit, so a response that
// the host's own code keeps making deeper ends in RecursionError, as a
// recursive walk does; exact lists and records of plain values go to any
// depth.
class ResponseWalk {
 public:
  py::object run(py::handle root) {
    if (!opens(root)) return py::reinterpret_borrow<py::object>(root);
    while (true) {
      Level& level = stack_.back();
      py::object item = next_child(level);
      if (!item) {
        Level done = std::move(level);
        stack_.pop_back();
        levels_.close(done.held);
        on_path_.erase(done.input.ptr());
        if (stack_.empty()) return std::move(done.output);
        finish(done.output);
      } else if (!opens(item)) {
        finish(item);
      }
    }
  }

 private:
  // A list or record being copied; for a record, the entry being walked.
  struct Level {
    py::object input;
    bool is_list;
    py::object output;
    std::size_t held = 0;  // what the level holds of the recursion limit
    // Whether reading the next item may run Python code (anything but an
    // exact list or record).
    bool reads_code = false;
    std::optional<vcore::Cursor> items{};  // made once the level is open
    py::object key{};
    py::object item{};
  };

  // The level's next item (for a record: its next entry's item, with the
  // entry kept in the level), or a null object at its end.
  py::object next_child(Level& level) {
    if (level.reads_code) levels_.ran_user_code();
    py::object next = level.items->next();
    if (!next || level.is_list) return next;
    auto [key, item] = vcore::unpack_pair(next);
    level.key = std::move(key);
    level.item = std::move(item);
    return level.item;
  }

  // A list or record gets a level of its own; any other value is its own
  // walk (most values are numbers and texts: nothing is built for them).
  bool opens(py::handle value) {
    PyObject* v = value.ptr();
    const bool is_list = PyList_Check(v);
    if (!is_list && !PyDict_Check(v)) return false;
    if (on_path_.count(v)) vcore::raise_endless(" while walking a Keepa response");
    py::object input = py::reinterpret_borrow<py::object>(value);
    py::object output = is_list ? py::object(py::list()) : py::object(py::dict());
    // The container stays on the path, and alive, while its level is open.
    const std::size_t held = levels_.open();
    stack_.push_back(Level{std::move(input), is_list, std::move(output), held});
    Level& level = stack_.back();
    on_path_.insert(v);
    level.reads_code = !(is_list ? PyList_CheckExact(v) : PyDict_CheckExact(v));
    if (level.reads_code) levels_.ran_user_code();
    level.items.emplace(is_list ? level.input : level.input.attr("items")());
    return true;
  }

  // The walked copy of the current item joins its list or record.
  void finish(py::handle copy) {
    Level& level = stack_.back();
    if (level.is_list) {
      if (PyList_Append(level.output.ptr(), copy.ptr()) < 0) throw py::error_already_set();
      return;
    }
    py::dict converted = py::reinterpret_borrow<py::dict>(level.output);
    add_entry(converted, level.key, level.item, copy);
  }

  std::vector<Level> stack_;
  std::unordered_set<PyObject*> on_path_;  // kept alive by their levels
  vcore::MadeLevels levels_{" while walking a Keepa response"};
};

py::object walk(py::handle value) { return ResponseWalk().run(value); }

py::frozenset names(const std::string_view* begin, const std::string_view* end) {
  py::set out;
  for (auto it = begin; it != end; ++it) out.add(py::str(it->data(), it->size()));
  return py::frozenset(out);
}

}  // namespace

VENDRA_MODULE(m) {
  m.doc() = "Keepa minute conversions and the response time walk.";
  m.attr("KEEPA_TIME_OFFSET_MINUTES") = py::int_(kOffsetMinutes);
  m.attr("_SKIP_TIME_KEYS") = names(std::begin(kSkipKeys), std::end(kSkipKeys));
  m.attr("_EXACT_TIME_KEYS") = names(std::begin(kExactKeys), std::end(kExactKeys));

  using vcore::def;
  using vcore::positional;
  def(m, "keepa_minutes_to_unix_seconds", {positional("keepa_time")}, &to_unix_seconds,
      "Keepa minutes (int, float or numeric text) to Unix seconds.");
  def(m, "keepa_minutes_to_unix_milliseconds", {positional("keepa_time")}, &to_unix_milliseconds,
      "Keepa minutes to Unix milliseconds (fractions of a second kept).");
  def(m, "keepa_minutes_to_utc_iso", {positional("keepa_time")}, &to_utc_iso,
      "Keepa minutes to an ISO-8601 UTC text ending in 'Z'.");
  def(m, "add_keepa_time_conversions", {positional("value")}, &walk,
      "Copy of a decoded Keepa response with converted times added.");

  def(m, "_parse_keepa_time", {positional("value")},
      [](py::handle v) { return py::float_(parse_keepa_time(v)); });
  def(m, "_is_keepa_minute_value", {positional("value")},
      [](py::handle v) { return py::bool_(minute_value(v).has_value()); });
  def(m, "_should_convert_scalar_key", {positional("key"), positional("value")},
      [](py::handle key, py::handle value) {
        return py::bool_(scalar_key_minutes(key, value).has_value());
      });
  def(m, "_looks_like_csv", {positional("value")},
      [](py::handle v) { return py::bool_(looks_like_csv(v)); });
  def(m, "_looks_like_pair_series", {positional("value")},
      [](py::handle v) { return py::bool_(is_pair_series(v)); });
  def(m, "_convert_pair_series", {positional("series")}, &convert_pair_series);
}
