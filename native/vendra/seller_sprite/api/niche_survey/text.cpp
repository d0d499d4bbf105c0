// Cell text: character references, line cleaning and number reading.
#include "niche_survey.hpp"

#include <cmath>
#include <string>

namespace niche {

namespace {

// What the HTML5 numeric reference rules make of the C1 range: the
// Windows-1252 characters, except where that code page has a hole.
constexpr Py_UCS4 kC1Replacements[32] = {
    0x20ac, 0x81,   0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8d,   0x017d, 0x8f,   0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x9d,   0x017e, 0x0178};

constexpr Py_UCS4 kNoCodePoint = 0x110000;  // any reference beyond Unicode

void append_numeric(Py_UCS4 num, Buf& out) {
  if (num == 0) {
    out.push_back(0xfffd);
  } else if (num == 0x0d) {
    out.push_back('\r');
  } else if (num >= 0x80 && num <= 0x9f) {
    out.push_back(kC1Replacements[num - 0x80]);
  } else if ((num >= 0xd800 && num <= 0xdfff) || num >= kNoCodePoint) {
    out.push_back(0xfffd);
  } else if ((num >= 0x01 && num <= 0x08) || num == 0x0b || (num >= 0x0e && num <= 0x1f) ||
             num == 0x7f || (num >= 0xfdd0 && num <= 0xfdef) || (num & 0xfffe) == 0xfffe) {
    // Noncharacters and controls are dropped.
  } else {
    out.push_back(num);
  }
}

bool is_ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(Py_UCS4 c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Characters that end a named reference: tab, LF, FF, blank, "<", "&", "#", ";".
bool ends_name(Py_UCS4 c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
         c == ';';
}

void append_str(PyObject* s, Buf& out) {
  Chars c(s);
  for (Py_ssize_t i = 0; i < c.size; ++i) out.push_back(c[i]);
}

// Appends `line` with white-space runs as one blank and both ends trimmed;
// lines left empty are dropped.
void append_clean_line(const Py_UCS4* b, const Py_UCS4* e, Buf& scratch, py::list& lines) {
  scratch.clear();
  bool pending_blank = false;
  for (const Py_UCS4* p = b; p != e; ++p) {
    if (is_space(*p)) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !scratch.empty()) scratch.push_back(' ');
    pending_blank = false;
    scratch.push_back(*p);
  }
  if (!scratch.empty()) lines.append(text_of(scratch.data(), scratch.size()));
}

bool in_number_class(Py_UCS4 c) { return c == ',' || c == '.' || is_decimal(c); }

// float() of the matched run without its commas; null unless the rest is an
// optional minus sign, at least one digit and at most one point.
py::object convert_number(const Chars& s, Py_ssize_t begin, Py_ssize_t end) {
  std::string ascii;
  ascii.reserve(static_cast<size_t>(end - begin));
  int points = 0;
  int digits = 0;
  for (Py_ssize_t i = begin; i < end; ++i) {
    Py_UCS4 c = s[i];
    if (c == ',') continue;
    if (c == '-') {
      ascii.push_back('-');
    } else if (c == '.') {
      ++points;
      ascii.push_back('.');
    } else {
      ++digits;
      ascii.push_back(static_cast<char>('0' + Py_UNICODE_TODECIMAL(c)));
    }
  }
  if (points > 1 || digits == 0) return py::none();
  char* stop = nullptr;
  double value = PyOS_string_to_double(ascii.c_str(), &stop, nullptr);
  if (value == -1.0 && PyErr_Occurred()) {
    // Only a text that is no number reads as none; anything else (memory)
    // is an error of its own.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  if (stop == nullptr || *stop != '\0') return py::none();
  PyObject* result = (std::isfinite(value) && value == std::floor(value))
                         ? PyLong_FromDouble(value)
                         : PyFloat_FromDouble(value);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object number_in_text(PyObject* text) {
  Chars s(text);
  Py_ssize_t begin = 0, end = s.size;
  strip_range(s, begin, end);
  if (begin == end || is_not_available(s, begin, end)) return py::none();
  // The leftmost match of -?[\d,.]+
  for (Py_ssize_t p = begin; p < end; ++p) {
    Py_ssize_t q;
    if (s[p] == '-' && p + 1 < end && in_number_class(s[p + 1])) {
      q = p + 1;
    } else if (in_number_class(s[p])) {
      q = p;
    } else {
      continue;
    }
    while (q < end && in_number_class(s[q])) ++q;
    return convert_number(s, p, q);
  }
  return py::none();
}

}  // namespace

// ---------------------------------------------------------------- str helpers

py::str text_of(const Py_UCS4* data, size_t size) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, static_cast<Py_ssize_t>(size));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str substring(py::handle s, Py_ssize_t begin, Py_ssize_t end) {
  PyObject* r = PyUnicode_Substring(s.ptr(), begin, end);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

void strip_range(const Chars& s, Py_ssize_t& begin, Py_ssize_t& end) {
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
}

bool has_decimal(const Chars& s) {
  for (Py_ssize_t i = 0; i < s.size; ++i) {
    if (is_decimal(s[i])) return true;
  }
  return false;
}

bool has_char(const Chars& s, Py_UCS4 c) {
  for (Py_ssize_t i = 0; i < s.size; ++i) {
    if (s[i] == c) return true;
  }
  return false;
}

// No character outside ASCII lower- or upper-cases to "n", "/" or "a", so the
// case-blind comparison is an ASCII one.
bool is_not_available(const Chars& s, Py_ssize_t begin, Py_ssize_t end) {
  if (end - begin != 3) return false;
  Py_UCS4 n = s[begin], slash = s[begin + 1], a = s[begin + 2];
  return (n == 'n' || n == 'N') && slash == '/' && (a == 'a' || a == 'A');
}

// ---------------------------------------------------------------- references

CharRefs::CharRefs() : table_(vcore::module_attr("html.entities", "html5")) {
  if (!PyDict_Check(table_.ptr())) {
    vcore::raise(PyExc_TypeError, "html.entities.html5 must be a dict");
  }
}

template <class C>
bool CharRefs::append_named(const C* name, Py_ssize_t len, Buf& out) const {
  PyObject* key = PyUnicode_FromKindAndData(kind_of<C>(), name, len);
  if (!key) throw py::error_already_set();
  auto owned_key = py::reinterpret_steal<py::object>(key);
  py::object value;
  if (PyDict_CheckExact(table_.ptr())) {
    PyObject* found = PyDict_GetItemWithError(table_.ptr(), key);
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    value = py::reinterpret_borrow<py::object>(found);
  } else {
    // A table of the host's own class answers as html.unescape asks it:
    // `name in table`, then `table[name]`.
    if (!vcore::contains(table_, owned_key)) return false;
    PyObject* found = PyObject_GetItem(table_.ptr(), key);
    if (!found) throw py::error_already_set();
    value = py::reinterpret_steal<py::object>(found);
  }
  if (!PyUnicode_Check(value.ptr())) vcore::raise(PyExc_TypeError, "html5 entity values must be str");
  append_str(value.ptr(), out);
  return true;
}

template <class C>
Py_ssize_t CharRefs::append_numeric_ref(const C* s, Py_ssize_t n, Py_ssize_t i, Buf& out) const {
  Py_ssize_t d = i + 2;
  int base = 10;
  if (d < n && (s[d] == 'x' || s[d] == 'X') && d + 1 < n && hex_value(s[d + 1]) >= 0) {
    base = 16;
    ++d;
  } else if (!(d < n && s[d] >= '0' && s[d] <= '9')) {
    out.push_back('&');
    return i + 1;
  }
  Py_UCS4 num = 0;
  Py_ssize_t e = d;
  for (; e < n; ++e) {
    int v = base == 16 ? hex_value(s[e]) : (s[e] >= '0' && s[e] <= '9' ? int(s[e] - '0') : -1);
    if (v < 0) break;
    if (num < kNoCodePoint) num = num * base + static_cast<Py_UCS4>(v);
    if (num > kNoCodePoint) num = kNoCodePoint;
  }
  if (e < n && s[e] == ';') ++e;
  append_numeric(num, out);
  return e;
}

// Follows html.unescape: "&#" digits, "&#x" hex digits, or up to 32 name
// characters, each with an optional ";"; a name not in the table gives the
// value of its longest known prefix (of two or more characters) followed by
// the rest, else stays as written.
template <class C>
void CharRefs::decode(const C* s, Py_ssize_t n, Buf& out) const {
  Py_ssize_t i = 0;
  while (i < n) {
    Py_UCS4 c = s[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    Py_ssize_t q = i + 1;
    if (q < n && s[q] == '#') {
      i = append_numeric_ref(s, n, i, out);
      continue;
    }
    Py_ssize_t e = q;
    while (e < n && e - q < 32 && !ends_name(s[e])) ++e;
    if (e == q) {
      out.push_back('&');
      ++i;
      continue;
    }
    if (e < n && s[e] == ';') ++e;
    Py_ssize_t len = e - q;
    if (!append_named(s + q, len, out)) {
      Py_ssize_t x = len - 1;
      for (; x >= 2; --x) {
        if (append_named(s + q, x, out)) break;
      }
      if (x < 2) {
        out.push_back('&');
        x = 0;
      }
      out.insert(out.end(), s + q + x, s + e);
    }
    i = e;
  }
}

// A reference here is "&#" digits, "&#x" hex digits, or an ASCII letter and
// ASCII letters and digits, each with an optional ";" or "=".
template <class C>
void CharRefs::decode_attribute(const C* s, Py_ssize_t n, Buf& out) const {
  Py_ssize_t i = 0;
  while (i < n) {
    Py_UCS4 c = s[i];
    Py_ssize_t q = i + 1;
    if (c != '&' || q >= n) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (s[q] == '#') {
      // "=" after a numeric reference stays as text, as it would anyway.
      i = append_numeric_ref(s, n, i, out);
      continue;
    }
    if (!is_ascii_letter(s[q])) {
      out.push_back('&');
      ++i;
      continue;
    }
    Py_ssize_t e = q + 1;
    while (e < n && (is_ascii_letter(s[e]) || (s[e] >= '0' && s[e] <= '9'))) ++e;
    if (e < n && s[e] == ';') {
      ++e;
    } else if (e < n && s[e] == '=') {
      out.insert(out.end(), s + i, s + e + 1);
      i = e + 1;
      continue;
    }
    if (!append_named(s + q, e - q, out)) out.insert(out.end(), s + i, s + e);
    i = e;
  }
}

template void CharRefs::decode<Py_UCS1>(const Py_UCS1*, Py_ssize_t, Buf&) const;
template void CharRefs::decode<Py_UCS2>(const Py_UCS2*, Py_ssize_t, Buf&) const;
template void CharRefs::decode<Py_UCS4>(const Py_UCS4*, Py_ssize_t, Buf&) const;
template void CharRefs::decode_attribute<Py_UCS1>(const Py_UCS1*, Py_ssize_t, Buf&) const;
template void CharRefs::decode_attribute<Py_UCS2>(const Py_UCS2*, Py_ssize_t, Buf&) const;
template void CharRefs::decode_attribute<Py_UCS4>(const Py_UCS4*, Py_ssize_t, Buf&) const;

// ---------------------------------------------------------------- lines

py::list clean_lines(const Buf& joined, const CharRefs& refs) {
  Buf decoded;
  const Buf* text = &joined;
  for (Py_UCS4 c : joined) {
    if (c == '&') {
      refs.decode(joined.data(), static_cast<Py_ssize_t>(joined.size()), decoded);
      text = &decoded;
      break;
    }
  }
  py::list lines;
  Buf scratch;
  const Py_UCS4* begin = text->data();
  const Py_UCS4* end = begin + text->size();
  const Py_UCS4* line = begin;
  for (const Py_UCS4* p = begin; p != end; ++p) {
    // CR LF splits twice here; the empty line between is dropped anyway.
    if (Py_UNICODE_ISLINEBREAK(*p)) {
      append_clean_line(line, p, scratch, lines);
      line = p + 1;
    }
  }
  append_clean_line(line, end, scratch, lines);
  return lines;
}

py::list clean_lines_of_parts(py::handle parts) {
  if (!PyList_Check(parts.ptr())) {
    vcore::raise(PyExc_TypeError, "_clean_lines() argument must be a list of str, not " +
                                      vcore::utf8(py::type::of(parts).attr("__name__")));
  }
  // "".join(parts): a list subclass is read through its own iterator, into
  // a list of its items, as join reads anything but an exact list.
  py::object items = py::reinterpret_borrow<py::object>(parts);
  if (!PyList_CheckExact(parts.ptr())) {
    items = py::reinterpret_steal<py::object>(PySequence_List(parts.ptr()));
    if (!items) throw py::error_already_set();
  }
  // Nothing below runs Python code: the items are read in place.
  Buf joined;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* part = PyList_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_Check(part)) {
      vcore::raise(PyExc_TypeError, "sequence item " + std::to_string(i) +
                                        ": expected str instance, " +
                                        std::string(Py_TYPE(part)->tp_name) + " found");
    }
    append_str(part, joined);
  }
  CharRefs refs;
  return clean_lines(joined, refs);
}

// ---------------------------------------------------------------- numbers

py::object number_of(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return number_in_text(value.ptr());
  if (!vcore::truthy(value)) return py::none();
  py::str text = vcore::str_of(value);
  return number_in_text(text.ptr());
}

py::object match_group(py::handle text, py::handle pattern) {
  if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(pattern.ptr())) {
    vcore::raise(PyExc_TypeError, "_match() takes a text and a pattern, both str");
  }
  py::object re = own_attr("re");
  py::object found = re.attr("search")(pattern, text);
  if (found.is_none()) return py::str("");
  py::object group = found.attr("group")(1);
  if (group.is_none()) return py::str("");
  return group;
}

}  // namespace niche
