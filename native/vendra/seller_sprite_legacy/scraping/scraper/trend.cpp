// Trend drawers: after a section run has archived its result table, the
// first rows' trend icons are opened one after another and, for every chosen
// tab, the drawer's chart container and the Seller Sprite JSON replies that
// arrived while the drawer opened and while the tab was shown are archived.
//
// Reply handlers are bridge coroutines that the page runs as tasks on the
// run's loop; each is a new object, attached just before the click that
// triggers its replies and detached by identity after the fixed wait.
#include "scraper.hpp"

#include <string>
#include <vector>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;
using vcore::Local;

constexpr const char* kIconSelector = ".icon-historical-trend:visible";
constexpr const char* kTabSelector = ".el-tabs__item:visible";
constexpr const char* kRowXPath = "xpath=ancestor::tr[1]";
constexpr const char* kCloseSelector = ".close-btn";
constexpr int kScrollTimeoutMs = 10000;
constexpr int kOpenWaitMs = 1500;
constexpr int kTabClickTimeoutMs = 10000;
constexpr int kTabWaitMs = 2000;
constexpr int kCloseTimeoutMs = 10000;
constexpr int kRowReadTimeoutMs = 3000;
constexpr size_t kSlugLength = 40;

py::object list_copy(py::handle list) {
  PyObject* copy = PySequence_List(list.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

// operator.index(value) as a C++ count.
long long as_count(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  long long n = PyLong_AsLongLong(index.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// "keyword_<n>": the name of an icon whose row gives none.
py::str numbered_keyword(py::handle index) {
  py::object number = py::reinterpret_borrow<py::object>(index) + py::int_(1);
  return py::str("keyword_") + vcore::str_of(number);
}

// The row's first line that names a keyword: not blank, not a bare number
// (rank, counts) and not the "AC" badge.
// The text's own characters are split, whatever a str subclass makes of
// splitlines or strip, so every line below is a plain str.
py::object keyword_from_row_text(py::handle text) {
  py::object lines = py::reinterpret_steal<py::object>(PyUnicode_Splitlines(text.ptr(), 0));
  if (!lines) throw py::error_already_set();
  for (py::handle line : py::tuple(lines)) {
    py::object stripped = py::reinterpret_borrow<py::object>(line).attr("strip")();
    if (!PyUnicode_CheckExact(stripped.ptr())) vcore::raise(PyExc_TypeError, "a row line must be a str");
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) continue;
    if (vcore::truthy(stripped.attr("isdigit")())) continue;
    if (PyUnicode_CompareWithASCIIString(stripped.ptr(), "AC") == 0) continue;
    return stripped;
  }
  return py::object();
}

// ---------------------------------------------------------------- methods

py::list selected_trend_tabs(py::object self, py::object trend_tabs) {
  vcore::require_str(trend_tabs, "trend_tabs must be a str");
  py::object tabs = self.attr("TREND_TABS");
  py::list all_tabs;
  vcore::for_each(tabs.attr("items")(), [&](py::object item) { all_tabs.append(py::tuple(item)); });
  if (PyUnicode_CompareWithASCIIString(trend_tabs.ptr(), "all") == 0) return all_tabs;

  // A tab named twice is visited once, at its first place: a second visit
  // would reuse the first one's section name and overwrite its files.
  // Membership is `key in TREND_TABS`, answered as Python reads the answer.
  py::list chosen;
  py::set seen;
  vcore::for_each(trend_tabs.attr("split")(","), [&](py::object piece) {
    py::object key = piece.attr("strip")();
    if (!vcore::contains(tabs, key) || vcore::contains(seen, key)) return;
    if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw py::error_already_set();
    chosen.append(py::make_tuple(key, tabs[key]));
  });
  return PyList_GET_SIZE(chosen.ptr()) ? chosen : all_tabs;
}

py::list keywords_from_payload(py::object /*self*/, py::object payload) {
  py::list keywords;
  if (!PyDict_Check(payload.ptr())) return keywords;
  py::object data = payload.attr("get")("data");
  if (!PyDict_Check(data.ptr())) return keywords;
  py::object items = data.attr("get")("items");
  if (!PyList_Check(items.ptr())) return keywords;
  // Walked as Python's loop walks it: the truth tests below may call back
  // into code that changes the list.
  vcore::for_each(items, [&](py::object element) {
    if (!PyDict_Check(element.ptr())) return;
    py::object value = element.attr("get")("keyword");
    if (!vcore::truthy(value)) value = element.attr("get")("keywords");
    if (!vcore::truthy(value)) return;
    keywords.append(vcore::is_str(value) ? value : py::object(vcore::str_of(value)));
  });
  return keywords;
}

py::str slug(py::object /*self*/, py::object value) {
  vcore::require_str(value, "value must be a str");
  if (PyUnicode_READY(value.ptr()) < 0) throw py::error_already_set();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
  const int kind = PyUnicode_KIND(value.ptr());
  const void* data = PyUnicode_DATA(value.ptr());

  // Letters and numbers lower-cased one by one (so a final sigma stays a
  // plain sigma), everything else a separator.
  std::vector<Py_UCS4> mapped;
  mapped.reserve(static_cast<size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (!Py_UNICODE_ISALNUM(ch)) {
      mapped.push_back('_');
    } else if (ch < 128) {
      mapped.push_back(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
    } else {
      py::str one = py::reinterpret_steal<py::str>(
          PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &ch, 1));
      if (!one) throw py::error_already_set();
      py::object lowered = one.attr("lower")();
      const Py_ssize_t n = PyUnicode_GET_LENGTH(lowered.ptr());
      for (Py_ssize_t j = 0; j < n; ++j) mapped.push_back(PyUnicode_ReadChar(lowered.ptr(), j));
    }
  }

  std::vector<Py_UCS4> joined;
  joined.reserve(mapped.size());
  for (Py_UCS4 ch : mapped) {
    if (ch == '_' && (joined.empty() || joined.back() == '_')) continue;
    joined.push_back(ch);
  }
  if (!joined.empty() && joined.back() == '_') joined.pop_back();
  if (joined.empty()) return py::str("keyword");
  if (joined.size() > kSlugLength) joined.resize(kSlugLength);
  PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(),
                                             static_cast<Py_ssize_t>(joined.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

Coro capture_sellersprite_json(py::object domain, py::object response, py::object responses) {
  Local<> url = response.attr("url");
  int found = PySequence_Contains(vcore::str_of(url).attr("lower")().ptr(), domain.ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) co_return py::none();

  Local<> payload;
  bool unreadable = false;
  try {
    Local<> reading = response.attr("json")();
    payload = co_await await_py(reading);
  } catch (py::error_already_set& e) {
    if (!is_exception(e.value())) throw;
    unreadable = true;  // no body, not JSON, page gone: nothing to keep
  }
  if (unreadable) co_return py::none();
  responses.attr("append")(vcore::dict_of({
      {"url", url},
      {"status", response.attr("status")},
      {"payload", payload},
  }));
  co_return py::none();
}

py::object capture_sellersprite_json_method(py::object self, py::object response,
                                            py::object responses) {
  if (!PyList_Check(responses.ptr())) vcore::raise(PyExc_TypeError, "responses must be a list");
  return vcore::to_python(capture_sellersprite_json(self.attr("SELLER_SPRITE_DOMAIN"), response, responses),
                          "SellerSpriteScraper._capture_sellersprite_json");
}

Coro keyword_from_trend_icon(py::object icon, py::object index) {
  Local<> text;
  bool unreadable = false;
  try {
    Local<> reading =
        icon.attr("locator")(kRowXPath).attr("inner_text")(py::arg("timeout") = kRowReadTimeoutMs);
    text = co_await await_py(reading);
  } catch (py::error_already_set& e) {
    if (!is_exception(e.value())) throw;
    unreadable = true;
  }
  if (!unreadable && vcore::is_str(text)) {
    py::object keyword = keyword_from_row_text(text);
    if (keyword) co_return keyword;
  }
  co_return numbered_keyword(index);
}

py::object keyword_from_trend_icon_method(py::object /*self*/, py::object icon, py::object index) {
  if (!PyLong_Check(index.ptr())) vcore::raise(PyExc_TypeError, "index must be an int");
  return vcore::to_python(keyword_from_trend_icon(icon, index),
                          "SellerSpriteScraper._keyword_from_trend_icon");
}

// ---------------------------------------------------------------- the drawers

// Body of the `_capture_open` and `_capture` handlers: state is
// (collector, list of the step).
Coro capture_into(py::object state, py::args args) {
  Local<py::tuple> pair = state;
  Local<> call = pair[0].attr("_capture_sellersprite_json")(args[0], pair[1]);
  co_await await_py(call);
  co_return py::none();
}

py::object attach_capture(py::handle page, py::handle self, py::handle list, const char* name) {
  py::object handler = vcore::make_handler(
      capture_into, py::make_tuple(self, list), name, {"response"});
  page.attr("on")("response", handler);
  return handler;
}

void detach(py::handle page, py::handle handler) {
  page.attr("remove_listener")("response", handler);
}

// "trend_<icon number, at least two digits>_<slug>_<tab key>".
py::str section_name(long long number, py::handle slug_text, py::handle tab_key) {
  std::string digits = std::to_string(number);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return py::str("trend_{}_{}_{}").format(digits, slug_text, tab_key);
}

Coro collect_trend_details(py::object self, py::object page, py::object options,
                           py::object run_dir, py::object keywords) {
  Local<> archiver = host("SellerSpriteArchiver")(run_dir);
  Local<py::dict> files = py::dict();
  Local<py::list> details = py::list();
  // A snapshot: the walk below awaits between tabs, and the list an
  // override returns may change meanwhile.
  Local<py::tuple> tabs = py::tuple(self.attr("_selected_trend_tabs")(options.attr("trend_tabs")));
  Local<> candidates = keywords.is_none() ? py::object(py::list()) : keywords;

  Local<> icons = page.attr("locator")(kIconSelector);
  Local<> step = icons.attr("count")();
  Local<> count = co_await await_py(step);
  Local<> trend_limit = options.attr("trend_limit");
  const long long limit = as_count(count < trend_limit ? count : trend_limit);

  for (long long index = 0; index < limit; ++index) {
    Local<> position = py::int_(index);
    Local<> icon = icons.attr("nth")(position);
    Local<> keyword;
    // `keyword_candidates[index]` while `index < len(keyword_candidates)`,
    // both asked of the caller's list now (a subclass through its own
    // methods).
    if (index < static_cast<long long>(py::len(candidates))) {
      keyword = py::reinterpret_steal<py::object>(PyObject_GetItem(candidates.ptr(), position.ptr()));
      if (!keyword) throw py::error_already_set();
    } else {
      step = self.attr("_keyword_from_trend_icon")(icon, position);
      keyword = co_await await_py(step);
    }

    Local<py::list> open_responses = py::list();
    Local<> opening = attach_capture(page, self, open_responses, "_capture_open");
    step = icon.attr("scroll_into_view_if_needed")(py::arg("timeout") = kScrollTimeoutMs);
    co_await await_py(step);
    step = icon.attr("click")();
    co_await await_py(step);
    step = page.attr("wait_for_timeout")(kOpenWaitMs);
    co_await await_py(step);
    detach(page, opening);

    Local<py::list> tab_entries = py::list();
    for (size_t t = 0; t < tabs.size(); ++t) {
      Local<py::tuple> pair = py::tuple(tabs[t]);
      if (pair.size() != 2) vcore::raise(PyExc_TypeError, "a selected trend tab is a (key, label) pair");
      Local<> tab_key = pair[0];
      Local<> tab_label = pair[1];
      // The drawer loads its first tab's data while it opens.
      Local<> responses = t == 0 ? list_copy(open_responses) : py::object(py::list());

      Local<> capture = attach_capture(page, self, responses, "_capture");
      step = page.attr("locator")(kTabSelector)
                 .attr("filter")(py::arg("has_text") = tab_label)
                 .attr("first")
                 .attr("click")(py::arg("timeout") = kTabClickTimeoutMs);
      co_await await_py(step);
      step = page.attr("wait_for_timeout")(kTabWaitMs);
      co_await await_py(step);
      detach(page, capture);

      Local<> slug_text = self.attr("_slug")(keyword);
      vcore::require_str(slug_text, "_slug() must return a str");
      Local<py::str> section = section_name(static_cast<long long>(index) + 1, slug_text, tab_key);
      Local<> container = page.attr("locator")(self.attr("TREND_ARCHIVE_SELECTOR")).attr("first");
      step = archiver.attr("archive_locator")(container, py::arg("section") = section);
      Local<> archived = co_await await_py(step);
      files.attr("update")(archived);
      Local<> saved = archiver.attr("save_json")(
          py::arg("section") = section, py::arg("filename") = "responses.json",
          py::arg("payload") = vcore::dict_of({
              {"keyword", keyword},
              {"tab", tab_label},
              {"responses", responses},
          }));
      files[section + py::str("_responses")] = saved;
      tab_entries.append(vcore::dict_of({
          {"tab", tab_label},
          {"section", section},
          {"response_count", py::int_(py::len(responses))},
          {"response_path", saved},
      }));
    }
    details.append(vcore::dict_of({{"keyword", keyword}, {"tabs", tab_entries}}));

    Local<> drawer = page.attr("locator")(self.attr("TREND_ARCHIVE_SELECTOR")).attr("first");
    step = drawer.attr("locator")(kCloseSelector).attr("first").attr("click")(
        py::arg("timeout") = kCloseTimeoutMs);
    co_await await_py(step);
    step = drawer.attr("wait_for")(py::arg("state") = "hidden",
                                   py::arg("timeout") = kCloseTimeoutMs);
    co_await await_py(step);
  }
  co_return vcore::dict_of({{"trend_details", details}, {"files", files}});
}

py::object collect_trend_details_method(py::object self, py::object page, py::object options,
                                        py::object run_dir, py::object keywords) {
  if (!keywords.is_none() && !PyList_Check(keywords.ptr())) {
    vcore::raise(PyExc_TypeError, "keywords must be a list or None");
  }
  return vcore::to_python(collect_trend_details(self, page, options, run_dir, keywords),
                          "SellerSpriteScraper._collect_trend_details");
}

}  // namespace

void register_trend(py::object cls) {
  using vcore::add_method;
  using vcore::keyword;
  using vcore::keyword_or;
  using vcore::positional;
  add_method(cls, "_collect_trend_details",
             {positional("page"), keyword("options"), keyword("run_dir"),
              keyword_or("keywords", py::none())},
             &collect_trend_details_method);
  add_method(cls, "_keywords_from_payload", {positional("payload")}, &keywords_from_payload);
  add_method(cls, "_selected_trend_tabs", {positional("trend_tabs")}, &selected_trend_tabs);
  add_method(cls, "_capture_sellersprite_json", {positional("response"), positional("responses")},
             &capture_sellersprite_json_method);
  add_method(cls, "_keyword_from_trend_icon", {positional("icon"), positional("index")},
             &keyword_from_trend_icon_method);
  add_method(cls, "_slug", {positional("value")}, &slug);
}

}  // namespace scraper
