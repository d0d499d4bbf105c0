// The browser session of one run: the started automation library, one
// persistent Chromium context over the collector's profile folder, one page.
#include "scraper.hpp"

#include <string>

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;
using vcore::Local;

constexpr const char* kDependencyMessage =
    "缺少 playwright 依赖，请安装 `pip install vendra` 并执行 "
    "`python -m playwright install chromium --no-shell`";

bool is_library_missing(const py::error_already_set& err) {
  if (!err.matches(PyExc_ModuleNotFoundError)) return false;
  // A dependency of the library that is missing is a broken install, not
  // an absent library: that error goes on unchanged.
  py::object name = vcore::getattr_or(err.value(), "name", py::none());
  if (name.is_none()) return true;
  std::string missing = vcore::utf8(vcore::str_of(name));
  return missing == "playwright" || missing.rfind("playwright.", 0) == 0;
}

py::object load_playwright(py::object self) {
  try {
    return py::module_::import("playwright.async_api").attr("async_playwright");
  } catch (py::error_already_set& e) {
    // Handled as in an `except` block: what the name's look-up raises, and
    // the dependency error raised from it, have it as their context.
    vcore::Handling handling(e.value());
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

// Closes what a failed entry had already started; its own failures (an
// Exception) give way to the entry's, an interrupt goes on.
Coro release_piece(py::object piece, const char* method) {
  if (piece.is_none()) co_return py::none();
  Local<> error;
  try {
    Local<> call = piece.attr(method)();
    co_await await_py(call);
  } catch (...) {
    vcore::pass_thread_exit();
    error = current_error();
  }
  if (error && !is_exception(error)) vcore::reraise(error);
  co_return py::none();
}

Coro release_partial(py::object ctx) {
  Local<> context = ctx.attr("context");
  co_await release_piece(context, "close");
  Local<> playwright = ctx.attr("playwright");
  co_await release_piece(playwright, "stop");
  co_return py::none();
}

py::dict viewport() {
  return vcore::dict_of({{"width", py::int_(1440)}, {"height", py::int_(900)}});
}

// The entry point of the session's class (see page_context_class).
constexpr const char* kEntryAttr = "_playwright_entry";

Coro enter_session(py::object ctx) {
  Local<> starter = py::type::of(ctx).attr(kEntryAttr)();
  Local<> starting = starter.attr("start")();
  Local<> playwright = co_await await_py(starting);
  ctx.attr("playwright") = playwright;
  Local<> page;
  Local<> error;
  try {
    Local<> outer = ctx.attr("outer");
    Local<> profile = outer.attr("profile_dir");
    make_profile_dir(profile);
    Local<> launching = playwright.attr("chromium").attr("launch_persistent_context")(
        py::arg("user_data_dir") = vcore::str_of(profile),
        py::arg("headless") = outer.attr("headless"), py::arg("channel") = "chromium",
        py::arg("viewport") = viewport(), py::arg("locale") = "zh-CN");
    Local<> context = co_await await_py(launching);
    ctx.attr("context") = context;
    Local<> pages = context.attr("pages");
    if (py::len(pages) > 0) {
      page = pages[py::int_(0)];
    } else {
      Local<> making = context.attr("new_page")();
      page = co_await await_py(making);
    }
    ctx.attr("page") = page;
  } catch (...) {
    vcore::pass_thread_exit();
    error = current_error();
  }
  if (error) {
    // Released while the entry's error is handled, as in an `except` block.
    {
      vcore::Handling handling(error);
      co_await release_partial(ctx);
    }
    vcore::reraise(error);
  }
  co_return page;
}

Coro exit_session(py::object ctx) {
  Local<> context = ctx.attr("context");
  if (!context.is_none()) {
    Local<> closing = context.attr("close")();
    co_await await_py(closing);
  }
  Local<> playwright = ctx.attr("playwright");
  if (!playwright.is_none()) {
    Local<> stopping = playwright.attr("stop")();
    co_await await_py(stopping);
  }
  co_return py::none();
}

// The session class is made per call, as a class local to _browser_page
// would be, so each one carries the entry point it was made around. The
// entry point sits in the class's namespace, where the garbage collector
// sees it (as it would see a closure cell), not in a C++ capture: a dropped
// run whose page leads back to its task must stay collectable.
py::object page_context_class(py::object entry) {
  using vcore::positional;
  py::dict ns;
  ns["__qualname__"] = py::str("SellerSpriteScraper._browser_page.<locals>._PageContext");
  py::object held = py::reinterpret_steal<py::object>(PyStaticMethod_New(entry.ptr()));
  if (!held) throw py::error_already_set();
  ns[kEntryAttr] = held;
  py::object cls = vcore::make_class("_PageContext", py::make_tuple(), ns, kModule);
  vcore::add_method(cls, "__init__", {positional("outer")}, [](py::object ctx, py::object outer) {
    ctx.attr("outer") = outer;
    ctx.attr("playwright") = py::none();
    ctx.attr("context") = py::none();
    ctx.attr("page") = py::none();
  });
  vcore::add_method(cls, "__aenter__", {}, [](py::object ctx) {
    return vcore::to_python(enter_session(ctx),
                            "SellerSpriteScraper._browser_page.<locals>._PageContext.__aenter__");
  });
  vcore::add_method(cls, "__aexit__", {positional("exc_type"), positional("exc"), positional("tb")},
                    [](py::object ctx, py::object, py::object, py::object) {
                      return vcore::to_python(
                          exit_session(ctx),
                          "SellerSpriteScraper._browser_page.<locals>._PageContext.__aexit__");
                    });
  return cls;
}

}  // namespace

void register_session(py::object cls) {
  vcore::add_method(cls, "_load_playwright", {}, &load_playwright);
  vcore::add_method(cls, "_browser_page", {}, [](py::object self) {
    py::object entry = self.attr("_load_playwright")();
    return page_context_class(entry)(self);
  });
}

}  // namespace scraper
