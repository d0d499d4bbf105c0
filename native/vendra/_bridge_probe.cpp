// vendra._bridge_probe: small coroutines that exercise the coroutine bridge
// from Python, and one plain function for the binder (used by the test suite;
// nothing in the host calls it).
#include "core/args.hpp"
#include "core/coro.hpp"
#include "core/module.hpp"

namespace {

namespace py = pybind11;
using vcore::Coro;
using vcore::await_py;
using vcore::Local;

Coro echo(py::object awaitable) {
  Local<> value = co_await await_py(awaitable);
  co_return value;
}

Coro chain(py::list awaitables) {
  Local<py::list> results;
  for (size_t i = 0; i < py::len(awaitables); ++i) {
    Local<> awaitable = awaitables[i];
    Local<> value = co_await await_py(awaitable);
    results.append(value);
  }
  co_return py::tuple(results);
}

Coro nested(py::object awaitable) {
  Local<> inner = co_await echo(awaitable);
  co_return py::make_tuple("outer", inner);
}

Coro raise_after(py::object awaitable, py::object exc) {
  co_await await_py(awaitable);
  vcore::raise_object(exc);
  co_return py::none();
}

// Awaits `cleanup()` (an async callable) while the awaited call's error is
// handled, then re-raises that very error object: `except: await cleanup();
// raise`. After a success it awaits the cleanup as well.
Coro with_cleanup(py::object awaitable, py::object cleanup) {
  Local<> error;
  Local<> value;
  try {
    value = co_await await_py(awaitable);
  } catch (py::error_already_set& e) {
    error = e.value();
  }
  if (error) {
    {
      vcore::Handling handling(error);
      Local<> call = cleanup();
      co_await await_py(call);
    }
    vcore::reraise(error);
  }
  Local<> call = cleanup();
  co_await await_py(call);
  co_return value;
}

// Holds `kept` in a local of its frame while it waits on `awaitable`.
Coro holding(py::object make_kept, py::object awaitable) {
  Local<> kept = make_kept();
  co_await await_py(awaitable);
  co_return kept;
}

Coro returns(py::object value) { co_return value; }

// Catches whatever its awaited call raises (GeneratorExit from close()
// included), then awaits `after` unless it is None, and returns the caught
// exception (or None).
Coro catch_and(py::object awaitable, py::object after) {
  Local<> error = py::none();
  try {
    co_await await_py(awaitable);
  } catch (py::error_already_set& e) {
    error = e.value();
  }
  if (!after.is_none()) co_await await_py(after);
  co_return error;
}

Coro record_response(py::object seen, py::args args) {
  py::object sleep = py::module_::import("asyncio").attr("sleep");
  Local<> pause = sleep(0);
  co_await await_py(pause);
  seen.attr("append")(args[0]);
  co_return py::none();
}

}  // namespace

VENDRA_MODULE(m) {
  using vcore::def;
  using vcore::positional;
  vcore::init_coro(m);
  def(m, "echo", {positional("awaitable")},
      [](py::object a) { return vcore::to_python(echo(a), "echo"); });
  def(m, "chain", {positional("awaitables")},
      [](py::list a) { return vcore::to_python(chain(a), "chain"); });
  def(m, "nested", {positional("awaitable")},
      [](py::object a) { return vcore::to_python(nested(a), "nested"); });
  def(m, "raise_after", {positional("awaitable"), positional("exc")},
      [](py::object a, py::object e) { return vcore::to_python(raise_after(a, e), "raise_after"); });
  def(m, "with_cleanup", {positional("awaitable"), positional("cleanup")},
      [](py::object a, py::object c) {
        return vcore::to_python(with_cleanup(a, c), "with_cleanup");
      });
  def(m, "holding", {positional("make_kept"), positional("awaitable")},
      [](py::object k, py::object a) { return vcore::to_python(holding(k, a), "holding"); });
  def(m, "catch_and", {positional("awaitable"), positional("after")},
      [](py::object a, py::object after) {
        return vcore::to_python(catch_and(a, after), "catch_and");
      });
  def(m, "returns", {positional("value")},
      [](py::object v) { return vcore::to_python(returns(v), "returns"); });
  // Every kind of named parameter; the values come back as bound.
  def(m, "bound",
      {vcore::positional_only("a"), vcore::positional_only("b"), positional("c"),
       vcore::keyword("d")},
      [](py::object a, py::object b, py::object c, py::object d) {
        return py::make_tuple(a, b, c, d);
      });
  def(m, "handler", {positional("seen")}, [](py::list seen) {
    return vcore::make_handler(record_response, seen, "on_response", {"response"});
  });
}
