// The page tokenizer and the result-table collector.
//
// The tokenizer reports what the host's html.parser.HTMLParser reports for
// the same text when it is fed once and never closed (character references
// converted): the same start and end tags, the same text data, raw text in
// script and style, nothing for comments and declarations, and nothing for a
// construct that the text leaves unfinished, nor for anything after it.
// html.parser's releases differ in how they read tags, the end of raw text,
// comments, "<![" sections, references in attribute values and which
// elements hold raw or escapable text; Rules says which reading to follow.
// Tags of the usual shape are scanned here; any other tag is handed to the
// host's own tag patterns, so the odd cases follow the host exactly.
#include "niche_survey.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace niche {

namespace {

bool is_ascii_alpha(Py_UCS4 c) {
  Py_UCS4 lower = c | 0x20;
  return lower >= 'a' && lower <= 'z';
}

bool is_ascii_blank(Py_UCS4 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// White space of the host's patterns that the scanner leaves to the host.
bool is_other_space(Py_UCS4 c) { return is_space(c) && !is_ascii_blank(c); }

bool ends_tag_name(Py_UCS4 c) { return is_ascii_blank(c) || c == '/' || c == '>' || c == 0; }

bool is_end_tag_name_char(Py_UCS4 c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
         c == '_';
}

// The host matches the end of script and style case-blind, where "s" also
// matches U+017F and "i" also U+0130 and U+0131.
bool folds_to(Py_UCS4 c, char lower) {
  if (c < 0x80) return is_ascii_alpha(c) && static_cast<char>(c | 0x20) == lower;
  if (lower == 's') return c == 0x17f;
  if (lower == 'i') return c == 0x130 || c == 0x131;
  return false;
}

struct Named {
  const char* name;
  Tag tag;
};
constexpr Named kNamedTags[] = {
    {"a", Tag::A},           {"tr", Tag::Tr},           {"td", Tag::Td},
    {"br", Tag::Br},         {"table", Tag::Table},     {"script", Tag::Script},
    {"style", Tag::Style},   {"xmp", Tag::Xmp},         {"iframe", Tag::Iframe},
    {"noembed", Tag::Noembed}, {"noframes", Tag::Noframes}, {"title", Tag::Title},
    {"textarea", Tag::Textarea}, {"plaintext", Tag::Plaintext},
};
constexpr Py_ssize_t kLongestName = 9;

const char* name_of(Tag tag) {
  for (const Named& named : kNamedTags) {
    if (named.tag == tag) return named.name;
  }
  return "";
}

// Tag names are lower-cased with str.lower(); the only character outside
// ASCII that lower-cases into ASCII is U+212A (to "k"), which none of the
// names above holds, so a name with any other character is none of them.
template <class Get>
Tag classify(Get at, Py_ssize_t n) {
  if (n < 1 || n > kLongestName) return Tag::Other;
  char name[kLongestName + 1] = {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = at(i);
    if (!is_ascii_alpha(c)) return Tag::Other;
    name[i] = static_cast<char>(c | 0x20);
  }
  for (const Named& named : kNamedTags) {
    if (std::strcmp(name, named.name) == 0) return named.tag;
  }
  return Tag::Other;
}

enum class Content { Markup, Raw, Escapable, ToTheEnd };

// How the content of an element that was just opened is read.
Content content_of(Tag tag, const Rules& rules) {
  switch (tag) {
    case Tag::Script:
    case Tag::Style:
      return Content::Raw;
    case Tag::Xmp:
    case Tag::Iframe:
    case Tag::Noembed:
    case Tag::Noframes:
      return rules.raw_text_elements == RawTextElements::Html5 ? Content::Raw : Content::Markup;
    case Tag::Title:
    case Tag::Textarea:
      return rules.raw_text_elements == RawTextElements::Html5 ? Content::Escapable
                                                               : Content::Markup;
    case Tag::Plaintext:
      return rules.raw_text_elements == RawTextElements::Html5 ? Content::ToTheEnd
                                                               : Content::Markup;
    default:
      return Content::Markup;
  }
}

py::object lowered(py::handle text) { return text.attr("lower")(); }

// An attribute value's references decoded by the rules' reading.
template <class C>
void decode_value(const C* s, Py_ssize_t n, const CharRefs& refs, const Rules& rules, Buf& out) {
  if (rules.attribute_refs == AttributeRefs::Html5) {
    refs.decode_attribute(s, n, out);
  } else {
    refs.decode(s, n, out);
  }
}

py::str decoded(py::handle value, const CharRefs& refs, const Rules& rules) {
  Chars c(value.ptr());
  Buf out;
  for (Py_ssize_t i = 0; i < c.size; ++i) out.push_back(c[i]);
  Buf result;
  decode_value(out.data(), static_cast<Py_ssize_t>(out.size()), refs, rules, result);
  return text_of(result.data(), result.size());
}

struct Span {
  Py_ssize_t name_begin, name_end, value_begin, value_end;
  bool has_value;
};

template <class C>
class SpanAttributes : public Attributes {
 public:
  SpanAttributes(const C* s, const std::vector<Span>& spans, const CharRefs& refs,
                 const Rules& rules)
      : s_(s), spans_(spans), refs_(refs), rules_(rules) {}

  py::dict map() const override {
    py::dict out;
    for (const Span& span : spans_) {
      py::object name = name_of(span);
      py::object value = value_of(span);
      if (PyDict_SetItem(out.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
  }

 private:
  py::object name_of(const Span& span) const {
    std::string ascii;
    for (Py_ssize_t i = span.name_begin; i < span.name_end; ++i) {
      Py_UCS4 c = s_[i];
      if (c >= 0x80) return lowered(text(span.name_begin, span.name_end));
      ascii.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
    }
    return py::str(ascii);
  }

  py::object value_of(const Span& span) const {
    if (!span.has_value || span.value_end == span.value_begin) return py::str("");
    const C* b = s_ + span.value_begin;
    const C* e = s_ + span.value_end;
    if (std::find(b, e, C('&')) == e) return text(span.value_begin, span.value_end);
    Buf out;
    decode_value(b, e - b, refs_, rules_, out);
    return text_of(out.data(), out.size());
  }

  py::object text(Py_ssize_t b, Py_ssize_t e) const {
    PyObject* r = PyUnicode_FromKindAndData(kind_of<C>(), s_ + b, e - b);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

  const C* s_;
  const std::vector<Span>& spans_;
  const CharRefs& refs_;
  const Rules& rules_;
};

// Attributes as the host's patterns found them: (name, value or None) pairs.
class PairAttributes : public Attributes {
 public:
  explicit PairAttributes(py::list pairs) : pairs_(std::move(pairs)) {}
  py::dict map() const override {
    py::dict out;
    for (py::handle pair : pairs_) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
      out[t[0]] = t[1].is_none() ? py::object(py::str("")) : py::object(t[1]);
    }
    return out;
  }

 private:
  py::list pairs_;
};

// The host's tag patterns. Older releases find a start tag's end with
// locatestarttagend_tolerant from "<"; HTML5 ones find the end of any tag
// with locatetagend from the tag name.
struct HostTagPatterns {
  py::object locate_end, tag_name, attribute;
};

// Where a tag scanned here stops: after its ">" (or "/>"), or at an unusual
// shape that the host's patterns must read.
constexpr Py_ssize_t kAskHost = -2;

template <class C>
class Tokenizer {
 public:
  Tokenizer(py::handle html, const C* s, Py_ssize_t n, TableCollector& sink, const CharRefs& refs,
            const Rules& rules)
      : html_(html), s_(s), n_(n), sink_(sink), refs_(refs), rules_(rules) {}

  void run() {
    Py_ssize_t i = 0;
    while (i < n_ && !to_the_end_) {
      Py_ssize_t j;
      if (!in_cdata()) {
        j = find('<', i);
        if (j < 0) {
          if (may_end_in_reference(i)) break;
          j = n_;
        }
      } else {
        j = cdata_end(i);
        if (j < 0) break;
      }
      if (i < j) text(i, j, !in_cdata() || escapable_);
      i = j;
      if (i == n_) break;
      Py_ssize_t k;
      bool has_next = i + 1 < n_;
      Py_UCS4 next = has_next ? s_[i + 1] : 0;
      if (has_next && is_ascii_alpha(next)) {
        k = start_tag(i);
      } else if (has_next && next == '/') {
        k = rules_.html5_tags ? html5_end_tag(i) : end_tag(i);
      } else if (has_next && next == '!' && i + 3 < n_ && s_[i + 2] == '-' && s_[i + 3] == '-') {
        k = rules_.comments == Comments::Tolerant ? comment(i) : html5_comment(i);
      } else if (has_next && next == '?') {
        k = after_next('>', i + 2);
      } else if (has_next && next == '!') {
        k = declaration(i);
      } else if (has_next) {
        if (sink_.wants_text()) sink_.text_char('<');
        k = i + 1;
      } else {
        break;
      }
      if (k < 0) break;
      i = k;
    }
  }

 private:
  bool in_cdata() const { return cdata_ != Tag::Other; }

  Py_ssize_t find(Py_UCS4 c, Py_ssize_t from) const {
    if (from >= n_) return -1;
    if constexpr (sizeof(C) == 1) {
      if (c > 0xff) return -1;
      const void* hit = std::memchr(s_ + from, static_cast<int>(c), static_cast<size_t>(n_ - from));
      return hit ? static_cast<const C*>(hit) - s_ : -1;
    } else {
      const C* hit = std::find(s_ + from, s_ + n_, static_cast<C>(c));
      return hit == s_ + n_ ? -1 : hit - s_;
    }
  }

  // Position after the next `c` at or after `from`, -1 without one.
  Py_ssize_t after_next(Py_UCS4 c, Py_ssize_t from) const {
    Py_ssize_t at = find(c, from);
    return at < 0 ? -1 : at + 1;
  }

  Py_ssize_t skip_space(Py_ssize_t p) const {
    while (p < n_ && is_space(s_[p])) ++p;
    return p;
  }

  void text(Py_ssize_t begin, Py_ssize_t end, bool decode) {
    if (sink_.wants_text()) sink_.text(s_ + begin, end - begin, decode);
  }

  // Text that ends the page is held back, as by the host, when an "&" in its
  // last 34 characters is followed by neither white space nor ";".
  bool may_end_in_reference(Py_ssize_t i) const {
    Py_ssize_t from = std::max(i, n_ - 34);
    Py_ssize_t amp = -1;
    for (Py_ssize_t p = n_ - 1; p >= from; --p) {
      if (s_[p] == '&') {
        amp = p;
        break;
      }
    }
    if (amp < 0) return false;
    for (Py_ssize_t p = amp; p < n_; ++p) {
      if (is_space(s_[p]) || s_[p] == ';') return false;
    }
    return true;
  }

  // Start of the end tag that closes the open raw or escapable text element.
  Py_ssize_t cdata_end(Py_ssize_t from) const {
    const char* name = name_of(cdata_);
    if (rules_.raw_text_end_html5) return html5_cdata_end(from, name);
    for (Py_ssize_t p = find('<', from); p >= 0; p = find('<', p + 1)) {
      if (p + 1 >= n_ || s_[p + 1] != '/') continue;
      Py_ssize_t q = skip_space(p + 2);
      const char* c = name;
      while (*c && q < n_ && folds_to(s_[q], *c)) {
        ++q;
        ++c;
      }
      if (*c) continue;
      q = skip_space(q);
      if (q < n_ && s_[q] == '>') return p;
    }
    return -1;
  }

  // "</" and the name, ASCII case-blind, before one of \t\n\r\f, space,
  // "/" or ">".
  Py_ssize_t html5_cdata_end(Py_ssize_t from, const char* name) const {
    for (Py_ssize_t p = find('<', from); p >= 0; p = find('<', p + 1)) {
      if (p + 1 >= n_ || s_[p + 1] != '/') continue;
      Py_ssize_t q = p + 2;
      const char* c = name;
      while (*c && q < n_ && is_ascii_alpha(s_[q]) && static_cast<char>(s_[q] | 0x20) == *c) {
        ++q;
        ++c;
      }
      if (*c || q >= n_) continue;
      if (is_ascii_blank(s_[q]) || s_[q] == '/' || s_[q] == '>') return p;
    }
    return -1;
  }

  // Text after "<plaintext>" is never markup: the host reports nothing else,
  // so no row can be completed after it.
  void opened(Tag tag, const Attributes& attrs, bool self_closing) {
    sink_.start(tag, attrs);
    if (self_closing) {
      sink_.end(tag);
      return;
    }
    switch (content_of(tag, rules_)) {
      case Content::Raw:
        cdata_ = tag;
        escapable_ = false;
        break;
      case Content::Escapable:
        cdata_ = tag;
        escapable_ = true;
        break;
      case Content::ToTheEnd:
        to_the_end_ = true;
        break;
      case Content::Markup:
        break;
    }
  }

  void closed(Tag tag) {
    sink_.end(tag);
    cdata_ = Tag::Other;
    escapable_ = false;
  }

  // A start tag of names, blanks and "/" separators and attributes with one
  // "=" and a quoted or bare value; anything else goes to the host.
  Py_ssize_t start_tag(Py_ssize_t i) {
    Py_ssize_t name_end = tag_name_end(i + 2);
    bool self_closing = false;
    Py_ssize_t end = name_end < 0 ? kAskHost : scan_attributes(name_end, self_closing);
    if (end == kAskHost) return start_tag_by_host(i);
    Tag tag = classify([&](Py_ssize_t k) { return Py_UCS4(s_[i + 1 + k]); }, name_end - i - 1);
    opened(tag, SpanAttributes<C>(s_, spans_, refs_, rules_), self_closing);
    return end;
  }

  // End of the tag name that goes on at `p`; kAskHost at a NUL (which ends
  // the name in older releases only) or at the end of the text.
  Py_ssize_t tag_name_end(Py_ssize_t p) const {
    while (p < n_ && !ends_tag_name(s_[p])) ++p;
    return p >= n_ || s_[p] == 0 ? kAskHost : p;
  }

  // The attributes from `p` on, into spans_, and the position after the
  // tag's ">" or "/>"; kAskHost at any shape that the releases read apart
  // (white space other than \t\n\r\f and space, "==", an unclosed quote...)
  // or that the text leaves unfinished.
  Py_ssize_t scan_attributes(Py_ssize_t p, bool& self_closing) {
    spans_.clear();
    for (;;) {
      for (;;) {
        if (p >= n_) return kAskHost;
        Py_UCS4 c = s_[p];
        if (is_ascii_blank(c)) {
          ++p;
        } else if (c == '/') {
          if (p + 1 >= n_) return kAskHost;
          if (s_[p + 1] == '>') break;
          ++p;
        } else {
          break;
        }
      }
      Py_UCS4 c = s_[p];
      if (c == '>') return p + 1;
      if (c == '/') {
        self_closing = true;
        return p + 2;
      }
      if (c == '=' || is_space(c)) return kAskHost;
      Span span{p, 0, 0, 0, false};
      while (p < n_ && !is_space(s_[p]) && s_[p] != '/' && s_[p] != '=' && s_[p] != '>') ++p;
      if (p >= n_ || is_other_space(s_[p])) return kAskHost;
      span.name_end = p;
      Py_ssize_t r = p;
      while (r < n_ && is_ascii_blank(s_[r])) ++r;
      if (r >= n_ || is_other_space(s_[r])) return kAskHost;
      if (s_[r] == '=') {
        ++r;
        if (r >= n_ || s_[r] == '=') return kAskHost;
        while (r < n_ && is_ascii_blank(s_[r])) ++r;
        if (r >= n_ || is_other_space(s_[r])) return kAskHost;
        Py_UCS4 quote = s_[r];
        if (quote == '"' || quote == '\'') {
          Py_ssize_t close = find(quote, r + 1);
          if (close < 0) return kAskHost;
          span.value_begin = r + 1;
          span.value_end = close;
          p = close + 1;
        } else {
          Py_ssize_t e = r;
          while (e < n_ && s_[e] != '>' && !is_space(s_[e])) ++e;
          if (e >= n_ || is_other_space(s_[e])) return kAskHost;
          span.value_begin = r;
          span.value_end = e;
          p = e;
        }
        span.has_value = true;
      }
      spans_.push_back(span);
    }
  }

  const HostTagPatterns& host_patterns() {
    if (!host_) {
      const char* locate = rules_.html5_tags ? "locatetagend" : "locatestarttagend_tolerant";
      host_ = HostTagPatterns{vcore::module_attr("html.parser", locate),
                              vcore::module_attr("html.parser", "tagfind_tolerant"),
                              vcore::module_attr("html.parser", "attrfind_tolerant")};
    }
    return *host_;
  }

  // Where the host's tag end pattern, matched at `from`, ends in the text.
  Py_ssize_t host_tag_end_match(Py_ssize_t from) {
    py::object located = host_patterns().locate_end.attr("match")(html_, from);
    if (located.is_none()) vcore::raise(PyExc_RuntimeError, "tag end pattern did not match");
    Py_ssize_t j = located.attr("end")().cast<Py_ssize_t>();
    if (j < from || j > n_) vcore::raise(PyExc_RuntimeError, "tag end pattern ended outside the text");
    return j;
  }

  // The host's tag name at `from`, lower-cased, and where its pattern ends.
  py::object host_tag_name(Py_ssize_t from, Py_ssize_t& end) {
    py::object name_match = host_patterns().tag_name.attr("match")(html_, from);
    if (name_match.is_none()) vcore::raise(PyExc_RuntimeError, "tag name pattern did not match");
    end = name_match.attr("end")().cast<Py_ssize_t>();
    py::object name = lowered(name_match.attr("group")(1));
    vcore::require_str(name, "tag name pattern gave no text");
    return name;
  }

  static Tag classify_name(py::handle name) {
    Chars c(name.ptr());
    return classify([&](Py_ssize_t x) { return c[x]; }, c.size);
  }

  // The end of a tag whose name starts at `from`, by the host's locatetagend:
  // -1 unless what it matches ends with ">".
  Py_ssize_t html5_tag_end_by_host(Py_ssize_t from) {
    Py_ssize_t j = host_tag_end_match(from);
    return j > from && s_[j - 1] == '>' ? j : -1;
  }

  // The end of a start tag by the older releases' locatestarttagend_tolerant.
  Py_ssize_t tolerant_start_tag_end(Py_ssize_t i) {
    Py_ssize_t j = host_tag_end_match(i);
    if (j == n_) return -1;
    Py_UCS4 next = s_[j];
    if (next == '>') return j + 1;
    if (next == '/') return j + 1 < n_ && s_[j + 1] == '>' ? j + 2 : -1;
    if (is_ascii_alpha(next) || next == '=') return -1;
    return j > i ? j : i + 1;
  }

  // The host's own reading of a start tag, with its patterns.
  Py_ssize_t start_tag_by_host(Py_ssize_t i) {
    const HostTagPatterns& host = host_patterns();
    Py_ssize_t endpos = rules_.html5_tags ? html5_tag_end_by_host(i + 1) : tolerant_start_tag_end(i);
    if (endpos < 0) return -1;

    Py_ssize_t k;
    py::object tag = host_tag_name(i + 1, k);
    py::list pairs;
    while (k < endpos) {
      py::object found = host.attribute.attr("match")(html_, k);
      if (found.is_none()) break;
      py::tuple groups = found.attr("group")(1, 2, 3);
      py::object value = groups[2];
      if (!vcore::truthy(groups[1])) {
        value = py::none();
      } else {
        vcore::require_str(value, "attribute pattern gave no text");
        Py_ssize_t len = PyUnicode_GET_LENGTH(value.ptr());
        Chars v(value.ptr());
        if (len > 0 && (v[0] == '\'' || v[0] == '"') && v[len - 1] == v[0]) {
          value = substring(value, 1, len - 1);
        }
      }
      if (vcore::truthy(value)) value = decoded(value, refs_, rules_);
      pairs.append(py::make_tuple(lowered(groups[0]), value));
      Py_ssize_t next = found.attr("end")().cast<Py_ssize_t>();
      if (next <= k) break;
      k = next;
    }
    py::object rest = substring(html_, k, endpos).attr("strip")();
    bool plain = PyUnicode_CompareWithASCIIString(rest.ptr(), ">") == 0;
    bool self_closing = PyUnicode_CompareWithASCIIString(rest.ptr(), "/>") == 0;
    if (!plain && !self_closing) {
      text(i, endpos, false);
      return endpos;
    }
    opened(classify_name(tag), PairAttributes(pairs), self_closing);
    return endpos;
  }

  Py_ssize_t end_tag(Py_ssize_t i) {
    Py_ssize_t after = after_next('>', i + 1);
    if (after < 0) return -1;
    Py_ssize_t p = skip_space(i + 2);
    if (p < n_ && is_ascii_alpha(s_[p])) {
      Py_ssize_t q = p + 1;
      while (q < n_ && is_end_tag_name_char(s_[q])) ++q;
      Py_ssize_t r = skip_space(q);
      if (r < n_ && s_[r] == '>') {
        Tag tag = classify([&](Py_ssize_t k) { return Py_UCS4(s_[p + k]); }, q - p);
        if (in_cdata() && tag != cdata_) {
          text(i, after, false);
          return after;
        }
        closed(tag);
        return after;
      }
    }
    if (in_cdata()) {
      text(i, after, false);
      return after;
    }
    if (i + 2 < n_ && is_ascii_alpha(s_[i + 2])) {
      Py_ssize_t q = i + 3;
      while (q < n_ && !ends_tag_name(s_[q])) ++q;
      sink_.end(classify([&](Py_ssize_t k) { return Py_UCS4(s_[i + 2 + k]); }, q - i - 2));
      return after;
    }
    if (i + 2 < n_ && s_[i + 2] == '>') return i + 3;
    return after_next('>', i + 2);  // a bogus comment
  }

  // An end tag by the HTML5 tag states: "</" and a letter start a name and
  // attributes read as in a start tag, up to a ">" outside quotes; "</>" is
  // skipped and any other "</" starts a bogus comment. Any end tag ends raw
  // text (the raw-text search only stops at the open element's own).
  Py_ssize_t html5_end_tag(Py_ssize_t i) {
    if (find('>', i + 2) < 0) return -1;
    if (!is_ascii_alpha(s_[i + 2])) return s_[i + 2] == '>' ? i + 3 : after_next('>', i + 2);
    Py_ssize_t name_end = tag_name_end(i + 3);
    bool self_closing = false;
    Py_ssize_t end = name_end < 0 ? kAskHost : scan_attributes(name_end, self_closing);
    Tag tag;
    if (end == kAskHost) {
      end = html5_tag_end_by_host(i + 2);
      if (end < 0) return -1;
      Py_ssize_t name_match_end;
      tag = classify_name(host_tag_name(i + 2, name_match_end));
    } else {
      tag = classify([&](Py_ssize_t k) { return Py_UCS4(s_[i + 2 + k]); }, name_end - i - 2);
    }
    closed(tag);
    return end;
  }

  // "<!--" up to the first "--", optional white space, ">".
  Py_ssize_t comment(Py_ssize_t i) const {
    for (Py_ssize_t p = i + 4; p + 1 < n_; ++p) {
      if (s_[p] != '-' || s_[p + 1] != '-') continue;
      Py_ssize_t q = skip_space(p + 2);
      if (q < n_ && s_[q] == '>') return q + 1;
    }
    return -1;
  }

  // "<!--" up to the first "--!>" or "-->", and "<!-->" and "<!--->" at
  // once: before looking for a close, or only without one.
  Py_ssize_t html5_comment(Py_ssize_t i) const {
    Py_ssize_t abrupt = -1;
    if (i + 4 < n_ && s_[i + 4] == '>') abrupt = i + 5;
    if (i + 5 < n_ && s_[i + 4] == '-' && s_[i + 5] == '>') abrupt = i + 6;
    if (abrupt >= 0 && rules_.comments == Comments::Html5AbruptFirst) return abrupt;
    for (Py_ssize_t p = i + 4; p + 2 < n_; ++p) {
      if (s_[p] != '-' || s_[p + 1] != '-') continue;
      Py_ssize_t q = s_[p + 2] == '!' ? p + 3 : p + 2;
      if (q < n_ && s_[q] == '>') return q + 1;
    }
    return abrupt;
  }

  // A doctype and a bogus comment both end at the first ">": the letters of
  // "doctype" hold none.
  Py_ssize_t declaration(Py_ssize_t i) const {
    if (i + 2 >= n_ || s_[i + 2] != '[' || rules_.marked == MarkedSections::None) {
      return after_next('>', i + 2);
    }
    if (rules_.marked == MarkedSections::AnyKeyword) return marked_section(i);
    if (!opens_cdata_section(i)) return after_next('>', i + 2);
    if (rules_.marked == MarkedSections::CdataOnly) return marked_section(i);
    for (Py_ssize_t p = find(']', i + 9); p >= 0; p = find(']', p + 1)) {
      if (p + 2 < n_ && s_[p + 1] == ']' && s_[p + 2] == '>') return p + 3;
    }
    return -1;
  }

  bool opens_cdata_section(Py_ssize_t i) const {
    static constexpr char kOpen[] = "<![CDATA[";
    if (n_ - i < 9) return false;
    for (Py_ssize_t k = 0; k < 9; ++k) {
      if (s_[i + k] != static_cast<Py_UCS4>(kOpen[k])) return false;
    }
    return true;
  }

  // "<![" keyword ... "]]>" (or "]>" for the conditional keywords). The host
  // fails on other keywords; they are read as bogus comments here.
  Py_ssize_t marked_section(Py_ssize_t i) const {
    Py_ssize_t j = i + 3;
    if (j >= n_) return -1;
    if (!is_ascii_alpha(s_[j])) return after_next('>', j);
    Py_ssize_t e = j + 1;
    while (e < n_ && (is_ascii_alpha(s_[e]) || (s_[e] >= '0' && s_[e] <= '9') || s_[e] == '-' ||
                      s_[e] == '_' || s_[e] == '.')) {
      ++e;
    }
    if (skip_space(e) >= n_) return -1;
    std::string keyword;
    for (Py_ssize_t p = j; p < e; ++p) keyword.push_back(static_cast<char>(s_[p] | 0x20));
    bool standard = keyword == "temp" || keyword == "cdata" || keyword == "ignore" ||
                    keyword == "include" || keyword == "rcdata";
    bool conditional = keyword == "if" || keyword == "else" || keyword == "endif";
    if (!standard && !conditional) return after_next('>', j);
    for (Py_ssize_t p = find(']', j); p >= 0; p = find(']', p + 1)) {
      Py_ssize_t q = skip_space(p + 1);
      if (standard) {
        if (q >= n_ || s_[q] != ']') continue;
        q = skip_space(q + 1);
      }
      if (q < n_ && s_[q] == '>') return q + 1;
    }
    return -1;
  }

  py::handle html_;
  const C* s_;
  Py_ssize_t n_;
  TableCollector& sink_;
  const CharRefs& refs_;
  const Rules& rules_;
  Tag cdata_ = Tag::Other;  // the open raw or escapable text element
  bool escapable_ = false;
  bool to_the_end_ = false;
  std::vector<Span> spans_;
  std::optional<HostTagPatterns> host_;
};

}  // namespace

// ---------------------------------------------------------------- collector

void TableCollector::start(Tag tag, const Attributes& attrs) {
  if (tag == Tag::Table) {
    if (in_table_) {
      ++table_depth_;
      return;
    }
    py::dict map = attrs.map();
    py::object id = vcore::get(map, "id");
    if (PyUnicode_Check(id.ptr()) &&
        PyUnicode_CompareWithASCIIString(id.ptr(), "table-condition-search") == 0) {
      in_table_ = true;
      table_depth_ = 1;
    }
    return;
  }
  if (!in_table_) return;
  switch (tag) {
    case Tag::Tr:
      row_ = py::list();
      row_open_ = true;
      break;
    case Tag::Td:
      if (row_open_) {
        cell_open_ = true;
        cell_text_.clear();
        cell_links_ = py::list();
      }
      break;
    case Tag::A:
      if (cell_open_) cell_links_.append(attrs.map());
      break;
    case Tag::Br:
      if (cell_open_) cell_text_.push_back('\n');
      break;
    default:
      break;
  }
}

void TableCollector::end(Tag tag) {
  if (!in_table_) return;
  switch (tag) {
    case Tag::Td:
      if (row_open_ && cell_open_) {
        row_.append(vcore::dict_of({{"lines", clean_lines(cell_text_, refs_)}, {"links", cell_links_}}));
        cell_open_ = false;
      }
      break;
    case Tag::Tr:
      if (row_open_) {
        if (!row_.empty()) rows_.append(row_);
        row_open_ = false;
      }
      break;
    case Tag::Table:
      if (--table_depth_ <= 0) in_table_ = false;
      break;
    default:
      break;
  }
}

py::list table_rows(py::handle html, const Rules& rules) {
  CharRefs refs;
  TableCollector sink(refs);
  PyObject* s = html.ptr();
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      Tokenizer<Py_UCS1>(html, PyUnicode_1BYTE_DATA(s), n, sink, refs, rules).run();
      break;
    case PyUnicode_2BYTE_KIND:
      Tokenizer<Py_UCS2>(html, PyUnicode_2BYTE_DATA(s), n, sink, refs, rules).run();
      break;
    default:
      Tokenizer<Py_UCS4>(html, PyUnicode_4BYTE_DATA(s), n, sink, refs, rules).run();
      break;
  }
  return sink.rows();
}

}  // namespace niche
