// vendra._bridge_probe: small coroutines that exercise the coroutine bridge
// from Python (used by the test suite; nothing in the host calls it).
#include "core/coro.hpp"

namespace {

namespace py = pybind11;
using vcore::Coro;
using vcore::await_py;

Coro echo(py::object awaitable) {
  py::object value = co_await await_py(awaitable);
  co_return value;
}

Coro chain(py::list awaitables) {
  py::list results;
  for (py::handle a : awaitables) {
    py::object value = co_await await_py(py::reinterpret_borrow<py::object>(a));
    results.append(value);
  }
  co_return py::tuple(results);
}

Coro nested(py::object awaitable) {
  py::object inner = co_await echo(awaitable);
  co_return py::make_tuple("outer", inner);
}

Coro raise_after(py::object awaitable, py::object exc) {
  co_await await_py(awaitable);
  vcore::raise_object(exc);
  co_return py::none();
}

// Runs `cleanup()` (an async callable) after the awaited call fails, then
// re-raises the very same error object.
Coro with_cleanup(py::object awaitable, py::object cleanup) {
  py::object error;
  py::object value;
  try {
    value = co_await await_py(awaitable);
  } catch (py::error_already_set& e) {
    error = e.value();
  }
  co_await await_py(cleanup());
  if (error) vcore::raise_object(error);
  co_return value;
}

Coro returns(py::object value) { co_return value; }

Coro record_response(py::object seen, py::args args) {
  py::object sleep = py::module_::import("asyncio").attr("sleep");
  co_await await_py(sleep(0));
  seen.attr("append")(args[0]);
  co_return py::none();
}

}  // namespace

PYBIND11_MODULE(VENDRA_MODULE_NAME, m) {
  vcore::init_coro(m);
  m.def("echo", [](py::object a) { return vcore::to_python(echo(a), "echo"); });
  m.def("chain", [](py::list a) { return vcore::to_python(chain(a), "chain"); });
  m.def("nested", [](py::object a) { return vcore::to_python(nested(a), "nested"); });
  m.def("raise_after", [](py::object a, py::object e) { return vcore::to_python(raise_after(a, e), "raise_after"); });
  m.def("with_cleanup", [](py::object a, py::object c) { return vcore::to_python(with_cleanup(a, c), "with_cleanup"); });
  m.def("returns", [](py::object v) { return vcore::to_python(returns(v), "returns"); });
  m.def("handler", [](py::list seen) {
    return vcore::make_handler(record_response, seen, "on_response", {"response"});
  });
}
