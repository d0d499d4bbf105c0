// vendra.seller_sprite.api.niche_survey: the market-analysis page reader.
//
// A saved result page is read in one native pass: a tokenizer that reports
// exactly what the host's html.parser reports on the same text feeds a table
// collector, whose rows become one market record each. The text layer keeps
// the host's Unicode rules (str.isspace, str.isdecimal, str.splitlines and
// html.unescape) by using the interpreter's own predicates and entity table.
#pragma once

#include "core/py.hpp"

#include <optional>
#include <vector>

namespace niche {

namespace py = pybind11;

// Code points of a text being built (cell text, decoded values).
using Buf = std::vector<Py_UCS4>;

template <class C>
constexpr int kind_of() {
  if constexpr (sizeof(C) == 1) {
    return PyUnicode_1BYTE_KIND;
  } else if constexpr (sizeof(C) == 2) {
    return PyUnicode_2BYTE_KIND;
  } else {
    return PyUnicode_4BYTE_KIND;
  }
}

// Read access to the code points of a str.
struct Chars {
  explicit Chars(PyObject* s)
      : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), size(PyUnicode_GET_LENGTH(s)) {}
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
  int kind;
  const void* data;
  Py_ssize_t size;
};

inline bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
inline bool is_decimal(Py_UCS4 c) { return Py_UNICODE_ISDECIMAL(c); }

// The module's dotted name, for reading its patchable attributes at call time.
const char* module_name();
// An attribute of this module read now, so a patched one is honoured.
py::object own_attr(const char* name);

// ---------------------------------------------------------------- text.cpp

py::str text_of(const Py_UCS4* data, size_t size);
py::str substring(py::handle s, Py_ssize_t begin, Py_ssize_t end);
// Narrows [begin, end) of `s` by the white space at both ends (str.strip()).
void strip_range(const Chars& s, Py_ssize_t& begin, Py_ssize_t& end);
bool has_decimal(const Chars& s);
bool has_char(const Chars& s, Py_UCS4 c);
bool is_not_available(const Chars& s, Py_ssize_t begin, Py_ssize_t end);  // "N/A", any case

// html.unescape over code points, with the named references of the host's
// html.entities.html5 table; one object serves one read.
class CharRefs {
 public:
  CharRefs();
  // Appends the decoded form of s[0:n] to `out`.
  template <class C>
  void decode(const C* s, Py_ssize_t n, Buf& out) const;
  // Appends s[0:n] as an attribute value decoded by the HTML5 rule: numeric
  // references as html.unescape reads them, a named one only when its name
  // is in the table exactly as written and no "=" follows it.
  template <class C>
  void decode_attribute(const C* s, Py_ssize_t n, Buf& out) const;

 private:
  template <class C>
  bool append_named(const C* name, Py_ssize_t len, Buf& out) const;
  // The numeric reference at s[i] ("&#") appended, or "&" alone when no
  // digit follows; returns where reading goes on.
  template <class C>
  Py_ssize_t append_numeric_ref(const C* s, Py_ssize_t n, Py_ssize_t i, Buf& out) const;
  py::object table_;
};

// The cleaned, non-empty lines of a cell's joined text.
py::list clean_lines(const Buf& joined, const CharRefs& refs);
py::list clean_lines_of_parts(py::handle parts);

py::object number_of(py::handle value);  // _number
py::object match_group(py::handle text, py::handle pattern);  // _match

// ---------------------------------------------------------------- records.cpp

py::dict parse_main_row(py::handle cells);
void merge_detail_row(py::handle row, py::handle cell);
void register_records(py::module_& m);
void register_text(py::module_& m);

// ---------------------------------------------------------------- tokenizer.cpp

enum class Tag {
  Table, Tr, Td, A, Br,
  // Elements whose content some releases read as raw or escapable text.
  Script, Style, Xmp, Iframe, Noembed, Noframes, Title, Textarea, Plaintext,
  Other
};

// The attributes of one start tag; the map is built only when asked for.
class Attributes {
 public:
  virtual ~Attributes() = default;
  // name -> value in source order, later duplicates winning, "" for no value.
  virtual py::dict map() const = 0;
};

// The result-table state machine, fed by the native tokenizer.
class TableCollector {
 public:
  explicit TableCollector(const CharRefs& refs) : refs_(refs) {}
  void start(Tag tag, const Attributes& attrs);
  void end(Tag tag);
  bool wants_text() const { return cell_open_; }
  template <class C>
  void text(const C* s, Py_ssize_t n, bool decode) {
    bool has_ref = false;
    if (decode) {
      for (Py_ssize_t i = 0; i < n && !has_ref; ++i) has_ref = s[i] == '&';
    }
    if (has_ref) {
      refs_.decode(s, n, cell_text_);
    } else {
      cell_text_.insert(cell_text_.end(), s, s + n);
    }
  }
  void text_char(Py_UCS4 c) { cell_text_.push_back(c); }
  py::list rows() const { return rows_; }

 private:
  const CharRefs& refs_;
  py::list rows_;
  bool in_table_ = false;
  long long table_depth_ = 0;
  bool row_open_ = false;
  py::list row_;
  bool cell_open_ = false;
  Buf cell_text_;
  py::list cell_links_;
};

// How the running html.parser reads the constructs that its releases have
// changed. The module learns them when it loads (rules.cpp).
enum class Comments {
  Tolerant,          // "--", blanks, ">" ends a comment
  Html5,             // "--!>" or "-->"; without either, "<!-->" and "<!--->" end at once
  Html5AbruptFirst,  // "<!-->" and "<!--->" end at once, else "--!>" or "-->"
};
enum class MarkedSections {
  AnyKeyword,  // every "<![" keyword opens a marked section
  CdataOnly,   // only "<![CDATA[", closed by "]", blanks, "]", blanks, ">"
  CdataExact,  // only "<![CDATA[", closed by "]]>"
  None,        // every "<![" opens a bogus comment
};
enum class AttributeRefs {
  Unescape,  // html.unescape of the whole value
  Html5,     // named references only by their exact name, and not before "="
};
enum class RawTextElements {
  ScriptStyle,  // script and style hold raw text
  Html5,        // also xmp, iframe, noembed and noframes; title and textarea hold
                // escapable text (references decoded); plaintext runs to the end
};
struct Rules {
  // Start and end tags by the HTML5 tag states (the host's locatetagend):
  // only \t\n\r\f and space separate, a NUL belongs to the tag name, and an
  // end tag is read like a start tag. Otherwise the older tolerant patterns.
  bool html5_tags = false;
  // Raw text ends at "</name" and one of \t\n\r\f, space, "/", ">" (ASCII
  // case-blind); otherwise at "</", blanks, name, blanks, ">".
  bool raw_text_end_html5 = false;
  Comments comments = Comments::Tolerant;
  MarkedSections marked = MarkedSections::AnyKeyword;
  AttributeRefs attribute_refs = AttributeRefs::Unescape;
  RawTextElements raw_text_elements = RawTextElements::ScriptStyle;
};

// The rows of the page's result tables, as the table parser collects them:
// with the native tokenizer when the rules of the running html.parser are
// known, else by feeding the module's _NicheSurveyTableParser.
py::object table_rows(py::handle html);
// The native tokenizer under the given rules.
py::list table_rows(py::handle html, const Rules& rules);

// ---------------------------------------------------------------- rules.cpp

// Feeds the check pages to `host_rows` (a callable giving the rows that the
// host's tokenizer collects from a page: the module's table parser on the
// host's HTMLParser) and learns which known reading of each construct gives
// the same rows natively; nullopt when no known combination gives the host's
// rows on every check page.
std::optional<Rules> learn_rules(py::handle host_rows);
// The rules as a record for diagnostics, None when the host's own tokenizer
// is fed; and back (ValueError for anything but such a record).
py::object describe_rules(const std::optional<Rules>& rules);
Rules rules_from(py::handle description);
// Each rule's known readings by name, in the order they are tried, and the
// pages on which the learned rules must give the host's rows.
py::dict known_readings();
py::tuple check_pages();

// ---------------------------------------------------------------- table_parser.cpp

py::object make_table_parser_class(py::module_& m);

}  // namespace niche
