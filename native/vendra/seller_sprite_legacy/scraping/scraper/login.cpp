// Sign-in detection and account login on the Seller Sprite website.
#include "scraper.hpp"

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;

constexpr const char* kLoginPath = "/w/user/login";
constexpr const char* kSignedOutText = "未登录";
constexpr const char* kGuestText = "游客";
constexpr const char* kPasswordInput = "input[type='password']:visible";
constexpr const char* kUserInput =
    "input[placeholder*='手机号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='邮箱']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='账号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='用户名']:visible:not([readonly]):not([disabled]), "
    "input[type='email']:visible:not([readonly]):not([disabled]), "
    "input[type='text']:visible:not([readonly]):not([disabled])";
constexpr const char* kLoginButton =
    "button:visible:has-text('登录'), button:visible:has-text('登 录'), "
    "button:visible:has-text('立即登录')";

py::object first(py::object page, const char* selector) {
  return page.attr("locator")(selector).attr("first");
}

// A missing key, None or "" all count as the empty text.
py::object account_field(py::handle account, const char* key) {
  py::object value = py::reinterpret_borrow<py::dict>(account).attr("get")(key);
  if (value.is_none() || (vcore::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0)) {
    return py::str("");
  }
  return value;
}

Coro has_visible_text(py::object self, py::object page, py::object text) {
  py::object locator = page.attr("get_by_text")(text).attr("first");
  py::object answer;
  py::object error;
  try {
    answer = co_await await_py(locator.attr("is_visible")(py::arg("timeout") = 1000));
  } catch (...) {
    error = current_error();
  }
  if (error) {
    // A failed check counts as not visible; a cancellation goes on.
    if (!is_exception(error)) vcore::raise_object(error);
    co_return py::bool_(false);
  }
  co_return py::bool_(vcore::truthy(answer));
}

Coro detect_logged_in(py::object self, py::object page) {
  py::object error;
  try {
    co_await await_py(page.attr("wait_for_load_state")("networkidle", py::arg("timeout") = 10000));
  } catch (...) {
    error = current_error();
  }
  // A page that never goes quiet (long polling) is still tested.
  if (error && !is_exception(error)) vcore::raise_object(error);
  co_await await_py(page.attr("wait_for_timeout")(1000));
  if (PySequence_Contains(page.attr("url").ptr(), py::str(kLoginPath).ptr()) == 1) {
    co_return py::bool_(false);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object signed_out = co_await await_py(self.attr("_has_visible_text")(page, py::str(kSignedOutText)));
  if (vcore::truthy(signed_out)) co_return py::bool_(false);
  py::object guest = co_await await_py(self.attr("_has_visible_text")(page, py::str(kGuestText)));
  co_return py::bool_(!vcore::truthy(guest));
}

Coro fill_login_form(py::object self, py::object page, py::object account) {
  py::object username = account_field(account, "username");
  py::object password = account_field(account, "password");
  py::object password_input = first(page, kPasswordInput);
  co_await await_py(password_input.attr("wait_for")(py::arg("state") = "visible",
                                                    py::arg("timeout") = 10000));
  py::object user_input = first(page, kUserInput);
  co_await await_py(user_input.attr("fill")(username));
  co_await await_py(password_input.attr("fill")(password));
  py::object button = first(page, kLoginButton);
  co_await await_py(button.attr("click")());
  co_return py::none();
}

Coro login_with_account(py::object self, py::object page, py::object account) {
  co_await open_url(self, page, self.attr("LOGIN_URL"));
  co_await settle(self, page);
  py::object signed_in = co_await await_py(self.attr("_detect_logged_in")(page));
  if (vcore::truthy(signed_in)) co_return py::none();
  co_await await_py(self.attr("_fill_login_form")(page, account));
  co_await settle(self, page);
  py::object captcha = co_await await_py(self.attr("captcha_detector").attr("detect")(page));
  if (!vcore::truthy(captcha)) {
    signed_in = co_await await_py(self.attr("_detect_logged_in")(page));
    if (vcore::truthy(signed_in)) co_return py::none();
  }
  co_await ask_console(py::str(kAccountLoginPrompt));
  co_return py::none();
}

}  // namespace

void register_login(py::object cls) {
  vcore::add_method(cls, "_has_visible_text", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_has_visible_text", args, kwargs, {{"page"}, {"text"}});
    vcore::require_str(v[1], "_has_visible_text() text must be a str");
    return vcore::to_python(has_visible_text(self, v[0], v[1]), "_has_visible_text");
  });
  vcore::add_method(cls, "_detect_logged_in", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_detect_logged_in", args, kwargs, {{"page"}});
    return vcore::to_python(detect_logged_in(self, v[0]), "_detect_logged_in");
  });
  vcore::add_method(cls, "_fill_login_form", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_fill_login_form", args, kwargs, {{"page"}, {"account"}});
    require_account(v[1], "_fill_login_form");
    return vcore::to_python(fill_login_form(self, v[0], v[1]), "_fill_login_form");
  });
  vcore::add_method(cls, "_login_with_account", [](py::object self, py::args args, py::kwargs kwargs) {
    auto v = bind_args("_login_with_account", args, kwargs, {{"page"}, {"account"}});
    require_account(v[1], "_login_with_account");
    return vcore::to_python(login_with_account(self, v[0], v[1]), "_login_with_account");
  });
}

}  // namespace scraper
