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
  Local<> reader = vcore::getattr_or(py::module_::import(kModule), "input", py::object());
  if (!reader) reader = py::module_::import("builtins").attr("input");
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
    vcore::pass_thread_exit();
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str("unknown C++ error"));
  }
}

bool is_exception(py::handle error) {
  // As `except Exception:` matches: by the error's own type (what its
  // __class__ claims is not asked, and nothing can fail).
  return PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception) != 0;
}

namespace {

// type(obj).<name> bound to obj, as the interpreter looks up a protocol's
// methods (not on the instance); null when the type has none.
py::object special_method(py::handle obj, const char* name) {
  py::str key(name);
  PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  if (!bind) return py::reinterpret_borrow<py::object>(found);
  PyObject* bound = bind(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  if (!bound) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

#if PY_VERSION_HEX >= 0x030E0000
bool has_special_method(py::handle obj, const char* name) {
  py::str key(name);
  PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found != nullptr;
}
#endif

// The TypeError of `async with` on an object whose type lacks `name`,
// worded as the running interpreter words it.
[[noreturn]] void not_async_context_manager(py::handle obj, [[maybe_unused]] const char* name) {
#if PY_VERSION_HEX >= 0x030E0000
  const bool synchronous = has_special_method(obj, "__enter__") && has_special_method(obj, "__exit__");
  PyErr_Format(PyExc_TypeError,
               "'%T' object does not support the asynchronous context manager protocol "
               "(missed %s method)%s",
               obj.ptr(), name,
               synchronous ? " but it supports the context manager protocol. Did you mean to use "
                             "'with'?"
                           : "");
#else
  const bool exit = std::string(name) == "__aexit__";
  PyErr_Format(PyExc_TypeError,
               "'%.200s' object does not support the asynchronous context manager protocol%s",
               Py_TYPE(obj.ptr())->tp_name, exit ? " (missed __aexit__ method)" : "");
#endif
  throw py::error_already_set();
}

py::object async_context_method(py::handle obj, const char* name) {
  py::object method = special_method(obj, name);
  if (!method) not_async_context_manager(obj, name);
  return method;
}

}  // namespace

// `async with self._browser_page() as page: return await body(...)`: the
// protocol's methods are looked up on the session's type before it is
// entered (from 3.14 __aexit__ first, as the interpreter does); a failed
// body's error is the exception being handled while __aexit__ runs, so an
// error of the exit carries it as its context; a true answer of __aexit__
// suppresses it, and the call then returns None.
Coro with_session(py::object self, SessionBody body, py::tuple state) {
  Local<> session = self.attr("_browser_page")();
#if PY_VERSION_HEX >= 0x030E0000
  Local<> exit = async_context_method(session, "__aexit__");
  Local<> enter = async_context_method(session, "__aenter__");
#else
  Local<> enter = async_context_method(session, "__aenter__");
  Local<> exit = async_context_method(session, "__aexit__");
#endif
  Local<> entering = enter();
  Local<> page = co_await vcore::await_async_with(entering, "__aenter__");
  Local<> result;
  Local<> error;
  try {
    result = co_await body(self, page, state);
  } catch (...) {
    vcore::pass_thread_exit();
    error = current_error();
  }
  if (!error) {
    Local<> leaving = exit(py::none(), py::none(), py::none());
    co_await vcore::await_async_with(leaving, "__aexit__");
    co_return result;
  }
  bool suppressed = false;
  {
    vcore::Handling handling(error);
    Local<> traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.ptr()));
    if (!traceback) traceback = py::none();
    Local<> leaving = exit(py::type::of(error), error, traceback);
    Local<> answer = co_await vcore::await_async_with(leaving, "__aexit__");
    suppressed = vcore::truthy(answer);
  }
  if (!suppressed) vcore::reraise(error);
  co_return py::none();
}

}  // namespace scraper
