// Which reading of the changed constructs the running html.parser follows.
//
// html.parser's security releases changed how it reads tags, the end of raw
// text, comments, "<![" sections, references in attribute values and which
// elements hold raw text, and distributions carry these changes at their own
// pace, so the patch level says little. When the module loads, the host's
// tokenizer reads a few small pages through the module's
// _NicheSurveyTableParser; each rule is chosen, in turn, by the pages on
// which its readings differ, and the chosen rules must then give the host's
// rows on every check page. Anything else (a reading not known here) leaves
// the pages to the host's own tokenizer.
#include "niche_survey.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace niche {

namespace {

// A check page: the snippet in the first cell of a result table.
std::string page_of(std::string_view snippet) {
  return std::string("<table id=\"table-condition-search\"><tr><td>") + std::string(snippet) +
         "</td><td>after</td></tr><tr><td>next</td></tr></table>";
}

// The rows as text (repr keeps the key order), or what the reader raised.
struct Outcome {
  std::string rows;
  bool host_assertion = false;  // older releases fail on unknown "<![" keywords
};

// A page that fails with an Exception only rules a reading out; anything
// else (KeyboardInterrupt, SystemExit) goes on.
void pass_on_non_exceptions(const py::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) throw;
}

Outcome host_outcome(py::handle host_rows, std::string_view snippet) {
  try {
    return {py::repr(host_rows(py::str(page_of(snippet)))), false};
  } catch (py::error_already_set& e) {
    pass_on_non_exceptions(e);
    if (e.matches(PyExc_AssertionError)) return {"", true};
    return {std::string("host error: ") + e.what(), false};
  }
}

bool native_agrees(const Outcome& host, std::string_view snippet, const Rules& rules) {
  try {
    std::string rows = py::repr(table_rows(py::str(page_of(snippet)), rules));
    // The native reading of an unknown "<![" keyword is a bogus comment
    // where those releases fail.
    if (host.host_assertion) return rules.marked == MarkedSections::AnyKeyword;
    return rows == host.rows;
  } catch (py::error_already_set& e) {
    pass_on_non_exceptions(e);
    return false;
  } catch (const py::builtin_exception&) {  // a host pattern that gave no usable match
    return false;
  }
}

// Pages that every known reading must get right as the host does: those on
// which the readings of a rule differ (the first ones), the other constructs
// that releases have read apart (CDATA in foreign content, noscript,
// attribute references by the host's own patterns), and the usual odd markup.
constexpr std::string_view kCheckPages[] = {
    "a</ td>b",
    "a</x y='>'>b",
    "<script>a</script/>b</script>c",
    "<script>a</ script>b</script>c",
    "<!--a-- >b-->c",
    "<!-->a-->b",
    "<![cdata[a>b]]>c",
    "<![CDATA[a]] >b]]>c",
    "<![CDATA[a>b]]>c",
    "<a href=\"&ampx;&amp=&notit;&#65&lt\">l</a>",
    "<xmp>a</td>b</xmp>c",
    "<a\013b=c>x</a><td\t\n>y",  // \013: vertical tab
    "<SCRIPT>x</scr\u0130pt>y</\u017fcript>z</Script >w",
    "<style>td{}</style\t>t",
    "<!--->a",
    "<!--a--!>b-->c",
    "<![foo[x]]>y",
    "<![if !IE]>i<![endif]>",
    "<svg><![CDATA[a>b]]>c</svg>d",
    "<math><![CDATA[a>b]]>c</math>d",
    "<title>a</td>b</title>c",
    "<title>&amp;lt;</title><textarea>&amp;gt;</textarea>",
    "<textarea>a</td>b</textarea x>c",
    "<iframe>a</td>b</iframe>c",
    "<noembed>a</td>b</NOEMBED\t>c",
    "<noframes>a</td>b</noframes>c",
    "<noscript>a</td>b</noscript>c",
    "<plaintext>a</td>b",
    "<a href=&amp;x=&lt;y title='&notin;&notit;&ampx'>l</a>",
    "<a\u00a0b=&amp;c&ampd e=\"&#x41;&AMP\">x</a>",
    "a<br>b<br/>c<BR />d",
    "&amp;lt; &amp;amp;amp; &lt;b&gt;",
    "<a href=\"x\" disabled title='t' data-tips=q&amp;r HREF=y>l</a>",
    "<table><tr><td>inner</td></tr></table>tail<td>lost</td>",
    "<TD>upper</Td>",
    "<!DOCTYPE x> <?pi <td>?> <!x> <!>",
    "</> </ > </td x> < td> <1 <> <",
    "<a b='c>d' e>f</a>",
    "<a ==b c= =d e=\"f>g",
    "<a\u00a0b=c d\u3000=e>x</a>",
    "<a b= 'c>d</a>",
    "<a b=c/>d<a b=\"c\"/>e",
    "<a b='c'd=e f=\"g\"h>x</a>",
    "<td/><td />",
    "&#x41;&#65&#x110000;&#;&#x;&",
};

// A construct's readings, in the order they are tried, and the check pages
// on which they differ. A rule's pages involve only constructs of the rules
// before it, which are chosen by then.
template <class T>
struct Rule {
  const char* key;
  T Rules::*field;
  std::vector<std::pair<T, const char*>> readings;
  std::vector<std::string_view> pages;
};

auto known_rules() {
  return std::make_tuple(
      Rule<bool>{"tags",
                 &Rules::html5_tags,
                 {{false, "tolerant"}, {true, "html5"}},
                 {"a</ td>b", "a</x y='>'>b"}},
      Rule<bool>{"raw_text_end",
                 &Rules::raw_text_end_html5,
                 {{false, "tolerant"}, {true, "html5"}},
                 {"<script>a</script/>b</script>c", "<script>a</ script>b</script>c"}},
      Rule<Comments>{"comments",
                     &Rules::comments,
                     {{Comments::Tolerant, "tolerant"},
                      {Comments::Html5, "html5"},
                      {Comments::Html5AbruptFirst, "html5, abrupt first"}},
                     {"<!--a-- >b-->c", "<!-->a-->b"}},
      Rule<MarkedSections>{"marked_sections",
                           &Rules::marked,
                           {{MarkedSections::AnyKeyword, "any keyword"},
                            {MarkedSections::CdataOnly, "CDATA"},
                            {MarkedSections::CdataExact, "CDATA, exact end"},
                            {MarkedSections::None, "none"}},
                           {"<![cdata[a>b]]>c", "<![CDATA[a]] >b]]>c", "<![CDATA[a>b]]>c"}},
      Rule<AttributeRefs>{"attribute_references",
                          &Rules::attribute_refs,
                          {{AttributeRefs::Unescape, "html.unescape"}, {AttributeRefs::Html5, "html5"}},
                          {"<a href=\"&ampx;&amp=&notit;&#65&lt\">l</a>"}},
      Rule<RawTextElements>{"raw_text_elements",
                            &Rules::raw_text_elements,
                            {{RawTextElements::ScriptStyle, "script, style"},
                             {RawTextElements::Html5, "html5"}},
                            {"<xmp>a</td>b</xmp>c"}});
}

template <class F>
void for_each_rule(F&& f) {
  std::apply([&](const auto&... rule) { (f(rule), ...); }, known_rules());
}

struct Check {
  std::string_view snippet;
  Outcome host;
};

bool agrees(const std::vector<Check>& checks, std::string_view snippet, const Rules& rules) {
  for (const Check& check : checks) {
    if (check.snippet == snippet) return native_agrees(check.host, snippet, rules);
  }
  return false;  // a rule's page that is no check page: nothing to agree with
}

// Sets the rule to the first reading under which the native rows equal the
// host's on the rule's pages; false when none does.
template <class T>
bool choose(const std::vector<Check>& checks, const Rule<T>& rule, Rules& rules) {
  for (const auto& [reading, name] : rule.readings) {
    rules.*rule.field = reading;
    bool all = std::all_of(rule.pages.begin(), rule.pages.end(),
                           [&](std::string_view page) { return agrees(checks, page, rules); });
    if (all) return true;
  }
  return false;
}

}  // namespace

std::optional<Rules> learn_rules(py::handle host_rows) {
  std::vector<Check> checks;
  for (std::string_view snippet : kCheckPages) checks.push_back({snippet, host_outcome(host_rows, snippet)});
  Rules rules;
  bool known = true;
  for_each_rule([&](const auto& rule) { known = known && choose(checks, rule, rules); });
  if (!known) return std::nullopt;
  for (const Check& check : checks) {
    if (!native_agrees(check.host, check.snippet, rules)) return std::nullopt;
  }
  return rules;
}

py::object describe_rules(const std::optional<Rules>& rules) {
  if (!rules) return py::none();
  py::dict described;
  for_each_rule([&](const auto& rule) {
    for (const auto& [reading, name] : rule.readings) {
      if ((*rules).*rule.field == reading) described[rule.key] = py::str(name);
    }
  });
  return described;
}

Rules rules_from(py::handle description) {
  if (!PyDict_Check(description.ptr())) vcore::raise(PyExc_TypeError, "rules must be a dict");
  Rules rules;
  for_each_rule([&](const auto& rule) {
    py::object name = vcore::dict_get(description, rule.key);
    if (!name || !vcore::is_str(name)) {
      vcore::raise(PyExc_ValueError, std::string("no reading given for ") + rule.key);
    }
    std::string wanted = vcore::utf8(name);
    auto found = std::find_if(rule.readings.begin(), rule.readings.end(),
                              [&](const auto& reading) { return wanted == reading.second; });
    if (found == rule.readings.end()) {
      vcore::raise(PyExc_ValueError, std::string("unknown reading of ") + rule.key + ": " + wanted);
    }
    rules.*rule.field = found->first;
  });
  return rules;
}

py::dict known_readings() {
  py::dict readings;
  for_each_rule([&](const auto& rule) {
    py::list names;
    for (const auto& reading : rule.readings) names.append(py::str(reading.second));
    readings[rule.key] = py::tuple(names);
  });
  return readings;
}

py::tuple check_pages() {
  py::list pages;
  for (std::string_view snippet : kCheckPages) pages.append(py::str(page_of(snippet)));
  return py::tuple(pages);
}

}  // namespace niche
