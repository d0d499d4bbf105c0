// Collection runs: the keyword-mining page (one section or both), the
// reverse-ASIN page, and the short archive, login and login-status runs.
//
// A section run subscribes a fresh recorder to the page's responses before
// its first navigation, so the replies of the sign-in and of the search form
// are all offered to it. A captcha, a signed-out page and a reply that never
// came are reported as error entries in the result; every other failure
// propagates, and the caller's browser session closes the browser on the way.
#include "scraper.hpp"

#include <vector>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;

constexpr const char* kCaptchaMessage = "页面出现验证码";
constexpr const char* kLoginMessage = "卖家精灵未登录，请先执行 `vendra seller-sprite login`";
constexpr const char* kMissingCode = "SELLER_SPRITE_RESPONSE_MISSING";
constexpr const char* kMissingSuffix = " 响应未捕获";

constexpr int kSettleAfterWaitMs = 1000;
constexpr int kReverseWaitMs = 10000;
constexpr double kPollSeconds = 0.2;

// Navigation with the collector's time-out, then the settle wait.
Coro open_and_settle(py::object self, py::object page, py::object url) {
  co_await open_url(self, page, url);
  co_await settle(self, page);
  co_return py::none();
}

Coro detect_captcha(py::object self, py::object page) {
  py::object found = co_await await_py(self.attr("captcha_detector").attr("detect")(page));
  co_return found;
}

Coro detect_logged_in(py::object self, py::object page) {
  py::object found = co_await await_py(self.attr("_detect_logged_in")(page));
  co_return found;
}

// ---------------------------------------------------------------- section runs

py::dict error_entry(py::object code, py::object message) {
  return vcore::dict_of({{"code", std::move(code)}, {"message", std::move(message)}});
}

py::dict captcha_entry() {
  return error_entry(host("SellerSpriteCaptchaRequiredError").attr("code"), py::str(kCaptchaMessage));
}

py::dict login_entry() {
  return error_entry(host("SellerSpriteLoginRequiredError").attr("code"), py::str(kLoginMessage));
}

py::dict missing_entry(py::handle section) {
  return error_entry(py::str(kMissingCode), py::reinterpret_borrow<py::object>(section) + py::str(kMissingSuffix));
}

// What differs between the one-section, collect and reverse runs.
struct RunPlan {
  const char* page_url_attr;
  py::list pairs;            // (section, response URL keyword), listener order
  bool signs_in;
  const char* form;
  bool sets_phrase_count;
  py::list wait_sections;
  bool long_wait;            // the reverse run's 10000 ms budget
  py::str archive_section;   // also the save folder
  bool trend_allowed;        // the trend condition apart from `trend_limit`
  py::str keyword_section;
  py::list required;
  py::list result_sections;  // section keys of the result, in order
  bool rereads_for_result;   // the reverse run reads its four sections again
};

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

py::list pairs(std::initializer_list<std::pair<const char*, const char*>> items) {
  py::list out;
  for (const auto& [section, keyword] : items) out.append(py::make_tuple(py::str(section), py::str(keyword)));
  return out;
}

RunPlan one_section_plan(py::str section, py::str url_keyword) {
  // Exact comparisons: only these two spellings get the phrase count or the
  // trend step.
  const bool frequency = PyUnicode_CompareWithASCIIString(section.ptr(), "frequency") == 0;
  const bool mining = PyUnicode_CompareWithASCIIString(section.ptr(), "keyword_mining") == 0;
  py::list just_section;
  just_section.append(section);
  py::list pair;
  pair.append(py::make_tuple(section, url_keyword));
  return RunPlan{"KEYWORD_MINING_URL", pair,         false,        "_fill_keyword_form",
                 frequency,            just_section, false,        section,
                 mining,               section,      just_section, just_section,
                 false};
}

RunPlan collect_plan() {
  py::list both = texts({"frequency", "keyword_mining"});
  return RunPlan{"KEYWORD_MINING_URL",
                 pairs({{"frequency", "frequency"}, {"keyword_mining", "keyword"}}),
                 true,
                 "_fill_keyword_form",
                 true,
                 both,
                 false,
                 py::str("collect"),
                 true,
                 py::str("keyword_mining"),
                 both,
                 both,
                 false};
}

RunPlan reverse_plan() {
  py::list required = texts({"keyword_reverse", "reverse_frequency"});
  return RunPlan{"KEYWORD_REVERSE_URL",
                 pairs({{"reverse_monthly", "relation/ta/monthly"},
                        {"reverse_stats", "relation/stat-keywords"},
                        {"keyword_reverse", "relation/reversing"},
                        {"reverse_frequency", "high-frequency-words-new"}}),
                 true,
                 "_fill_keyword_reverse_form",
                 false,
                 required,
                 true,
                 py::str("keyword_reverse"),
                 true,
                 py::str("keyword_reverse"),
                 required,
                 texts({"keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats"}),
                 true};
}

// The run's response listener: state is (recorder, pairs). Pairs are tried
// in order and a failing one ends the call for that response.
Coro capture_sections(py::object state, py::args args) {
  if (args.size() != 1) vcore::raise(PyExc_TypeError, "a response handler takes one response");
  py::tuple pair_state = state;
  py::object recorder = pair_state[0];
  for (py::handle item : py::tuple(pair_state[1])) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    co_await await_py(recorder.attr("capture_json_response")(
        args[0], py::arg("section") = pair[0], py::arg("url_keyword") = pair[1]));
  }
  co_return py::none();
}

void merge_files(py::handle files, py::handle more) {
  py::reinterpret_borrow<py::object>(files).attr("update")(more);
}

Coro section_run(py::object self, py::object page, py::object options, py::object run_dir,
                 py::object account, RunPlan plan) {
  py::object recorder = host("SellerSpriteApiRecorder")();
  py::object archiver = host("SellerSpriteArchiver")(run_dir);
  py::object listener = vcore::make_handler(capture_sections, py::make_tuple(recorder, py::tuple(plan.pairs)),
                                            "_capture", {"response"});
  page.attr("on")("response", listener);

  co_await open_and_settle(self, page, self.attr(plan.page_url_attr));
  py::object captcha = co_await detect_captcha(self, page);
  py::object logged_in = co_await detect_logged_in(self, page);

  if (plan.signs_in && !vcore::truthy(captcha) && !vcore::truthy(logged_in) && !account.is_none() &&
      vcore::truthy(account)) {
    co_await await_py(self.attr("_login_with_account")(page, account));
    // Wherever the sign-in left the page, the run reopens its own page.
    co_await open_and_settle(self, page, self.attr(plan.page_url_attr));
    captcha = co_await detect_captcha(self, page);
    logged_in = co_await detect_logged_in(self, page);
  }

  if (vcore::truthy(captcha) || !vcore::truthy(logged_in)) {
    page.attr("remove_listener")("response", listener);
    py::object files = co_await await_py(
        archiver.attr("archive_page")(page, py::arg("section") = plan.archive_section));
    py::dict result;
    for (py::handle section : plan.result_sections) result[section] = py::none();
    result["files"] = files;
    result["captcha_required"] = captcha;
    result["missing_sections"] = py::list(plan.required.attr("copy")());
    py::list errors;
    errors.append(vcore::truthy(captcha) ? captcha_entry() : login_entry());
    result["errors"] = errors;
    co_return result;
  }

  co_await await_py(self.attr(plan.form)(page, options));
  if (plan.sets_phrase_count) {
    co_await await_py(
        self.attr("_set_frequency_phrase_count")(page, options.attr("frequency_phrase_count")));
  }
  py::object wait_sections = plan.wait_sections.attr("copy")();
  if (plan.long_wait) {
    co_await await_py(self.attr("_wait_for_payloads")(recorder, wait_sections,
                                                      py::arg("timeout_ms") = kReverseWaitMs));
  } else {
    co_await await_py(self.attr("_wait_for_payloads")(recorder, wait_sections));
  }
  co_await await_py(page.attr("wait_for_timeout")(kSettleAfterWaitMs));
  page.attr("remove_listener")("response", listener);

  py::object files = co_await await_py(
      archiver.attr("archive_page")(page, py::arg("section") = plan.archive_section));
  py::object save_folder =
      py::module_::import("pathlib").attr("Path")(run_dir) / plan.archive_section;
  merge_files(files, recorder.attr("save_all")(save_folder));

  // Trend replies come after the listener was detached, so they never reach
  // this run's recorder; the trend step keeps its own.
  py::object trend_details = py::list();
  if (plan.trend_allowed && vcore::truthy(options.attr("trend_limit"))) {
    py::object keywords =
        self.attr("_keywords_from_payload")(recorder.attr("get_payload")(plan.keyword_section));
    py::object trend_result = co_await await_py(self.attr("_collect_trend_details")(
        page, py::arg("options") = options, py::arg("run_dir") = run_dir, py::arg("keywords") = keywords));
    trend_details = trend_result[py::str("trend_details")];
    if (!trend_details.is_none() && !PyList_Check(trend_details.ptr())) {
      vcore::raise(PyExc_TypeError, "trend_details must be a list");
    }
    merge_files(files, trend_result[py::str("files")]);
  }

  py::dict payloads;
  py::list missing;
  py::list errors;
  for (py::handle section : plan.required) {
    py::object payload = recorder.attr("get_payload")(section);
    payloads[section] = payload;
    if (!vcore::truthy(payload)) {
      missing.append(section);
      errors.append(missing_entry(section));
    }
  }
  py::dict result;
  for (py::handle section : plan.result_sections) {
    result[section] = plan.rereads_for_result ? recorder.attr("get_payload")(section)
                                              : py::object(payloads[section]);
  }
  result["trend_details"] = trend_details;
  result["files"] = files;
  result["captcha_required"] = py::bool_(false);
  result["missing_sections"] = missing;
  result["errors"] = errors;
  co_return result;
}

Coro wait_for_payloads(py::object self, py::object recorder, py::list sections, py::object timeout_ms) {
  py::object budget =
      (timeout_ms.is_none() || !vcore::truthy(timeout_ms)) ? self.attr("DEFAULT_WAIT_MS") : timeout_ms;
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  py::object seconds = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(budget.ptr(), py::int_(1000).ptr()));
  if (!seconds) throw py::error_already_set();
  py::object deadline = loop.attr("time")() + seconds;
  while (true) {
    if (!(loop.attr("time")() < deadline)) break;
    bool all_present = true;
    for (py::handle section : py::tuple(sections)) {
      if (!vcore::truthy(recorder.attr("get_payload")(section))) {
        all_present = false;
        break;
      }
    }
    if (all_present) break;
    co_await await_py(asyncio.attr("sleep")(kPollSeconds));
  }
  co_return py::none();
}

// Bodies run inside a session; `args` carries the run's own arguments.
Coro collect_section_body(py::object self, py::object page, py::object state) {
  py::tuple args = state;
  py::object result = co_await await_py(self.attr("_collect_section_with_page")(
      page, py::arg("options") = args[0], py::arg("run_dir") = args[1], py::arg("section") = args[2],
      py::arg("response_url_keyword") = args[3]));
  co_return result;
}

// ---------------------------------------------------------------- short runs

Coro archive_url_body(py::object self, py::object page, py::object state) {
  py::tuple args = state;
  py::object options = args[0];
  py::object archiver = host("SellerSpriteArchiver")(args[1]);
  co_await open_and_settle(self, page, options.attr("url"));
  py::object captcha = co_await detect_captcha(self, page);
  py::object files =
      co_await await_py(archiver.attr("archive_page")(page, py::arg("section") = "archive"));
  co_return vcore::dict_of({
      {"files", files},
      {"captcha_required", captcha},
      {"missing_sections", py::list()},
      {"errors", py::list()},
  });
}

Coro login_body(py::object self, py::object page, py::object /*state*/) {
  co_await open_and_settle(self, page, self.attr("LOGIN_URL"));
  co_await ask_console(py::str(kManualLoginPrompt));
  co_await open_and_settle(self, page, self.attr("KEYWORD_MINING_URL"));
  py::object profile_dir = vcore::str_of(self.attr("profile_dir"));
  py::object current_url = page.attr("url");
  py::object logged_in = co_await detect_logged_in(self, page);
  co_return vcore::dict_of({
      {"profile_dir", profile_dir},
      {"current_url", current_url},
      {"logged_in", logged_in},
  });
}

Coro login_status_body(py::object self, py::object page, py::object state) {
  py::object archiver = host("SellerSpriteArchiver")(state);
  co_await open_and_settle(self, page, self.attr("KEYWORD_MINING_URL"));
  py::object captcha = co_await detect_captcha(self, page);
  py::object files =
      co_await await_py(archiver.attr("archive_page")(page, py::arg("section") = "login_status"));
  py::object profile_dir = vcore::str_of(self.attr("profile_dir"));
  py::object current_url = page.attr("url");
  py::object logged_in = co_await detect_logged_in(self, page);
  co_return vcore::dict_of({
      {"profile_dir", profile_dir},
      {"current_url", current_url},
      {"logged_in", logged_in},
      {"files", files},
      {"captcha_required", captcha},
  });
}

// ---------------------------------------------------------------- bindings

py::object collect_section_method(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_args("_collect_section", args, kwargs,
                     {{"options", true}, {"run_dir", true}, {"section", true},
                      {"response_url_keyword", true}});
  vcore::require_str(v[2], "section must be a str");
  vcore::require_str(v[3], "response_url_keyword must be a str");
  return vcore::to_python(
      with_session(self, collect_section_body, py::make_tuple(v[0], v[1], v[2], v[3])),
      "_collect_section");
}

py::object collect_section_with_page_method(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_args("_collect_section_with_page", args, kwargs,
                     {{"page"}, {"options", true}, {"run_dir", true}, {"section", true},
                      {"response_url_keyword", true}});
  vcore::require_str(v[3], "section must be a str");
  vcore::require_str(v[4], "response_url_keyword must be a str");
  return vcore::to_python(
      section_run(self, v[0], v[1], v[2], py::none(), one_section_plan(py::str(v[3]), py::str(v[4]))),
      "_collect_section_with_page");
}

// The account must be passed, as a dict or None.
std::vector<py::object> bind_page_run(const char* op, const py::args& args, const py::kwargs& kwargs) {
  auto v = bind_args(op, args, kwargs,
                     {{"page"}, {"options", true}, {"run_dir", true}, {"account", true}});
  if (!v[3].is_none()) require_account(v[3], op);
  return v;
}

py::object collect_all_sections_with_page_method(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_page_run("_collect_all_sections_with_page", args, kwargs);
  return vcore::to_python(section_run(self, v[0], v[1], v[2], v[3], collect_plan()),
                          "_collect_all_sections_with_page");
}

py::object collect_keyword_reverse_with_page_method(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_page_run("_collect_keyword_reverse_with_page", args, kwargs);
  return vcore::to_python(section_run(self, v[0], v[1], v[2], v[3], reverse_plan()),
                          "_collect_keyword_reverse_with_page");
}

py::object wait_for_payloads_method(py::object self, py::object recorder, py::object sections,
                                    py::object timeout_ms) {
  if (!PyList_Check(sections.ptr())) vcore::raise(PyExc_TypeError, "sections must be a list");
  if (!timeout_ms.is_none() && !PyLong_Check(timeout_ms.ptr())) {
    vcore::raise(PyExc_TypeError, "timeout_ms must be an int or None");
  }
  return vcore::to_python(wait_for_payloads(self, recorder, py::list(sections), timeout_ms),
                          "_wait_for_payloads");
}

py::object archive_url_async_method(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_run_args("archive_url_async", args, kwargs, false);
  return vcore::to_python(with_session(self, archive_url_body, py::make_tuple(v[0], v[2])),
                          "archive_url_async");
}

py::object login_async_method(py::object self, py::args args, py::kwargs kwargs) {
  bind_args("login_async", args, kwargs, {});
  return vcore::to_python(with_session(self, login_body, py::none()), "login_async");
}

py::object login_status_async_method(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_run_args("login_status_async", args, kwargs, false);
  return vcore::to_python(with_session(self, login_status_body, v[2]), "login_status_async");
}

}  // namespace

void register_runs(py::object cls) {
  vcore::add_method(cls, "_collect_section", &collect_section_method);
  vcore::add_method(cls, "_collect_section_with_page", &collect_section_with_page_method);
  vcore::add_method(cls, "_collect_all_sections_with_page", &collect_all_sections_with_page_method);
  vcore::add_method(cls, "_collect_keyword_reverse_with_page", &collect_keyword_reverse_with_page_method);
  vcore::add_method(cls, "_wait_for_payloads", &wait_for_payloads_method, py::arg("recorder"),
                    py::arg("sections"), py::arg("timeout_ms") = py::none());
  vcore::add_method(cls, "archive_url_async", &archive_url_async_method);
  vcore::add_method(cls, "login_async", &login_async_method);
  vcore::add_method(cls, "login_status_async", &login_status_async_method);
}

}  // namespace scraper
