// The coroutine bridge: C++20 coroutines that Python sees as real coroutine
// objects.
//
//   vcore::Coro fetch(py::object client) {
//     py::object nodes = co_await vcore::await_py(client.attr("category_nodes")());
//     co_return nodes;
//   }
//   ... return vcore::to_python(fetch(client), "fetch");
//
// `co_await vcore::await_py(x)` drives `x.__await__()` exactly like
// `yield from`: what it yields goes out to the event loop, send/throw/close
// come back in, and its return value resumes the C++ code (an exception is
// raised at the co_await as a py::error_already_set holding the same object).
// A C++ coroutine can `co_await` another Coro directly.
//
// A co_await may not stand inside a catch block: keep the error object,
// leave the handler, await the clean-up, then re-raise with raise_object().
//
// Keep each co_await a statement of its own, its result stored in a local:
// `list.append(co_await ...)` or a `?:` inside the awaited expression makes
// GCC 12 destroy temporaries of the full expression twice across the
// suspension (heap corruption). Build the awaitable in a local first.
#pragma once

#include "core/py.hpp"

#include <coroutine>
#include <exception>

namespace vcore {

class Coro {
 public:
  struct promise_type {
    py::object result;        // the co_return value
    std::exception_ptr error; // an exception that left the body
    py::object awaiting;      // iterator of the awaitable being driven
    py::object resume_value;  // what the pending co_await returns ...
    py::object resume_error;  // ... or raises

    Coro get_return_object() {
      return Coro(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  explicit Coro(Handle h) : handle_(h) {}
  Coro(Coro&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Coro& operator=(Coro&&) = delete;
  Coro(const Coro&) = delete;
  ~Coro() {
    if (handle_) handle_.destroy();
  }

  // Hands the frame over (the Python coroutine object owns it afterwards).
  Handle release() {
    Handle h = handle_;
    handle_ = nullptr;
    return h;
  }

  struct Awaiter;
  Awaiter operator co_await() &&;

 private:
  Handle handle_;
};

// Awaiter for a Python awaitable.
struct Coro::Awaiter {
  py::object awaitable;
  Coro::promise_type* promise = nullptr;

  bool await_ready();
  void await_suspend(Coro::Handle h) noexcept { h.promise().awaiting = std::move(iterator); promise = &h.promise(); }
  py::object await_resume();

  py::object iterator;
};

inline Coro::Awaiter await_py(py::object awaitable) {
  Coro::Awaiter a;
  a.awaitable = std::move(awaitable);
  return a;
}

// The Python coroutine object that owns and drives `coro`. `name` becomes its
// __name__ and __qualname__.
py::object to_python(Coro&& coro, const char* name);

// A callable for event emitters (Playwright's page.on): it accepts attributes,
// carries an inspect.Signature with the given (positional-only) parameter
// names, and each call
// returns a bridge coroutine running `body(state, args)`.
//
// `body` is a plain function, not a capturing lambda: a coroutine lambda's
// frame refers to the closure, which may be gone while the coroutine runs;
// parameters taken by value live in the frame itself.
using HandlerBody = Coro (*)(py::object state, py::args args);
py::object make_handler(HandlerBody body, py::object state, const char* name,
                        std::initializer_list<const char*> parameters);

// Registers the bridge's Python types in `m` (module-local); call once from
// every module that returns coroutines or handlers.
void init_coro(py::module_& m);

}  // namespace vcore
