// Helpers shared by the collector's areas: argument binding, navigation and
// settle steps, the console prompt and the browser-session scope.
#include "scraper.hpp"

#include <string>

namespace scraper {

using vcore::await_py;
using vcore::Coro;

py::object host(const char* name) { return vcore::module_attr(kModule, name); }

// ---------------------------------------------------------------- arguments

void require_account(py::handle account, const char* op) {
  if (!PyDict_Check(account.ptr())) {
    vcore::raise(PyExc_TypeError, std::string(op) + "() account must be a dict, not " +
                                      vcore::utf8(py::type::of(account).attr("__name__")));
  }
}

std::vector<py::object> bind_run_args(const char* op, const py::args& args,
                                      const py::kwargs& kwargs, bool with_account) {
  std::vector<py::object> values =
      with_account ? bind_args(op, args, kwargs,
                               {{"options", true}, {"run_id", true}, {"run_dir", true},
                                {"account", true, false}})
                   : bind_args(op, args, kwargs,
                               {{"options", true}, {"run_id", true}, {"run_dir", true}});
  if (!vcore::is_str(values[1])) {
    vcore::raise(PyExc_TypeError, std::string(op) + "() run_id must be a str, not " +
                                      vcore::utf8(py::type::of(values[1]).attr("__name__")));
  }
  if (!with_account) values.emplace_back();
  if (!values[3]) values[3] = py::none();
  if (!values[3].is_none()) require_account(values[3], op);
  return values;
}

// ---------------------------------------------------------------- page helpers

Coro open_url(py::object self, py::object page, py::object url) {
  py::object goto_ = page.attr("goto");
  co_await await_py(goto_(url, py::arg("wait_until") = "domcontentloaded",
                          py::arg("timeout") = self.attr("timeout_ms")));
  co_return py::none();
}

Coro settle(py::object self, py::object page) {
  co_await await_py(page.attr("wait_for_timeout")(self.attr("DEFAULT_WAIT_MS")));
  co_return py::none();
}

Coro ask_console(py::object prompt) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object module = py::module_::import(kModule);
  py::object reader = py::getattr(module, "input", py::none());
  if (reader.is_none()) reader = py::module_::import("builtins").attr("input");
  co_await await_py(loop.attr("run_in_executor")(py::none(), reader, prompt));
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

Coro with_session(py::object self, SessionBody body, py::object state) {
  py::object session = self.attr("_browser_page")();
  py::object page = co_await await_py(session.attr("__aenter__")());
  py::object result;
  py::object error;
  try {
    result = co_await body(self, page, state);
  } catch (...) {
    error = current_error();
  }
  py::object exit = session.attr("__aexit__");
  if (error) {
    py::object tb = py::getattr(error, "__traceback__", py::none());
    co_await await_py(exit(py::type::of(error), error, tb));
    vcore::raise_object(error);
  }
  co_await await_py(exit(py::none(), py::none(), py::none()));
  co_return result;
}

}  // namespace scraper
