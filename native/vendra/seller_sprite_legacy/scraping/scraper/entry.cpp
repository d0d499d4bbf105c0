// The collector's constructor, its seven synchronous entry points and the
// coroutine twins of the four collection runs.
#include "scraper.hpp"

#include <string>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;
using vcore::Local;

void init_scraper(py::object self, py::object headless, py::object timeout) {
  if (!timeout) timeout = self.attr("DEFAULT_TIMEOUT_MS");
  py::object number = py::module_::import("numbers").attr("Number");
  if (PyObject_IsInstance(timeout.ptr(), number.ptr()) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    vcore::raise(PyExc_TypeError, "SellerSpriteScraper() timeout_ms must be a number, not " +
                                      vcore::utf8(py::type::of(timeout).attr("__name__")));
  }
  self.attr("headless") = py::bool_(vcore::truthy(headless));
  // int(value): a bool or an int subclass becomes a plain int.
  py::object milliseconds = py::reinterpret_steal<py::object>(PyNumber_Long(timeout.ptr()));
  if (!milliseconds) throw py::error_already_set();
  self.attr("timeout_ms") = milliseconds;
  self.attr("profile_dir") = py::module_::import("pathlib")
                                 .attr("Path")(host("CONFIG_DIR"))
                                 .attr("joinpath")("seller_sprite", "browser_profile");
  self.attr("captcha_detector") = host("SellerSpriteCaptchaDetector")();
}

// ---------------------------------------------------------------- collection twins

// state: (options, run_dir, account).
Coro all_sections_body(py::object self, py::object page, py::tuple state) {
  Local<> call = self.attr("_collect_all_sections_with_page")(
      page, py::arg("options") = state[0], py::arg("run_dir") = state[1],
      py::arg("account") = state[2]);
  Local<> result = co_await await_py(call);
  co_return result;
}

Coro keyword_reverse_body(py::object self, py::object page, py::tuple state) {
  Local<> call = self.attr("_collect_keyword_reverse_with_page")(
      page, py::arg("options") = state[0], py::arg("run_dir") = state[1],
      py::arg("account") = state[2]);
  Local<> result = co_await await_py(call);
  co_return result;
}

Coro one_section(py::object self, py::object options, py::object run_dir, const char* section,
                 const char* url_keyword) {
  Local<> call = self.attr("_collect_section")(
      py::arg("options") = options, py::arg("run_dir") = run_dir,
      py::arg("section") = section, py::arg("response_url_keyword") = url_keyword);
  Local<> result = co_await await_py(call);
  co_return result;
}

// ---------------------------------------------------------------- synchronous entry points

// Runs the twin on a fresh event loop. asyncio.run refuses inside a running
// loop before touching the twin; the twin is then closed so it is never left
// half-made. The close runs while the run's error is handled: an Exception
// it raises is dropped (the run's error is what the caller sees), anything
// else (an interrupt) goes on in its place, with the run's error as its
// context.
py::object run_twin(py::object twin) {
  try {
    return vcore::run_sync(twin);
  } catch (py::error_already_set& failed) {
    vcore::Handling handling(failed.value());
    py::object close = vcore::getattr_or(twin, "close", py::none());
    if (!close.is_none()) {
      try {
        close();
      } catch (py::error_already_set& closing) {
        if (!is_exception(closing.value())) throw;
      }
    }
    throw;
  }
}

// Checks the run arguments, then runs the twin read from `self` with all of
// them, run_id included. `account` is null for the runs that take none.
py::object run_entry(const char* op, const char* twin_name, py::object self, py::object options,
                     py::object run_id, py::object run_dir, py::object account) {
  check_run_args(op, run_id, account);
  py::object twin = self.attr(twin_name);
  py::object run = account ? twin(py::arg("options") = options, py::arg("run_id") = run_id,
                                  py::arg("run_dir") = run_dir, py::arg("account") = account)
                           : twin(py::arg("options") = options, py::arg("run_id") = run_id,
                                  py::arg("run_dir") = run_dir);
  return run_twin(run);
}

}  // namespace

void register_entry(py::object cls) {
  using vcore::add_method;
  using vcore::keyword;
  using vcore::keyword_or;
  add_method(cls, "__init__",
             {keyword_or("headless", py::bool_(false)), keyword_or("timeout_ms")}, &init_scraper);

  // The run arguments, all keyword-only; `account` only where the run signs in.
  add_method(cls, "collect",
             {keyword("options"), keyword("run_id"), keyword("run_dir"),
              keyword_or("account", py::none())},
             [](py::object self, py::object o, py::object i, py::object d, py::object a) {
               return run_entry("collect", "collect_async", self, o, i, d, a);
             });
  add_method(cls, "collect_frequency", {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object o, py::object i, py::object d) {
               return run_entry("collect_frequency", "collect_frequency_async", self, o, i, d, {});
             });
  add_method(cls, "collect_keyword_mining",
             {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object o, py::object i, py::object d) {
               return run_entry("collect_keyword_mining", "collect_keyword_mining_async", self, o,
                                i, d, {});
             });
  add_method(cls, "collect_keyword_reverse",
             {keyword("options"), keyword("run_id"), keyword("run_dir"),
              keyword_or("account", py::none())},
             [](py::object self, py::object o, py::object i, py::object d, py::object a) {
               return run_entry("collect_keyword_reverse", "collect_keyword_reverse_async", self,
                                o, i, d, a);
             });
  add_method(cls, "archive_url", {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object o, py::object i, py::object d) {
               return run_entry("archive_url", "archive_url_async", self, o, i, d, {});
             });
  add_method(cls, "login", {},
             [](py::object self) { return run_twin(self.attr("login_async")()); });
  add_method(cls, "login_status", {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object o, py::object i, py::object d) {
               return run_entry("login_status", "login_status_async", self, o, i, d, {});
             });

  add_method(cls, "collect_async",
             {keyword("options"), keyword("run_id"), keyword("run_dir"),
              keyword_or("account", py::none())},
             [](py::object self, py::object options, py::object run_id, py::object run_dir,
                py::object account) {
               check_run_args("collect_async", run_id, account);
               return vcore::to_python(
                   with_session(self, all_sections_body, py::make_tuple(options, run_dir, account)),
                   "SellerSpriteScraper.collect_async");
             });
  add_method(cls, "collect_frequency_async",
             {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object options, py::object run_id, py::object run_dir) {
               check_run_args("collect_frequency_async", run_id);
               return vcore::to_python(
                   one_section(self, options, run_dir, "frequency", "frequency"),
                   "SellerSpriteScraper.collect_frequency_async");
             });
  add_method(cls, "collect_keyword_mining_async",
             {keyword("options"), keyword("run_id"), keyword("run_dir")},
             [](py::object self, py::object options, py::object run_id, py::object run_dir) {
               check_run_args("collect_keyword_mining_async", run_id);
               return vcore::to_python(
                   one_section(self, options, run_dir, "keyword_mining", "keyword"),
                   "SellerSpriteScraper.collect_keyword_mining_async");
             });
  add_method(cls, "collect_keyword_reverse_async",
             {keyword("options"), keyword("run_id"), keyword("run_dir"),
              keyword_or("account", py::none())},
             [](py::object self, py::object options, py::object run_id, py::object run_dir,
                py::object account) {
               check_run_args("collect_keyword_reverse_async", run_id, account);
               return vcore::to_python(with_session(self, keyword_reverse_body,
                                                    py::make_tuple(options, run_dir, account)),
                                       "SellerSpriteScraper.collect_keyword_reverse_async");
             });
}

}  // namespace scraper
