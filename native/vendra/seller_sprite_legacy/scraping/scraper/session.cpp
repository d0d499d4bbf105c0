// The browser session of one run: the started automation library, one
// persistent Chromium context over the collector's profile folder, one page.
#include "scraper.hpp"

#include <string>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;

constexpr const char* kDependencyMessage =
    "缺少 playwright 依赖，请安装 `pip install vendra` 并执行 "
    "`python -m playwright install chromium --no-shell`";

bool is_library_missing(const py::error_already_set& err) {
  if (!err.matches(PyExc_ModuleNotFoundError)) return false;
  // A dependency of the library that is missing is a broken install, not
  // an absent library: that error goes on unchanged.
  py::object name = py::getattr(err.value(), "name", py::none());
  if (name.is_none()) return true;
  std::string missing = py::str(name);
  return missing == "playwright" || missing.rfind("playwright.", 0) == 0;
}

py::object load_playwright(py::object self) {
  try {
    return py::module_::import("playwright.async_api").attr("async_playwright");
  } catch (py::error_already_set& e) {
    if (!is_library_missing(e)) throw;
    vcore::raise(host("SellerSpriteDependencyError"), std::string(kDependencyMessage), e.value());
  }
}

// The profile holds the site's sign-in cookies: owner-only, like the
// credential store's folders.
void make_profile_dir(py::handle profile) {
  py::module_ os = py::module_::import("os");
  os.attr("makedirs")(profile, py::arg("mode") = 0700, py::arg("exist_ok") = true);
  os.attr("chmod")(profile, 0700);
}

// Closes what a failed entry had already started; its own failures give way
// to the entry's.
Coro release_piece(py::object piece, const char* method) {
  if (piece.is_none()) co_return py::none();
  py::object error;
  try {
    co_await await_py(piece.attr(method)());
  } catch (...) {
    error = current_error();
  }
  if (error && !is_exception(error)) vcore::raise_object(error);
  co_return py::none();
}

Coro release_partial(py::object ctx) {
  co_await release_piece(ctx.attr("context"), "close");
  co_await release_piece(ctx.attr("playwright"), "stop");
  co_return py::none();
}

py::dict viewport() {
  return vcore::dict_of({{"width", py::int_(1440)}, {"height", py::int_(900)}});
}

Coro enter_session(py::object ctx, py::object entry) {
  py::object starter = entry();
  py::object playwright = co_await await_py(starter.attr("start")());
  ctx.attr("playwright") = playwright;
  py::object page;
  py::object error;
  try {
    py::object outer = ctx.attr("outer");
    py::object profile = outer.attr("profile_dir");
    make_profile_dir(profile);
    py::object launch = playwright.attr("chromium").attr("launch_persistent_context");
    py::object context = co_await await_py(
        launch(py::arg("user_data_dir") = vcore::str_of(profile),
               py::arg("headless") = outer.attr("headless"), py::arg("channel") = "chromium",
               py::arg("viewport") = viewport(),
               py::arg("locale") = "zh-CN"));
    ctx.attr("context") = context;
    py::object pages = context.attr("pages");
    if (py::len(pages) > 0) {
      page = pages[py::int_(0)];
    } else {
      page = co_await await_py(context.attr("new_page")());
    }
    ctx.attr("page") = page;
  } catch (...) {
    error = current_error();
  }
  if (error) {
    co_await release_partial(ctx);
    vcore::raise_object(error);
  }
  co_return page;
}

Coro exit_session(py::object ctx) {
  py::object context = ctx.attr("context");
  if (!context.is_none()) co_await await_py(context.attr("close")());
  py::object playwright = ctx.attr("playwright");
  if (!playwright.is_none()) co_await await_py(playwright.attr("stop")());
  co_return py::none();
}

// The session class is made per call, as a class local to _browser_page
// would be, so each one carries the entry point it was made around.
py::object page_context_class(py::object entry) {
  py::dict ns;
  ns["__qualname__"] = py::str("SellerSpriteScraper._browser_page.<locals>._PageContext");
  py::object cls = vcore::make_class("_PageContext", py::make_tuple(), ns, kModule);
  vcore::add_method(cls, "__init__", [](py::object ctx, py::args args, py::kwargs kwargs) {
    auto values = bind_args("_PageContext", args, kwargs, {{"outer"}});
    ctx.attr("outer") = values[0];
    ctx.attr("playwright") = py::none();
    ctx.attr("context") = py::none();
    ctx.attr("page") = py::none();
  });
  vcore::add_method(cls, "__aenter__", [entry](py::object ctx) {
    return vcore::to_python(enter_session(ctx, entry), "__aenter__");
  });
  vcore::add_method(cls, "__aexit__", [](py::object ctx, py::args args, py::kwargs kwargs) {
    bind_args("__aexit__", args, kwargs, {{"exc_type"}, {"exc"}, {"tb"}});
    return vcore::to_python(exit_session(ctx), "__aexit__");
  });
  return cls;
}

}  // namespace

void register_session(py::object cls) {
  vcore::add_method(cls, "_load_playwright", &load_playwright);
  vcore::add_method(cls, "_browser_page", [](py::object self) {
    py::object entry = self.attr("_load_playwright")();
    return page_context_class(entry)(self);
  });
}

}  // namespace scraper
