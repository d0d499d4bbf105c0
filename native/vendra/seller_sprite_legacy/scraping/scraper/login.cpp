// Sign-in detection and account login on the Seller Sprite website.
#include "scraper.hpp"

namespace scraper {

namespace {

using vcore::await_py;
using vcore::Coro;
using vcore::Local;

// The path that marks the sign-in page. detect_logged_in treats any URL containing it as signed
// out, so the callback query in LOGIN_URL does not change the outcome.
constexpr const char* kLoginPath = "/w/user/login";
// If either of these two texts is visible, the page counts as signed out. Each is checked on its
// own through _has_visible_text.
constexpr const char* kSignedOutText = "未登录";
constexpr const char* kGuestText = "游客";
constexpr const char* kPasswordInput = "input[type='password']:visible";
// The last alternative (any visible, editable text input) lets the selector match a user field
// whose placeholder uses none of the listed words. Read-only and disabled inputs are never chosen.
constexpr const char* kUserInput =
    "input[placeholder*='手机号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='邮箱']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='账号']:visible:not([readonly]):not([disabled]), "
    "input[placeholder*='用户名']:visible:not([readonly]):not([disabled]), "
    "input[type='email']:visible:not([readonly]):not([disabled]), "
    "input[type='text']:visible:not([readonly]):not([disabled])";
// The spaced spelling is listed separately because has-text needs the characters to match, so the
// plain text would not match a label with a space in it.
constexpr const char* kLoginButton =
    "button:visible:has-text('登录'), button:visible:has-text('登 录'), "
    "button:visible:has-text('立即登录')";

// Playwright locators resolve only when they are acted on, so building this does not wait for the
// element to exist.
py::object first(py::object page, const char* selector) {
  return page.attr("locator")(selector).attr("first");
}

// A missing key, None or "" all count as the empty text.
py::object account_field(py::handle account, const char* key) {
  // Callers have already checked that `account` is a dict. `get` returns None for a missing key.
  py::object value = py::reinterpret_borrow<py::dict>(account).attr("get")(key);
  // A non-str value, such as a number, is returned unchanged and goes to `fill` as it is.
  if (value.is_none() || (vcore::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0)) {
    return py::str("");
  }
  return value;
}

// Looks only at the first element matching `text` and allows it 1000 ms. Callers such as
// detect_logged_in therefore spend up to about a second per text that is absent.
Coro has_visible_text(py::object self, py::object page, py::object text) {
  Local<> locator = page.attr("get_by_text")(text).attr("first");
  Local<> answer;
  Local<> error;
  try {
    Local<> call = locator.attr("is_visible")(py::arg("timeout") = 1000);
    answer = co_await await_py(call);
  } catch (...) {
    vcore::pass_thread_exit();
    error = current_error();
  }
  if (error) {
    // A failed check counts as not visible; a cancellation goes on.
    if (!is_exception(error)) vcore::reraise(error);
    co_return py::bool_(false);
  }
  // The answer is converted to a real bool whatever truthy value is_visible returned.
  co_return py::bool_(vcore::truthy(answer));
}

// Decides sign-in in a fixed order: wait for network idle (up to 10000 ms), pause 1000 ms, then
// test the URL, the signed-out text and the guest text. It returns true only when none of them
// matches.
Coro detect_logged_in(py::object self, py::object page) {
  Local<> error;
  try {
    Local<> call = page.attr("wait_for_load_state")("networkidle", py::arg("timeout") = 10000);
    co_await await_py(call);
  } catch (...) {
    vcore::pass_thread_exit();
    error = current_error();
  }
  // A page that never goes quiet (long polling) is still tested.
  if (error && !is_exception(error)) vcore::reraise(error);
  Local<> step = page.attr("wait_for_timeout")(1000);
  co_await await_py(step);
  Local<> url = page.attr("url");
  if (vcore::contains(url, py::str(kLoginPath))) co_return py::bool_(false);
  // This goes through `self` rather than calling has_visible_text directly, so an override on a
  // subclass or instance changes the result.
  step = self.attr("_has_visible_text")(page, py::str(kSignedOutText));
  Local<> signed_out = co_await await_py(step);
  if (vcore::truthy(signed_out)) co_return py::bool_(false);
  step = self.attr("_has_visible_text")(page, py::str(kGuestText));
  Local<> guest = co_await await_py(step);
  co_return py::bool_(!vcore::truthy(guest));
}

// A timeout while waiting for the password field propagates. The user field is located only after
// that wait, once the form has rendered. Nothing waits after the click; the caller settles the
// page.
Coro fill_login_form(py::object self, py::object page, py::object account) {
  Local<> username = account_field(account, "username");
  Local<> password = account_field(account, "password");
  Local<> password_input = first(page, kPasswordInput);
  Local<> step = password_input.attr("wait_for")(py::arg("state") = "visible",
                                                 py::arg("timeout") = 10000);
  co_await await_py(step);
  Local<> user_input = first(page, kUserInput);
  step = user_input.attr("fill")(username);
  co_await await_py(step);
  step = password_input.attr("fill")(password);
  co_await await_py(step);
  Local<> button = first(page, kLoginButton);
  step = button.attr("click")();
  co_await await_py(step);
  co_return py::none();
}

// Returns early with None when the page is already signed in, or is signed in once the form is
// sent and no captcha shows. A captcha, or a page still signed out, falls through to the console
// prompt. The result is None in every case, so the caller must check sign-in again.
Coro login_with_account(py::object self, py::object page, py::object account) {
  Local<> url = self.attr("LOGIN_URL");
  co_await open_url(self, page, url);
  co_await settle(self, page);
  Local<> step = self.attr("_detect_logged_in")(page);
  Local<> signed_in = co_await await_py(step);
  if (vcore::truthy(signed_in)) co_return py::none();
  step = self.attr("_fill_login_form")(page, account);
  co_await await_py(step);
  co_await settle(self, page);
  step = self.attr("captcha_detector").attr("detect")(page);
  Local<> captcha = co_await await_py(step);
  if (!vcore::truthy(captcha)) {
    step = self.attr("_detect_logged_in")(page);
    signed_in = co_await await_py(step);
    if (vcore::truthy(signed_in)) co_return py::none();
  }
  Local<> prompt = py::str(kAccountLoginPrompt);
  // Waits for Enter while the user finishes a captcha or confirmation in the browser. EOFError
  // from the console propagates.
  co_await ask_console(prompt);
  co_return py::none();
}

}  // namespace

// The argument checks run when the method is called, before any coroutine is built. A wrong
// argument therefore raises TypeError at the call rather than at the first await.
void register_login(py::object cls) {
  using vcore::positional;
  vcore::add_method(cls, "_has_visible_text", {positional("page"), positional("text")},
                    [](py::object self, py::object page, py::object text) {
                      vcore::require_str(text, "_has_visible_text() text must be a str");
                      return vcore::to_python(has_visible_text(self, page, text),
                                              "SellerSpriteScraper._has_visible_text");
                    });
  vcore::add_method(cls, "_detect_logged_in", {positional("page")},
                    [](py::object self, py::object page) {
                      return vcore::to_python(detect_logged_in(self, page),
                                              "SellerSpriteScraper._detect_logged_in");
                    });
  vcore::add_method(cls, "_fill_login_form", {positional("page"), positional("account")},
                    [](py::object self, py::object page, py::object account) {
                      require_account(account, "_fill_login_form");
                      return vcore::to_python(fill_login_form(self, page, account),
                                              "SellerSpriteScraper._fill_login_form");
                    });
  vcore::add_method(cls, "_login_with_account", {positional("page"), positional("account")},
                    [](py::object self, py::object page, py::object account) {
                      require_account(account, "_login_with_account");
                      return vcore::to_python(login_with_account(self, page, account),
                                              "SellerSpriteScraper._login_with_account");
                    });
}

}  // namespace scraper
