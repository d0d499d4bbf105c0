// vendra.seller_sprite_legacy.scraping.scraper: declarations shared by the
// collector's source files. module.cpp builds the SellerSpriteScraper class
// and calls one register_* function per area to attach its methods.
//
// Every method is a plain function attached to a plain Python class; calls
// between methods, constants and attributes go through `self`, so the host and
// tests can override any of them on a subclass or an instance.
#pragma once

#include "core/args.hpp"
#include "core/coro.hpp"

namespace scraper {

namespace py = pybind11;

inline constexpr const char* kModule = "vendra.seller_sprite_legacy.scraping.scraper";

// A host name bound when the module loaded (CONFIG_DIR, the error classes,
// the recorder, archiver and detector classes), read now so patches count.
py::object host(const char* name);

// ---------------------------------------------------------------- arguments

// The run arguments' own checks, made once the call is bound: run_id must be
// a str, and account (when the run takes one) a dict or None. `account` is a
// null handle for the runs without it. No text shows a value, since an
// account carries a password.
void check_run_args(const char* op, py::handle run_id, py::handle account = py::handle());

// TypeError unless `account` is a dict (a plain record).
void require_account(py::handle account, const char* op);

// ---------------------------------------------------------------- page helpers

// page.goto(url, wait_until="domcontentloaded", timeout=self.timeout_ms)
vcore::Coro open_url(py::object self, py::object page, py::object url);

// page.wait_for_timeout(self.DEFAULT_WAIT_MS)
vcore::Coro settle(py::object self, py::object page);

// Shows `prompt` and waits for one console line on a worker thread while
// the event loop goes on; the line is discarded, EOFError propagates.
// `input` is looked up at the call, like a Python global: the module's own
// attribute when set, else builtins.input.
vcore::Coro ask_console(py::object prompt);

// `async with self._browser_page() as page: return await body(self, page,
// state)`: the session's exit is always awaited (with the failure's type,
// value and traceback when the body failed, while that failure is being
// handled); then the body's result is returned, or its failure goes on as the
// same object unless the exit's answer is true (the call then returns None).
// `state` carries the run's own arguments.
using SessionBody = vcore::Coro (*)(py::object self, py::object page, py::tuple state);
vcore::Coro with_session(py::object self, SessionBody body, py::tuple state);

// The exception in flight (inside a catch handler) as a Python object; C++
// errors are translated as pybind11 would at the boundary.
py::object current_error();

// True when `error` is an Exception (not a cancellation or an interrupt),
// as `except Exception:` decides it.
bool is_exception(py::handle error);

// ---------------------------------------------------------------- texts

inline constexpr const char* kManualLoginPrompt =
    "请在打开的浏览器中完成卖家精灵登录，完成后回到终端按回车继续...";
inline constexpr const char* kAccountLoginPrompt =
    "已自动填写卖家精灵账号密码。如页面需要验证码或二次确认，请在浏览器中完成后回到终端按回车继续...";

// ---------------------------------------------------------------- areas

// Class constants and description (module.cpp).
py::dict class_namespace();

// Constructor, entry points and the four collection twins (entry.cpp).
void register_entry(py::object cls);

// _load_playwright, _browser_page and its session object (session.cpp).
void register_session(py::object cls);

// Sign-in detection and account login (login.cpp).
void register_login(py::object cls);

// Search forms and dropdowns (forms.cpp).
void register_forms(py::object cls);

// Section collection runs, archive/login/login-status runs (runs.cpp).
void register_runs(py::object cls);

// Trend drawer capture (trend.cpp).
void register_trend(py::object cls);

}  // namespace scraper
