// Collection runs: the keyword-mining page (one section or both), the
// reverse-ASIN page, and the short archive, login and login-status runs.
//
// A section run subscribes a fresh recorder to the page's responses before
// its first navigation, so the replies of the sign-in and of the search form
// are all offered to it. A captcha, a signed-out page and a reply that never
// came are reported as error entries in the result; every other failure
// propagates, and the caller's browser session closes the browser on the way.
#include "scraper.hpp"

#include <string>
#include <vector>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;
using vcore::Local;

// The captcha and login entries take their codes from the host error classes' `code` attribute.
// The missing-response entry uses this literal code.
constexpr const char* kCaptchaMessage = "页面出现验证码";
constexpr const char* kLoginMessage = "卖家精灵未登录，请先执行 `vendra seller-sprite login`";
constexpr const char* kMissingCode = "SELLER_SPRITE_RESPONSE_MISSING";
constexpr const char* kMissingSuffix = " 响应未捕获";

// The pause after the payload wait lets late replies still reach the listener before it is
// detached. At kPollSeconds, the default 3000 ms budget gives about 15 polls.
constexpr int kSettleAfterWaitMs = 1000;
constexpr int kReverseWaitMs = 10000;
constexpr double kPollSeconds = 0.2;

// Navigation with the collector's time-out, then the settle wait. The page
// address is read from the collector at each use.
Coro open_and_settle(py::object self, py::object page, const char* url_attr) {
  // The URL is read through `self` on every call, so an override of the attribute applies to the
  // next navigation.
  Local<> url = self.attr(url_attr);
  co_await open_url(self, page, url);
  co_await settle(self, page);
  co_return py::none();
}

Coro detect_captcha(py::object self, py::object page) {
  // Routed through `self.captcha_detector` so that a replaced detector is used.
  Local<> call = self.attr("captcha_detector").attr("detect")(page);
  Local<> found = co_await await_py(call);
  co_return found;
}

Coro detect_logged_in(py::object self, py::object page) {
  // Goes through `self._detect_logged_in` so that subclass or instance overrides apply.
  Local<> call = self.attr("_detect_logged_in")(page);
  Local<> found = co_await await_py(call);
  co_return found;
}

// ---------------------------------------------------------------- section runs

py::dict error_entry(py::object code, py::object message) {
  // An error entry has exactly two keys, "code" and "message".
  return vcore::dict_of({{"code", std::move(code)}, {"message", std::move(message)}});
}

py::dict captcha_entry() {
  return error_entry(host("SellerSpriteCaptchaRequiredError").attr("code"), py::str(kCaptchaMessage));
}

py::dict login_entry() {
  return error_entry(host("SellerSpriteLoginRequiredError").attr("code"), py::str(kLoginMessage));
}

py::dict missing_entry(py::handle section) {
  // str concatenation, so `section` must be a str. For example, "frequency" gives "frequency"
  // followed by kMissingSuffix.
  return error_entry(py::str(kMissingCode), py::reinterpret_borrow<py::object>(section) + py::str(kMissingSuffix));
}

// The three section runs. The one-section run's section and response URL
// keyword come from its caller; the others' are fixed.
enum class Run { OneSection, Collect, Reverse };

// What differs between the runs apart from their section names (those are
// Python values, held by the run itself: see section_run).
struct RunPlan {
  const char* page_url_attr;
  bool signs_in;
  const char* form;
  bool sets_phrase_count;
  bool long_wait;           // the reverse run's 10000 ms budget
  bool trend_allowed;       // the trend condition apart from `trend_limit`
  bool rereads_for_result;  // the reverse run reads its four sections again
};

// For OneSection, the section "frequency" gets the phrase count but no trend step, and
// "keyword_mining" gets the trend step but no phrase count. Any other section gets neither.
// OneSection never signs in.
RunPlan plan_of(Run run, py::handle section) {
  switch (run) {
    case Run::OneSection: {
      // Exact comparisons: only these two spellings get the phrase count or
      // the trend step.
      const bool frequency = PyUnicode_CompareWithASCIIString(section.ptr(), "frequency") == 0;
      const bool mining = PyUnicode_CompareWithASCIIString(section.ptr(), "keyword_mining") == 0;
      return {"KEYWORD_MINING_URL", false, "_fill_keyword_form", frequency, false, mining, false};
    }
    case Run::Collect:
      return {"KEYWORD_MINING_URL", true, "_fill_keyword_form", true, false, true, false};
    case Run::Reverse:
      break;
  }
  // Reverse leaves the switch through `break`, so the function returns a value on every path.
  return {"KEYWORD_REVERSE_URL", true, "_fill_keyword_reverse_form", false, true, true, true};
}

// Builds a fresh Python list of str from C strings on each call.
py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

// (section, response URL keyword) pairs, in the listener's order.
py::tuple listener_pairs(Run run, py::handle section, py::handle url_keyword) {
  auto pair = [](const char* a, const char* b) { return py::make_tuple(py::str(a), py::str(b)); };
  switch (run) {
    case Run::OneSection:
      return py::make_tuple(py::make_tuple(section, url_keyword));
    case Run::Collect:
      return py::make_tuple(pair("frequency", "frequency"), pair("keyword_mining", "keyword"));
    case Run::Reverse:
      break;
  }
  // The reverse run listens for four sections but requires only two. The monthly and stats replies
  // are best effort: they appear in the result but never in missing_sections or errors.
  return py::make_tuple(pair("reverse_monthly", "relation/ta/monthly"),
                        pair("reverse_stats", "relation/stat-keywords"),
                        pair("keyword_reverse", "relation/reversing"),
                        pair("reverse_frequency", "high-frequency-words-new"));
}

// The sections a run waits for and requires, in order (the same list).
py::list required_sections(Run run, py::handle section) {
  switch (run) {
    case Run::OneSection: {
      py::list just_section;
      just_section.append(section);
      return just_section;
    }
    case Run::Collect:
      return texts({"frequency", "keyword_mining"});
    case Run::Reverse:
      break;
  }
  // Only these two reverse sections are waited for and required.
  return texts({"keyword_reverse", "reverse_frequency"});
}

// The section keys of the result, in order.
py::list result_sections(Run run, py::handle section) {
  if (run == Run::Reverse) {
    // The two required reverse sections come first in the result, then the two that are captured
    // best effort.
    return texts({"keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats"});
  }
  return required_sections(run, section);
}

// Archive section and save folder.
py::object archive_section(Run run, py::handle section) {
  switch (run) {
    case Run::OneSection:
      return py::reinterpret_borrow<py::object>(section);
    case Run::Collect:
      return py::str("collect");
    case Run::Reverse:
      break;
  }
  return py::str("keyword_reverse");
}

// The section whose payload names the trend drawers.
py::object keyword_section(Run run, py::handle section) {
  switch (run) {
    case Run::OneSection:
      return py::reinterpret_borrow<py::object>(section);
    case Run::Collect:
      return py::str("keyword_mining");
    case Run::Reverse:
      break;
  }
  return py::str("keyword_reverse");
}

// The run's response listener: state is (recorder, pairs). Pairs are tried
// in order and a failing one ends the call for that response.
Coro capture_sections(py::object state, py::args args) {
  // Layout fixed by section_run: (recorder, pairs).
  Local<py::tuple> held = state;
  Local<> recorder = held[0];
  Local<py::tuple> pairs = held[1];
  Local<> response = args[0];
  for (size_t i = 0; i < pairs.size(); ++i) {
    Local<py::tuple> pair = pairs[i];
    Local<> call = recorder.attr("capture_json_response")(
        response, py::arg("section") = pair[0], py::arg("url_keyword") = pair[1]);
    co_await await_py(call);
  }
  co_return py::none();
}

void merge_files(py::handle files, py::handle more) {
  // Merges through the `update` method of `files`, so for a dict an equal key takes the value from
  // `more`.
  py::reinterpret_borrow<py::object>(files).attr("update")(more);
}

// `section` and `url_keyword` are the one-section run's (None otherwise).
Coro section_run(py::object self, py::object page, py::object options, py::object run_dir,
                 py::object account, py::object section, py::object url_keyword, Run run) {
  // The recorder, archiver and listener are new for each run, so payloads from an earlier run on
  // the same page never count.
  const RunPlan plan = plan_of(run, section);
  Local<py::list> required = required_sections(run, section);
  Local<> archived_as = archive_section(run, section);
  Local<> recorder = host("SellerSpriteApiRecorder")();
  Local<> archiver = host("SellerSpriteArchiver")(run_dir);
  Local<> listener =
      vcore::make_handler(capture_sections,
                          py::make_tuple(recorder, listener_pairs(run, section, url_keyword)),
                          "_capture", {"response"});
  // Attached before the first navigation, so the sign-in replies and the search-form replies are
  // both offered to the recorder.
  page.attr("on")("response", listener);

  co_await open_and_settle(self, page, plan.page_url_attr);
  Local<> captcha = co_await detect_captcha(self, page);
  Local<> logged_in = co_await detect_logged_in(self, page);

  Local<> step;
  // An account is tried only when the plan signs in, no captcha is shown, the page is signed out
  // and the account is a non-empty dict. An empty dict skips the sign-in.
  if (plan.signs_in && !vcore::truthy(captcha) && !vcore::truthy(logged_in) && !account.is_none() &&
      vcore::truthy(account)) {
    step = self.attr("_login_with_account")(page, account);
    co_await await_py(step);
    // Wherever the sign-in left the page, the run reopens its own page.
    co_await open_and_settle(self, page, plan.page_url_attr);
    captcha = co_await detect_captcha(self, page);
    logged_in = co_await detect_logged_in(self, page);
  }

  // Before returning, this path detaches the listener and archives the page. Every result section
  // is set to None and every required section is listed as missing. A captcha takes precedence
  // over sign-in for the single error entry. This result has no "trend_details" key.
  if (vcore::truthy(captcha) || !vcore::truthy(logged_in)) {
    page.attr("remove_listener")("response", listener);
    step = archiver.attr("archive_page")(page, py::arg("section") = archived_as);
    Local<> files = co_await await_py(step);
    py::dict result;
    vcore::for_each(result_sections(run, section), [&](py::object name) { result[name] = py::none(); });
    result["files"] = files;
    result["captcha_required"] = captcha;
    result["missing_sections"] = py::list(required.attr("copy")());
    py::list errors;
    errors.append(vcore::truthy(captcha) ? captcha_entry() : login_entry());
    result["errors"] = errors;
    co_return result;
  }

  // The search form is chosen by attribute name from the plan: _fill_keyword_form or
  // _fill_keyword_reverse_form.
  step = self.attr(plan.form)(page, options);
  co_await await_py(step);
  if (plan.sets_phrase_count) {
    step = self.attr("_set_frequency_phrase_count")(page, options.attr("frequency_phrase_count"));
    co_await await_py(step);
  }
  // Copies are passed because `required` is reused below to build the payloads and the missing
  // list. Only the reverse run passes 10000 ms; the others leave timeout_ms as None, which falls
  // back to DEFAULT_WAIT_MS.
  if (plan.long_wait) {
    step = self.attr("_wait_for_payloads")(recorder, required.attr("copy")(),
                                           py::arg("timeout_ms") = kReverseWaitMs);
  } else {
    step = self.attr("_wait_for_payloads")(recorder, required.attr("copy")());
  }
  co_await await_py(step);
  step = page.attr("wait_for_timeout")(kSettleAfterWaitMs);
  co_await await_py(step);
  page.attr("remove_listener")("response", listener);

  step = archiver.attr("archive_page")(page, py::arg("section") = archived_as);
  Local<> files = co_await await_py(step);
  // save_all writes to Path(run_dir) / archived_as, for example run_dir/keyword_reverse. The
  // mapping it returns is merged into the archive's files.
  merge_files(files, recorder.attr("save_all")(
                         py::module_::import("pathlib").attr("Path")(run_dir) / archived_as));

  // Trend replies come after the listener was detached, so they never reach
  // this run's recorder; the trend step keeps its own.
  Local<> trend_details = py::list();
  // A falsy trend_limit, such as 0 or None, skips the trend step. The keywords come from the
  // payload of the plan's keyword section.
  if (plan.trend_allowed && vcore::truthy(options.attr("trend_limit"))) {
    Local<> keywords = self.attr("_keywords_from_payload")(
        recorder.attr("get_payload")(keyword_section(run, section)));
    step = self.attr("_collect_trend_details")(page, py::arg("options") = options,
                                               py::arg("run_dir") = run_dir,
                                               py::arg("keywords") = keywords);
    Local<> trend_result = co_await await_py(step);
    // None is passed through unchanged. Any other non-list raises TypeError, and only after the
    // trend step has already run.
    trend_details = trend_result[py::str("trend_details")];
    if (!trend_details.is_none() && !PyList_Check(trend_details.ptr())) {
      vcore::raise(PyExc_TypeError, "trend_details must be a list");
    }
    merge_files(files, trend_result[py::str("files")]);
  }

  py::dict payloads;
  py::list missing;
  py::list errors;
  // A falsy payload, such as None, an empty dict or an empty list, counts as missing and adds one
  // error entry.
  vcore::for_each(required, [&](py::object name) {
    py::object payload = recorder.attr("get_payload")(name);
    payloads[name] = payload;
    if (!vcore::truthy(payload)) {
      missing.append(name);
      errors.append(missing_entry(name));
    }
  });
  py::dict result;
  vcore::for_each(result_sections(run, section), [&](py::object name) {
    // The reverse run reads its four sections again because the monthly and stats sections were
    // never stored in `payloads`.
    result[name] = plan.rereads_for_result ? recorder.attr("get_payload")(name)
                                           : py::object(payloads[name]);
  });
  result["trend_details"] = trend_details;
  result["files"] = files;
  // This can be false as a literal because the captcha path returned earlier.
  result["captcha_required"] = py::bool_(false);
  result["missing_sections"] = missing;
  result["errors"] = errors;
  co_return result;
}

// Returns None when every section has a truthy payload or when the deadline passes. A timeout is
// not raised; the caller finds the missing sections itself. A None or 0 timeout_ms falls back to
// DEFAULT_WAIT_MS. For example, 10000 ms gives a deadline 10.0 s after the loop's current time.
Coro wait_for_payloads(py::object self, py::object recorder, py::object sections,
                       py::object timeout_ms) {
  Local<> budget =
      (timeout_ms.is_none() || !vcore::truthy(timeout_ms)) ? self.attr("DEFAULT_WAIT_MS") : timeout_ms;
  Local<> loop = py::module_::import("asyncio").attr("get_running_loop")();
  Local<> seconds = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(budget.ptr(), py::int_(1000).ptr()));
  if (!seconds) throw py::error_already_set();
  Local<> deadline = loop.attr("time")() + seconds;
  while (true) {
    // The deadline is tested before each poll. A negative timeout_ms puts it in the past, so the
    // wait returns without checking any payload.
    if (!(loop.attr("time")() < deadline)) break;
    bool all_present = true;
    // An empty `sections` list leaves all_present true, so the wait ends on the first pass.
    vcore::for_each(sections, [&](py::object section) {
      all_present = vcore::truthy(recorder.attr("get_payload")(section));
      return all_present;
    });
    if (all_present) break;
    Local<> pause = py::module_::import("asyncio").attr("sleep")(kPollSeconds);
    co_await await_py(pause);
  }
  co_return py::none();
}

// Bodies run inside a session; `state` carries the run's own arguments.

// state: (options, run_dir, section, response_url_keyword).
Coro collect_section_body(py::object self, py::object page, py::tuple state) {
  Local<> call = self.attr("_collect_section_with_page")(
      page, py::arg("options") = state[0], py::arg("run_dir") = state[1],
      py::arg("section") = state[2], py::arg("response_url_keyword") = state[3]);
  Local<> result = co_await await_py(call);
  co_return result;
}

// ---------------------------------------------------------------- short runs

// state: (options, run_dir).
Coro archive_url_body(py::object self, py::object page, py::tuple state) {
  Local<> options = state[0];
  Local<> archiver = host("SellerSpriteArchiver")(state[1]);
  Local<> url = options.attr("url");
  co_await open_url(self, page, url);
  co_await settle(self, page);
  Local<> captcha = co_await detect_captcha(self, page);
  Local<> call = archiver.attr("archive_page")(page, py::arg("section") = "archive");
  Local<> files = co_await await_py(call);
  co_return vcore::dict_of({
      {"files", files},
      {"captcha_required", captcha},
      {"missing_sections", py::list()},
      {"errors", py::list()},
  });
}

// Sign-in is left entirely to the user in the browser. After Enter, the run reopens the
// keyword-mining page and reports whether that page counts as signed in.
Coro login_body(py::object self, py::object page, py::tuple /*state*/) {
  co_await open_and_settle(self, page, "LOGIN_URL");
  Local<> prompt = py::str(kManualLoginPrompt);
  co_await ask_console(prompt);
  co_await open_and_settle(self, page, "KEYWORD_MINING_URL");
  Local<> profile_dir = vcore::str_of(self.attr("profile_dir"));
  Local<> current_url = page.attr("url");
  Local<> logged_in = co_await detect_logged_in(self, page);
  co_return vcore::dict_of({
      {"profile_dir", profile_dir},
      {"current_url", current_url},
      {"logged_in", logged_in},
  });
}

// state: (run_dir,).
Coro login_status_body(py::object self, py::object page, py::tuple state) {
  Local<> archiver = host("SellerSpriteArchiver")(state[0]);
  co_await open_and_settle(self, page, "KEYWORD_MINING_URL");
  Local<> captcha = co_await detect_captcha(self, page);
  Local<> call = archiver.attr("archive_page")(page, py::arg("section") = "login_status");
  Local<> files = co_await await_py(call);
  Local<> profile_dir = vcore::str_of(self.attr("profile_dir"));
  Local<> current_url = page.attr("url");
  Local<> logged_in = co_await detect_logged_in(self, page);
  co_return vcore::dict_of({
      {"profile_dir", profile_dir},
      {"current_url", current_url},
      {"logged_in", logged_in},
      {"files", files},
      {"captcha_required", captcha},
  });
}

// ---------------------------------------------------------------- bindings

void check_sections(py::handle section, py::handle url_keyword) {
  // Both must be str: the section is concatenated into the missing-entry message and compared by
  // exact spelling in plan_of.
  vcore::require_str(section, "section must be a str");
  vcore::require_str(url_keyword, "response_url_keyword must be a str");
}

// The account must be passed, as a dict or None.
py::object page_run(const char* op, py::object self, py::object page, py::object options,
                    py::object run_dir, py::object account, Run run) {
  // None skips the sign-in altogether; any other non-dict raises TypeError here, at the call.
  if (!account.is_none()) require_account(account, op);
  return vcore::to_python(
      section_run(self, page, options, run_dir, account, py::none(), py::none(), run),
      ("SellerSpriteScraper." + std::string(op)).c_str());
}

py::object wait_for_payloads_method(py::object self, py::object recorder, py::object sections,
                                    py::object timeout_ms) {
  // A tuple of sections is rejected. PyLong_Check accepts bool: True gives a budget of 0.001 s,
  // and False falls back to DEFAULT_WAIT_MS.
  if (!PyList_Check(sections.ptr())) vcore::raise(PyExc_TypeError, "sections must be a list");
  if (!timeout_ms.is_none() && !PyLong_Check(timeout_ms.ptr())) {
    vcore::raise(PyExc_TypeError, "timeout_ms must be an int or None");
  }
  return vcore::to_python(wait_for_payloads(self, recorder, sections, timeout_ms),
                          "SellerSpriteScraper._wait_for_payloads");
}

}  // namespace

void register_runs(py::object cls) {
  using vcore::add_method;
  using vcore::keyword;
  using vcore::positional;
  using vcore::positional_or;
  // Each call of this method opens its own browser session, while the `_with_page` methods use the
  // page they are given.
  add_method(cls, "_collect_section",
             {keyword("options"), keyword("run_dir"), keyword("section"),
              keyword("response_url_keyword")},
             [](py::object self, py::object options, py::object run_dir, py::object section,
                py::object url_keyword) {
               check_sections(section, url_keyword);
               return vcore::to_python(
                   with_session(self, collect_section_body,
                                py::make_tuple(options, run_dir, section, url_keyword)),
                   "SellerSpriteScraper._collect_section");
             });
  add_method(cls, "_collect_section_with_page",
             {positional("page"), keyword("options"), keyword("run_dir"), keyword("section"),
              keyword("response_url_keyword")},
             [](py::object self, py::object page, py::object options, py::object run_dir,
                py::object section, py::object url_keyword) {
               check_sections(section, url_keyword);
               return vcore::to_python(section_run(self, page, options, run_dir, py::none(),
                                                   section, url_keyword, Run::OneSection),
                                       "SellerSpriteScraper._collect_section_with_page");
             });
  add_method(cls, "_collect_all_sections_with_page",
             {positional("page"), keyword("options"), keyword("run_dir"), keyword("account")},
             [](py::object self, py::object page, py::object options, py::object run_dir,
                py::object account) {
               return page_run("_collect_all_sections_with_page", self, page, options, run_dir,
                               account, Run::Collect);
             });
  add_method(cls, "_collect_keyword_reverse_with_page",
             {positional("page"), keyword("options"), keyword("run_dir"), keyword("account")},
             [](py::object self, py::object page, py::object options, py::object run_dir,
                py::object account) {
               return page_run("_collect_keyword_reverse_with_page", self, page, options,
                               run_dir, account, Run::Reverse);
             });
  add_method(cls, "_wait_for_payloads",
             {positional("recorder"), positional("sections"),
              positional_or("timeout_ms", py::none())},
             &wait_for_payloads_method);
  add_method(cls, "archive_url_async", {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object options, py::object run_id, py::object run_dir) {
               // run_id must be a str. It is checked here and is not passed on to the body.
               check_run_args("archive_url_async", run_id);
               return vcore::to_python(
                   with_session(self, archive_url_body, py::make_tuple(options, run_dir)),
                   "SellerSpriteScraper.archive_url_async");
             });
  // Takes no arguments and gives the body an empty state tuple.
  add_method(cls, "login_async", {}, [](py::object self) {
    return vcore::to_python(with_session(self, login_body, py::tuple()),
                            "SellerSpriteScraper.login_async");
  });
  add_method(cls, "login_status_async", {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object options, py::object run_id, py::object run_dir) {
               check_run_args("login_status_async", run_id);
               return vcore::to_python(
                   with_session(self, login_status_body, py::make_tuple(run_dir)),
                   "SellerSpriteScraper.login_status_async");
             });
}

}  // namespace scraper
