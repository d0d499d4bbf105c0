// The collector's constructor, its seven synchronous entry points and the
// coroutine twins of the four collection runs.
#include "scraper.hpp"

#include <string>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;

void init(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_args("SellerSpriteScraper", args, kwargs,
                     {{"headless", true, false}, {"timeout_ms", true, false}});
  bool headless = v[0] && vcore::truthy(v[0]);
  py::object timeout = v[1];
  if (!timeout) timeout = self.attr("DEFAULT_TIMEOUT_MS");
  py::object number = py::module_::import("numbers").attr("Number");
  if (PyObject_IsInstance(timeout.ptr(), number.ptr()) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    vcore::raise(PyExc_TypeError, "SellerSpriteScraper() timeout_ms must be a number, not " +
                                      vcore::utf8(py::type::of(timeout).attr("__name__")));
  }
  self.attr("headless") = py::bool_(headless);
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

Coro all_sections_body(py::object self, py::object page, py::object state) {
  py::tuple s = state;
  py::object result = co_await await_py(self.attr("_collect_all_sections_with_page")(
      page, py::arg("options") = s[0], py::arg("run_dir") = s[1], py::arg("account") = s[2]));
  co_return result;
}

Coro keyword_reverse_body(py::object self, py::object page, py::object state) {
  py::tuple s = state;
  py::object result = co_await await_py(self.attr("_collect_keyword_reverse_with_page")(
      page, py::arg("options") = s[0], py::arg("run_dir") = s[1], py::arg("account") = s[2]));
  co_return result;
}

Coro one_section(py::object self, py::object options, py::object run_dir, const char* section,
                 const char* url_keyword) {
  py::object result = co_await await_py(self.attr("_collect_section")(
      py::arg("options") = options, py::arg("run_dir") = run_dir,
      py::arg("section") = section, py::arg("response_url_keyword") = url_keyword));
  co_return result;
}

py::object collect_async(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_run_args("collect_async", args, kwargs, true);
  return vcore::to_python(
      with_session(self, all_sections_body, py::make_tuple(v[0], v[2], v[3])), "collect_async");
}

py::object collect_keyword_reverse_async(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_run_args("collect_keyword_reverse_async", args, kwargs, true);
  return vcore::to_python(
      with_session(self, keyword_reverse_body, py::make_tuple(v[0], v[2], v[3])),
      "collect_keyword_reverse_async");
}

py::object collect_frequency_async(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_run_args("collect_frequency_async", args, kwargs, false);
  return vcore::to_python(one_section(self, v[0], v[2], "frequency", "frequency"),
                          "collect_frequency_async");
}

py::object collect_keyword_mining_async(py::object self, py::args args, py::kwargs kwargs) {
  auto v = bind_run_args("collect_keyword_mining_async", args, kwargs, false);
  return vcore::to_python(one_section(self, v[0], v[2], "keyword_mining", "keyword"),
                          "collect_keyword_mining_async");
}

// ---------------------------------------------------------------- synchronous entry points

// Runs the twin on a fresh event loop. asyncio.run refuses inside a running
// loop before touching the twin; the twin is then closed so it is never left
// half-made.
py::object run_twin(py::object twin) {
  try {
    return vcore::run_sync(twin);
  } catch (py::error_already_set&) {
    py::object close = py::getattr(twin, "close", py::none());
    if (!close.is_none()) {
      try {
        close();
      } catch (py::error_already_set& ignored) {
        // The twin's own failure, not the close, is what the caller sees.
      }
    }
    throw;
  }
}

template <bool WithAccount>
py::object run_entry(const char* op, const char* twin_name, py::object self, py::args args,
                     py::kwargs kwargs) {
  auto v = bind_run_args(op, args, kwargs, WithAccount);
  py::object twin = self.attr(twin_name);
  py::object run = WithAccount
                       ? twin(py::arg("options") = v[0], py::arg("run_id") = v[1],
                              py::arg("run_dir") = v[2], py::arg("account") = v[3])
                       : twin(py::arg("options") = v[0], py::arg("run_id") = v[1],
                              py::arg("run_dir") = v[2]);
  return run_twin(run);
}

}  // namespace

void register_entry(py::object cls) {
  vcore::add_method(cls, "__init__", &init);

  vcore::add_method(cls, "collect", [](py::object self, py::args a, py::kwargs k) {
    return run_entry<true>("collect", "collect_async", self, a, k);
  });
  vcore::add_method(cls, "collect_frequency", [](py::object self, py::args a, py::kwargs k) {
    return run_entry<false>("collect_frequency", "collect_frequency_async", self, a, k);
  });
  vcore::add_method(cls, "collect_keyword_mining", [](py::object self, py::args a, py::kwargs k) {
    return run_entry<false>("collect_keyword_mining", "collect_keyword_mining_async", self, a, k);
  });
  vcore::add_method(cls, "collect_keyword_reverse", [](py::object self, py::args a, py::kwargs k) {
    return run_entry<true>("collect_keyword_reverse", "collect_keyword_reverse_async", self, a, k);
  });
  vcore::add_method(cls, "archive_url", [](py::object self, py::args a, py::kwargs k) {
    return run_entry<false>("archive_url", "archive_url_async", self, a, k);
  });
  vcore::add_method(cls, "login", [](py::object self, py::args a, py::kwargs k) {
    bind_args("login", a, k, {});
    return run_twin(self.attr("login_async")());
  });
  vcore::add_method(cls, "login_status", [](py::object self, py::args a, py::kwargs k) {
    return run_entry<false>("login_status", "login_status_async", self, a, k);
  });

  vcore::add_method(cls, "collect_async", &collect_async);
  vcore::add_method(cls, "collect_frequency_async", &collect_frequency_async);
  vcore::add_method(cls, "collect_keyword_mining_async", &collect_keyword_mining_async);
  vcore::add_method(cls, "collect_keyword_reverse_async", &collect_keyword_reverse_async);
}

}  // namespace scraper
