// vendra.amazon_rufus.services.copy_reader: the browser's Copy-as-cURL text of
// a Rufus streaming request, read into request material (URL, headers, Cookie
// text, JSON payload template).
//
// The text comes from a user's clipboard and is never run: the reader splits
// it into words with the shell's quoting rules and walks curl's options. A
// data value naming a file ("@body.json") is only text here; no file is read.
#include "core/args.hpp"
#include "core/py.hpp"
#include "core/module.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace py = pybind11;
using vcore::positional;

std::string g_module;  // the module's dotted name, set at init

[[noreturn]] void reject(const char* message, py::handle cause = {}) {
  vcore::raise(vcore::module_attr(g_module.c_str(), "InvalidRufusCurlError"), std::string(message),
               cause);
}

// ---------------------------------------------------------------- text

std::u32string to_u32(py::handle text) {
  Py_UCS4* buffer = PyUnicode_AsUCS4Copy(text.ptr());
  if (!buffer) throw py::error_already_set();
  std::u32string out(reinterpret_cast<const char32_t*>(buffer),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  PyMem_Free(buffer);
  return out;
}

py::str from_u32(const std::u32string& text) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                          static_cast<Py_ssize_t>(text.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str strip(py::handle text) { return text.attr("strip")(); }

bool is_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

bool equals(py::handle token, const char* text) {
  return PyUnicode_Check(token.ptr()) &&
         PyUnicode_CompareWithASCIIString(token.ptr(), text) == 0;
}

bool starts_with(py::handle token, const char* prefix) {
  return vcore::truthy(token.attr("startswith")(prefix));
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

bool is_octal(char32_t c) { return c >= U'0' && c <= U'7'; }

// ---------------------------------------------------------------- cmd form

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }

bool starts_at(const std::u32string& text, std::size_t at, std::u32string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// Chromium's and Firefox's "Copy as cURL (cmd)" escape every special
// character with a caret (^" ^\^" ^{ ^& ^%) and wrap each value in ^"…^".
// The URL may come first or behind --url, and an option may come before it,
// so the form is told by the first quoted word after the command: ^"…^" in
// this form, '…', $'…' or "…" in the others (a word beginning with a caret
// would be a literal caret there, which no browser writes). Undoing cmd's
// escaping leaves a text that the shell rules read as intended, since the
// values' backslashes and quotes are escaped inside double quotes.
bool is_caret_escaped(const std::u32string& text) {
  std::size_t i = 0;
  while (i < text.size() && !is_blank(text[i])) ++i;  // the command itself
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (starts_at(text, i, U"^\"")) return true;
    if (starts_at(text, i, U"'") || starts_at(text, i, U"\"") || starts_at(text, i, U"$'")) {
      return false;
    }
    while (i < text.size() && !is_blank(text[i])) ++i;
  }
  return false;
}

std::u32string undo_carets(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'^') {
      if (i + 1 < text.size()) out += text[++i];
      continue;
    }
    out += text[i];
  }
  return out;
}

// ---------------------------------------------------------------- words

struct SplitError {
  const char* message;
};

bool is_high_half(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_half(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_half(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Firefox writes a character beyond the Basic Multilingual Plane as two
// \uHHHH escapes, one per UTF-16 half, and a Windows clipboard can hand over
// halves that cmd's carets kept apart. A high half followed by a low half is
// the one character they encode; a half on its own becomes U+FFFD, as a
// browser sends it (its UTF-8 encoder replaces a lone half) and as a UTF-8
// clipboard reads it. A text with a lone half has no UTF-8 form, so it could
// never be sent again.
void join_halves(std::u32string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (is_high_half(c) && i + 1 < text.size() && is_low_half(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_half(c)) {
      c = 0xFFFD;
    }
    text[out++] = c;
  }
  text.resize(out);
}

bool holds_half(py::handle text) {
  const int kind = PyUnicode_KIND(text.ptr());
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(text.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (is_half(PyUnicode_READ(kind, data, i))) return true;
  }
  return false;
}

// The text with its halves joined, or the text itself when it has none.
py::object joined_halves(py::handle text) {
  if (!holds_half(text)) return py::reinterpret_borrow<py::object>(text);
  std::u32string chars = to_u32(text);
  join_halves(chars);
  return from_u32(chars);
}

// Bytes written as \xHH or octal escapes: a run that forms UTF-8 is read as
// UTF-8 (what curl would send), any other run byte by byte, which is what a
// browser meant when it escaped a Latin-1 character as one \xHH.
void flush_bytes(std::string& bytes, std::u32string& out) {
  if (bytes.empty()) return;
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                           "strict");
  if (decoded) {
    py::str text = py::reinterpret_steal<py::str>(decoded);
    out += to_u32(text);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    for (unsigned char b : bytes) out += static_cast<char32_t>(b);
  }
  bytes.clear();
}

// The body of a bash $'…' word, from just after "$'" to its closing quote;
// `i` ends after that quote. Escapes as bash reads them.
void read_ansi_c(const std::u32string& s, std::size_t& i, std::u32string& out) {
  const std::size_t n = s.size();
  std::string bytes;
  while (true) {
    if (i >= n) throw SplitError{"No closing quotation"};
    char32_t c = s[i];
    if (c == U'\'') {
      flush_bytes(bytes, out);
      ++i;
      return;
    }
    if (c != U'\\' || i + 1 >= n) {
      flush_bytes(bytes, out);
      out += c;
      ++i;
      continue;
    }
    char32_t e = s[i + 1];
    std::size_t j = i + 2;
    if (is_octal(e)) {
      unsigned value = 0;
      j = i + 1;
      for (int k = 0; k < 3 && j < n && is_octal(s[j]); ++k, ++j) value = value * 8 + (s[j] - U'0');
      bytes += static_cast<char>(value & 0xFF);
      i = j;
      continue;
    }
    if (e == U'x') {
      unsigned value = 0;
      int digits = 0;
      for (; digits < 2 && j < n && hex_value(s[j]) >= 0; ++digits, ++j) {
        value = value * 16 + static_cast<unsigned>(hex_value(s[j]));
      }
      if (digits) {
        bytes += static_cast<char>(value);
        i = j;
        continue;
      }
    }
    flush_bytes(bytes, out);
    switch (e) {
      case U'a': out += U'\a'; break;
      case U'b': out += U'\b'; break;
      case U'e':
      case U'E': out += char32_t(0x1B); break;
      case U'f': out += U'\f'; break;
      case U'n': out += U'\n'; break;
      case U'r': out += U'\r'; break;
      case U't': out += U'\t'; break;
      case U'v': out += U'\v'; break;
      case U'\\':
      case U'\'':
      case U'"':
      case U'?': out += e; break;
      case U'u':
      case U'U': {
        const int most = e == U'u' ? 4 : 8;
        std::uint32_t value = 0;
        int digits = 0;
        for (; digits < most && j < n && hex_value(s[j]) >= 0; ++digits, ++j) {
          value = value * 16 + static_cast<std::uint32_t>(hex_value(s[j]));
        }
        if (digits && value <= 0x10FFFF) {
          out += static_cast<char32_t>(value);
        } else {
          out += s.substr(i, j - i);  // not a character: kept as written
        }
        break;
      }
      case U'c':
        if (j < n && s[j] != U'\'') {
          out += s[j] == U'?' ? char32_t(0x7F) : static_cast<char32_t>(s[j] & 0x1F);
          ++j;
        } else {
          out += U"\\c";
        }
        break;
      default:
        out += U'\\';
        out += e;
    }
    i = j;
  }
}

// POSIX shell words: backslash, single and double quotes as the shell reads
// them, no comments, and bash's $'…' quoting (browsers write a body holding a
// quote, a line break or a control character that way).
std::vector<std::u32string> split_posix(const std::u32string& s) {
  std::vector<std::u32string> words;
  std::u32string word;
  bool in_word = false;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == U'\\') {
      if (i + 1 >= n) throw SplitError{"No escaped character"};
      word += s[i + 1];
      i += 2;
    } else if (c == U'\'') {
      const std::size_t close = s.find(U'\'', i + 1);
      if (close == std::u32string::npos) throw SplitError{"No closing quotation"};
      word.append(s, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == U'"') {
      std::size_t j = i + 1;
      while (true) {
        if (j >= n) throw SplitError{"No closing quotation"};
        const char32_t d = s[j];
        if (d == U'"') break;
        if (d == U'\\') {
          if (j + 1 >= n) throw SplitError{"No escaped character"};
          if (s[j + 1] == U'"' || s[j + 1] == U'\\') {
            word += s[j + 1];
            j += 2;
            continue;
          }
        }
        word += d;
        ++j;
      }
      i = j + 1;
    } else if (c == U'$' && i + 1 < n && s[i + 1] == U'\'') {
      i += 2;
      read_ansi_c(s, i, word);
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The lenient mode: a word opened by a quote runs to the same quote and
// keeps both; any other word runs to the next separator; nothing escapes.
std::vector<std::u32string> split_plain(const std::u32string& s) {
  std::vector<std::u32string> words;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_blank(s[i])) {
      ++i;
      continue;
    }
    if (s[i] == U'\'' || s[i] == U'"') {
      const std::size_t close = s.find(s[i], i + 1);
      if (close == std::u32string::npos) throw SplitError{"No closing quotation"};
      words.push_back(s.substr(i, close + 1 - i));
      i = close + 1;
      continue;
    }
    std::size_t j = i;
    while (j < n && !is_blank(s[j])) ++j;
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

py::list as_list(std::vector<std::u32string> words) {
  py::list out;
  for (auto& w : words) {
    join_halves(w);
    out.append(from_u32(w));
  }
  return out;
}

// ---------------------------------------------------------------- payload

// Python's unicode-escape decoding of the text's UTF-8 bytes, without the
// codec's deprecation warnings for unknown escapes (kept as written).
std::optional<py::str> unicode_escape_decode(py::handle text) {
  PyObject* raw = PyUnicode_AsUTF8String(text.ptr());
  if (!raw) {
    // Lone surrogates have no UTF-8 form.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  py::bytes owner = py::reinterpret_steal<py::bytes>(raw);
  const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw));
  const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(raw));
  std::u32string out;
  out.reserve(n);
  auto hex_run = [&](std::size_t at, int count, std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < count; ++k) {
      if (at + k >= n) return false;
      int h = hex_value(data[at + k]);
      if (h < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = data[i];
    if (c != '\\') {
      out += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) return std::nullopt;
    const unsigned char e = data[i + 1];
    i += 2;
    switch (e) {
      case '\n': break;
      case '\\':
      case '\'':
      case '"': out += static_cast<char32_t>(e); break;
      case 'a': out += U'\a'; break;
      case 'b': out += U'\b'; break;
      case 'f': out += U'\f'; break;
      case 'n': out += U'\n'; break;
      case 'r': out += U'\r'; break;
      case 't': out += U'\t'; break;
      case 'v': out += U'\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        const int count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t value;
        if (!hex_run(i, count, value) || value > 0x10FFFF) return std::nullopt;
        out += static_cast<char32_t>(value);
        i += static_cast<std::size_t>(count);
        break;
      }
      case 'N': {
        if (i >= n || data[i] != '{') return std::nullopt;
        std::size_t close = i + 1;
        while (close < n && data[close] != '}') ++close;
        if (close >= n || close == i + 1) return std::nullopt;
        // The interpreter's own decoder reads the name, from its character
        // database (what a host does to the unicodedata module's attributes
        // does not reach it): the same characters, names, aliases and
        // refusals as the codec itself.
        const std::size_t start = i - 2;
        PyObject* named = PyUnicode_DecodeUnicodeEscape(
            reinterpret_cast<const char*>(data + start), static_cast<Py_ssize_t>(close + 1 - start),
            "strict");
        if (!named) {
          if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
          PyErr_Clear();
          return std::nullopt;
        }
        py::str found = py::reinterpret_steal<py::str>(named);
        out += to_u32(found);
        i = close + 1;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          for (int k = 0; k < 2 && i < n && data[i] >= '0' && data[i] <= '7'; ++k, ++i) {
            value = value * 8 + static_cast<unsigned>(data[i] - '0');
          }
          out += static_cast<char32_t>(value);
        } else {
          out += U'\\';
          out += static_cast<char32_t>(e);
        }
    }
  }
  return from_u32(out);
}

// Whether JSON read from the text may hold a UTF-16 half: the text holds one,
// or a \u escape of one (JSON writes a character beyond the Basic
// Multilingual Plane as two such escapes, and may write a lone one).
bool json_may_hold_half(py::handle text) {
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (is_half(c)) return true;
    if (c == '\\' && i + 3 < n && PyUnicode_READ(kind, data, i + 1) == 'u') {
      const Py_UCS4 d = PyUnicode_READ(kind, data, i + 2);
      const int e = hex_value(PyUnicode_READ(kind, data, i + 3));
      if ((d == 'd' || d == 'D') && e >= 8) return true;
    }
  }
  return false;
}

// Joins the halves in every text of a freshly read JSON value, keys
// included, in place. The walk keeps its own stack: the value may be nested
// as deeply as the JSON reader allowed.
void join_json_halves(py::handle root) {
  std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)};
  auto visit = [&](py::handle item) -> py::object {
    if (PyUnicode_Check(item.ptr())) return joined_halves(item);
    if (PyDict_CheckExact(item.ptr()) || PyList_CheckExact(item.ptr())) {
      pending.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return py::reinterpret_borrow<py::object>(item);
  };
  while (!pending.empty()) {
    py::object node = std::move(pending.back());
    pending.pop_back();
    if (PyList_CheckExact(node.ptr())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node.ptr()); ++i) {
        py::object item = visit(PyList_GET_ITEM(node.ptr(), i));
        if (PyList_SetItem(node.ptr(), i, item.release().ptr()) < 0) throw py::error_already_set();
      }
      continue;
    }
    if (!PyDict_CheckExact(node.ptr())) continue;  // a top-level text or number
    // A key may change, so the members are put back in their order; two
    // keys that become the same text keep the first place and the last
    // value, as JSON's own duplicate keys do.
    py::list members = py::reinterpret_steal<py::list>(PyDict_Items(node.ptr()));
    if (!members) throw py::error_already_set();
    PyDict_Clear(node.ptr());
    for (py::handle member : members) {
      py::object key = joined_halves(PyTuple_GET_ITEM(member.ptr(), 0));
      py::object value = visit(PyTuple_GET_ITEM(member.ptr(), 1));
      if (PyDict_SetItem(node.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
  }
}

// A JSON value of the text, or nothing when it is not JSON. NaN and the
// infinities are not JSON; a body nested too deeply to read counts as
// unreadable rather than ending the parse with a RecursionError.
std::optional<py::object> read_json(py::handle text) {
  py::object loads = py::module_::import("json").attr("loads");
  py::object reject_constant = vcore::function(
      "read_json.<locals>.reject_constant", {vcore::positional("name")},
      [](py::handle name) -> py::object {
        vcore::raise(PyExc_ValueError, std::string("not JSON: ") + vcore::utf8(name));
      });
  py::object value;
  try {
    value = loads(text, py::arg("parse_constant") = reject_constant);
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_ValueError) || err.matches(PyExc_RecursionError)) return std::nullopt;
    throw;
  }
  if (json_may_hold_half(text)) join_json_halves(value);
  return value;
}

// ---------------------------------------------------------------- URL

bool is_amazon_storefront(py::handle host_obj, py::handle suffixes) {
  std::string host = vcore::utf8(host_obj);
  while (!host.empty() && host.back() == '.') host.pop_back();
  bool found = false;
  vcore::for_each(suffixes, [&](py::object item) {
    const std::string domain = "amazon." + vcore::utf8(item);
    found = host == domain ||
            (host.size() > domain.size() + 1 &&
             host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
             host[host.size() - domain.size() - 1] == '.');
    return !found;
  });
  return found;
}

// curl reads the URL as a glob pattern unless told not to (-g, --globoff), and
// a backslash before one of its pattern characters makes that character
// literal; Chromium escapes them so, and curl requests the URL without those
// backslashes. Read left to right as curl does: in "\\[" the first backslash
// stays and the second escapes the bracket.
py::object without_glob_escapes(py::handle url) {
  if (PyUnicode_FindChar(url.ptr(), '\\', 0, PyUnicode_GET_LENGTH(url.ptr()), 1) < 0) {
    return py::reinterpret_borrow<py::object>(url);
  }
  const std::u32string text = to_u32(url);
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\\' && i + 1 < text.size() &&
        std::u32string_view(U"[]{}").find(text[i + 1]) != std::u32string_view::npos) {
      ++i;
    }
    out += text[i];
  }
  return from_u32(out);
}

// ---------------------------------------------------------------- methods

py::object normalize(py::object /*self*/, py::object raw_curl) {
  vcore::require_str(raw_curl, "raw_curl must be a str");
  py::str text = strip(raw_curl);
  if (is_empty(text)) return text;
  vcore::for_each(vcore::module_attr(g_module.c_str(), "_LINE_JOINS"),
                  [&text](py::object pattern) { text = pattern.attr("sub")(" ", text); });
  text = strip(text);
  std::u32string chars = to_u32(text);
  if (is_caret_escaped(chars)) text = strip(from_u32(undo_carets(chars)));
  return text;
}

py::object split_tokens(py::object /*self*/, py::object text_arg) {
  vcore::require_str(text_arg, "text must be a str");
  const std::u32string text = to_u32(text_arg);
  try {
    return as_list(split_posix(text));
  } catch (const SplitError&) {
  }
  try {
    return as_list(split_plain(text));
  } catch (const SplitError& err) {
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_ValueError)(err.message);
    reject("curl quoting 格式无效", cause);
  }
}

py::object parse_header(py::object /*self*/, py::object raw_header) {
  vcore::require_str(raw_header, "raw_header must be a str");
  py::str raw = raw_header;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(raw.ptr());
  if (PyUnicode_FindChar(raw.ptr(), ':', 0, length, 1) < 0) {
    // "name;" is curl's way of sending a header with an empty value (a bare
    // "name:" would drop the header); browsers write an empty header so.
    if (length > 0 && PyUnicode_READ_CHAR(raw.ptr(), length - 1) == ';') {
      PyObject* name = PyUnicode_Substring(raw.ptr(), 0, length - 1);
      if (!name) throw py::error_already_set();
      py::str key = strip(py::reinterpret_steal<py::str>(name));
      if (!is_empty(key)) return py::make_tuple(key, py::str(""));
    }
    reject("header 格式无效");
  }
  py::tuple parts = raw.attr("partition")(":");
  py::str key = strip(parts[0]);
  if (is_empty(key)) reject("header key 不能为空");
  py::str value = parts[2].attr("lstrip")();
  return py::make_tuple(key, value);
}

py::object consume_data_value(py::object /*self*/, py::object tokens, py::object index_arg) {
  const Py_ssize_t index = PyNumber_AsSsize_t(index_arg.ptr(), PyExc_OverflowError);
  if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
  py::object option = tokens[py::int_(index)];
  if (starts_with(option, "--data") && vcore::contains(option, py::str("="))) {
    py::tuple parts = option.attr("partition")("=");
    return py::make_tuple(parts[2], py::int_(index + 1));
  }
  if (index + 1 >= static_cast<Py_ssize_t>(py::len(tokens))) reject("curl 缺少 data 参数值");
  return py::make_tuple(tokens[py::int_(index + 1)], py::int_(index + 2));
}

py::object parse_payload(py::object /*self*/, py::object raw_payload) {
  vcore::require_str(raw_payload, "raw_payload must be a str");
  py::str text = strip(raw_payload);
  if (is_empty(text)) return py::dict();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  if (length >= 3 && starts_with(text, "$'") && vcore::truthy(text.attr("endswith")("'"))) {
    text = text[py::slice(2, length - 1, 1)];
  }
  std::optional<py::object> value = read_json(text);
  if (!value) {
    if (std::optional<py::str> decoded = unicode_escape_decode(text)) value = read_json(*decoded);
  }
  if (value && PyDict_Check(value->ptr())) return *value;
  return py::dict();
}

py::object validate_url(py::object self, py::object url) {
  py::str normalized = strip(vcore::truthy(url) ? vcore::str_of(url) : py::str(""));
  // The URL splitter's own errors (an unbalanced bracket in the authority)
  // reach the caller as they are.
  py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(normalized);
  py::str scheme = parts.attr("scheme").attr("lower")();
  py::object hostname = parts.attr("hostname");
  py::str host = hostname.is_none() ? py::str("") : py::str(hostname.attr("lower")());
  if ((!equals(scheme, "http") && !equals(scheme, "https")) || is_empty(host)) {
    reject("curl 未解析到有效 URL");
  }
  // The cookies read with this URL are sent to its host later: only a real
  // Amazon storefront host will do, not any name that merely contains
  // "amazon.".
  if (!is_amazon_storefront(host, self.attr("_AMAZON_DOMAIN_SUFFIXES"))) {
    reject("curl URL 必须是 Amazon 域名");
  }
  if (!vcore::contains(parts.attr("path"), self.attr("_STREAMING_PATH"))) {
    reject("curl URL 必须是 Rufus streaming 请求");
  }
  return normalized;
}

py::object parse(py::object self, py::object raw_curl) {
  if (!vcore::is_str(raw_curl)) {
    vcore::raise(PyExc_TypeError, std::string("raw_curl must be a str, not ") +
                                      Py_TYPE(raw_curl.ptr())->tp_name);
  }
  py::object text = self.attr("_normalize")(raw_curl);
  if (!vcore::truthy(text)) reject("curl 不能为空");
  // The words are read as len(tokens) and tokens[i] read them, the length
  // again each round: an overridden step may hand back any sequence, or
  // change it.
  py::object tokens = self.attr("_split_tokens")(text);
  auto word_count = [&tokens]() {
    const Py_ssize_t n = PyObject_Size(tokens.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
  };
  auto word = [&tokens](Py_ssize_t at) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(tokens.ptr(), at));
    if (!item) throw py::error_already_set();
    return item;
  };
  if (word_count() == 0) reject("curl 解析失败");

  py::object url = py::none();
  py::dict headers;
  py::object cookies_from_header = py::str(""), cookies_from_flag = py::str("");
  py::object payload_template = py::none();
  bool globbing = true;
  py::object url_pattern = self.attr("_URL_PATTERN");
  py::object blocked = self.attr("_BLOCKED_HEADERS");
  py::object data_flags = self.attr("_DATA_FLAGS");

  Py_ssize_t i = 0;
  while (i < word_count()) {
    const Py_ssize_t count = word_count();
    py::object token = word(i);
    if (url.is_none() && !url_pattern.attr("match")(token).is_none()) {
      url = token;
      i += 1;
    } else if (equals(token, "--url")) {
      if (i + 1 >= count) reject("curl 缺少 --url 参数值");
      url = word(i + 1);
      i += 2;
    } else if (equals(token, "-H") || equals(token, "--header")) {
      if (i + 1 >= count) reject("curl 缺少 header 参数值");
      auto [key, value] = vcore::unpack_pair(self.attr("_parse_header")(word(i + 1)));
      py::object lowered = key.attr("lower")();
      if (equals(lowered, "cookie")) {
        cookies_from_header = value;
      } else if (!vcore::contains(blocked, lowered)) {
        headers[key] = value;
      }
      i += 2;
    } else if (equals(token, "-b") || equals(token, "--cookie")) {
      if (i + 1 >= count) reject("curl 缺少 cookie 参数值");
      cookies_from_flag = strip(word(i + 1));
      i += 2;
    } else if (vcore::contains(data_flags, token) ||
               (vcore::is_str(token) && starts_with(token, "--data"))) {
      auto [data_value, after_obj] =
          vcore::unpack_pair(self.attr("_consume_data_value")(tokens, py::int_(i)));
      const Py_ssize_t after = PyNumber_AsSsize_t(after_obj.ptr(), PyExc_OverflowError);
      if (after == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (after <= i) vcore::raise(PyExc_ValueError, "_consume_data_value must move forward");
      payload_template = self.attr("_parse_payload")(data_value);
      i = after;
    } else {
      if (equals(token, "-g") || equals(token, "--globoff")) globbing = false;
      i += 1;
    }
  }

  if (globbing && PyUnicode_Check(url.ptr())) url = without_glob_escapes(url);
  py::object parsed_url = self.attr("_validate_url")(url);
  py::object cookies = vcore::truthy(cookies_from_flag) ? cookies_from_flag : cookies_from_header;
  cookies = strip(cookies);
  if (is_empty(cookies)) reject("curl 未解析到 Cookie");
  if (payload_template.is_none() || !vcore::truthy(payload_template)) payload_template = py::dict();
  py::object record = vcore::module_attr(g_module.c_str(), "ParsedCurlRufusRequest");
  return record(py::arg("url") = parsed_url, py::arg("headers") = headers,
                py::arg("cookies") = cookies, py::arg("payload_template") = payload_template);
}

py::frozenset frozen(std::initializer_list<const char*> names) {
  py::set items;
  for (const char* name : names) items.add(py::str(name));
  return py::frozenset(items);
}

}  // namespace

VENDRA_MODULE(m) {
  g_module = py::str(m.attr("__name__")).cast<std::string>();
  m.doc() = "Browser Copy-as-cURL texts of Amazon Rufus streaming requests as request material.";
  vcore::bind_host(m, "vendra.amazon_rufus.domain.exceptions", {"InvalidRufusCurlError"});
  vcore::bind_host(m, "vendra.amazon_rufus.domain.models", {"ParsedCurlRufusRequest"});

  py::module_ re = py::module_::import("re");
  // bash, PowerShell and cmd line continuations, then any other line break.
  m.attr("_LINE_JOINS") =
      py::make_tuple(re.attr("compile")(R"(\\\r?\n\s*)"), re.attr("compile")(R"(`\r?\n\s*)"),
                     re.attr("compile")(R"(\^\r?\n\s*)"), re.attr("compile")(R"(\r?\n+)"));

  py::dict ns;
  ns["__doc__"] = py::str("将浏览器 Copy-as-cURL 转换为 Rufus 后端请求材料。");
  ns["_URL_PATTERN"] = re.attr("compile")("^https?://", re.attr("IGNORECASE"));
  ns["_STREAMING_PATH"] = py::str("/rufus/cl/streaming");
  ns["_BLOCKED_HEADERS"] =
      frozen({"cookie", "content-length", "authorization", "proxy-authorization"});
  ns["_DATA_FLAGS"] = frozen(
      {"-d", "--data", "--data-raw", "--data-binary", "--data-urlencode", "--data-ascii"});
  // Public suffixes of Amazon's storefronts: a request host must be
  // amazon.<suffix> or a name below it.
  ns["_AMAZON_DOMAIN_SUFFIXES"] = py::make_tuple(
      "com", "ca", "com.mx", "com.br", "co.uk", "ie", "de", "fr", "it", "es", "nl", "se", "pl",
      "com.be", "com.tr", "ae", "sa", "eg", "in", "co.jp", "sg", "com.au", "co.za", "cn");
  py::object cls = vcore::make_class("RufusCopyReader", py::make_tuple(), ns, g_module.c_str());
  vcore::add_method(cls, "parse", {positional("raw_curl")}, &parse);
  vcore::add_method(cls, "_normalize", {positional("raw_curl")}, &normalize);
  vcore::add_method(cls, "_split_tokens", {positional("text")}, &split_tokens);
  vcore::add_method(cls, "_parse_header", {positional("raw_header")}, &parse_header);
  vcore::add_method(cls, "_consume_data_value", {positional("tokens"), positional("index")},
                    &consume_data_value);
  vcore::add_method(cls, "_parse_payload", {positional("raw_payload")}, &parse_payload);
  vcore::add_method(cls, "_validate_url", {positional("url")}, &validate_url);
  m.attr("RufusCopyReader") = cls;
}
