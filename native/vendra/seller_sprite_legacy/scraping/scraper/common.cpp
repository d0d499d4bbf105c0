// Helpers shared by the collector's areas: the run arguments' checks, navigation and
// settle steps, the console prompt and the browser-session scope.
#include "scraper.hpp"

#include <string>

namespace scraper {

using vcore::await_py;
using vcore::Coro;
using vcore::Local;

py::object host(const char* name) { return vcore::module_attr(kModule, name); }

// ---------------------------------------------------------------- arguments

void require_account(py::handle account, const char* op) {
  if (!PyDict_Check(account.ptr())) {
    vcore::raise(PyExc_TypeError, std::string(op) + "() account must be a dict, not " +
                                      vcore::utf8(py::type::of(account).attr("__name__")));
  }
}

void check_run_args(const char* op, py::handle run_id, py::handle account) {
  if (!vcore::is_str(run_id)) {
    vcore::raise(PyExc_TypeError, std::string(op) + "() run_id must be a str, not " +
                                      vcore::utf8(py::type::of(run_id).attr("__name__")));
  }
  if (account && !account.is_none()) require_account(account, op);
}

// ---------------------------------------------------------------- page helpers

Coro open_url(py::object self, py::object page, py::object url) {
  Local<> call = page.attr("goto")(url, py::arg("wait_until") = "domcontentloaded",
                                   py::arg("timeout") = self.attr("timeout_ms"));
  co_await await_py(call);
  co_return py::none();
}

Coro settle(py::object self, py::object page) {
  Local<> call = page.attr("wait_for_timeout")(self.attr("DEFAULT_WAIT_MS"));
  co_await await_py(call);
  co_return py::none();
}

Coro ask_console(py::object prompt) {
  Local<> loop = py::module_::import("asyncio").attr("get_running_loop")();
  Local<> reader = py::getattr(py::module_::import(kModule), "input", py::none());
  if (reader.is_none()) reader = py::module_::import("builtins").attr("input");
  Local<> call = loop.attr("run_in_executor")(py::none(), reader, prompt);
  co_await await_py(call);
  co_return py::none();
}

py::object current_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    py::object value = e.value();
    // Keep the traceback on the object, as `raise` would.
    PyObject* tb = PyException_GetTraceback(value.ptr());
    if (tb) {
      Py_DECREF(tb);
    } else if (e.trace()) {
      PyException_SetTraceback(value.ptr(), e.trace().ptr());
    }
    return value;
  } catch (py::builtin_exception& e) {
    e.set_error();
    return vcore::fetch_error();
  } catch (const std::exception& e) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str(e.what()));
  } catch (...) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str("unknown C++ error"));
  }
}

bool is_exception(py::handle error) {
  return PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1;
}

Coro with_session(py::object self, SessionBody body, py::tuple state) {
  Local<> session = self.attr("_browser_page")();
  Local<> entering = session.attr("__aenter__")();
  Local<> page = co_await await_py(entering);
  Local<> result;
  Local<> error;
  try {
    result = co_await body(self, page, state);
  } catch (...) {
    error = current_error();
  }
  Local<> exit = session.attr("__aexit__");
  Local<> leaving;
  if (error) {
    leaving = exit(py::type::of(error), error, py::getattr(error, "__traceback__", py::none()));
  } else {
    leaving = exit(py::none(), py::none(), py::none());
  }
  co_await await_py(leaving);
  if (error) vcore::raise_object(error);
  co_return result;
}

}  // namespace scraper
