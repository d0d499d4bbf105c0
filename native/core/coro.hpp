// The coroutine bridge: C++20 coroutines that Python sees as real coroutine
// objects.
//
//   vcore::Coro fetch(py::object client) {
//     vcore::Local<> call = client.attr("category_nodes")();
//     vcore::Local<> nodes = co_await vcore::await_py(call);
//     co_return nodes;
//   }
//   ... return vcore::to_python(fetch(client), "CategoryClient.fetch");
//
// `co_await vcore::await_py(x)` drives `x.__await__()` exactly like
// `yield from`: what it yields goes out to the event loop, send/throw/close
// come back in, and its return value resumes the C++ code (an exception is
// raised at the co_await as a py::error_already_set holding the same object).
// A C++ coroutine can `co_await` another Coro directly.
//
// The garbage collector sees what a suspended coroutine holds, so a dropped
// task that waits forever is collected like a Python coroutine (closed first:
// GeneratorExit reaches the awaited object and the body's clean-up runs).
// It sees the parameters, the object being awaited and every vcore::Local;
// it cannot see other C++ locals or temporaries. Hence, in a body:
//   - take parameters by value (py::object and friends);
//   - hold every Python value that lives across a co_await in a
//     vcore::Local<T> (T = py::object, py::dict, py::list, ...), never in a
//     plain py::object or a C++ container;
//   - build what is awaited in a statement of its own and await a name:
//     `co_await await_py(call)` or a Coro called with names; an expression
//     such as `co_await await_py(page.attr("goto")(url))` keeps the accessor
//     temporary (and the page) alive out of the collector's sight until the
//     statement ends, after the suspension.
//
// Two further rules, from the compilers: a co_await may not stand inside a
// catch block (keep the error object, leave the handler, await the clean-up
// inside a vcore::Handling scope, then let it go on with reraise()); and keep
// each co_await a statement of its own with its result stored in a local —
// `list.append(co_await ...)` or a `?:` inside the awaited expression makes
// GCC 12 destroy temporaries of the full expression twice across the
// suspension.
#pragma once

#include "core/py.hpp"

#include <coroutine>
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcore {

// The Python references of one coroutine frame that the collector may see:
// its parameters and its vcore::Local variables (addresses inside the frame).
class FrameRefs {
 public:
  void add(const py::handle* ref) { refs_.push_back(ref); }
  void remove(const py::handle* ref);
  const std::vector<const py::handle*>& refs() const { return refs_; }

  // The exception the body handles now (see Handling), kept across its
  // suspensions as a Python coroutine keeps its own.
  py::object handled;
  // The thread's handled-exception entry of this frame while it runs.
  _PyErr_StackItem* exc_item = nullptr;

 private:
  std::vector<const py::handle*> refs_;
};

namespace detail {
// The frame whose body runs on this thread now (set while it is resumed).
FrameRefs*& running_frame();
}  // namespace detail

// A Python value held by a coroutine body across suspensions, visible to the
// garbage collector. Use only as a named local variable of a Coro body.
template <typename T = py::object>
class Local : public T {
  static_assert(std::is_base_of_v<py::object, T>, "Local holds an owning Python type");

 public:
  Local() : T() { attach(); }
  template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Local>>>
  Local(U&& value) : T(std::forward<U>(value)) {  // NOLINT: converting, like T itself
    attach();
  }
  Local(const Local& other) : T(static_cast<const T&>(other)) { attach(); }
  Local& operator=(const Local& other) {
    T::operator=(static_cast<const T&>(other));
    return *this;
  }
  template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Local>>>
  Local& operator=(U&& value) {
    T::operator=(T(std::forward<U>(value)));
    return *this;
  }
  ~Local() {
    if (owner_) owner_->remove(this);
    // A thread ended at interpreter exit is unwound without the GIL: what
    // the body holds is left as it is, as the interpreter leaves such a
    // thread's frames (releasing it there could free objects unguarded).
    if (this->ptr() && !PyGILState_Check()) this->release();
  }

 private:
  void attach() {
    owner_ = detail::running_frame();
    if (owner_) owner_->add(this);
  }
  FrameRefs* owner_ = nullptr;
};

class Coro {
 public:
  struct promise_type {
    FrameRefs frame;
    py::object result;        // the co_return value
    std::exception_ptr error; // an exception that left the body
    py::object awaiting;      // iterator of the awaitable being driven
    py::object resume_value;  // what the pending co_await returns ...
    py::object resume_error;  // ... or raises

    promise_type() = default;
    // Called with the frame's own copies of the parameters: the Python ones
    // become visible to the collector.
    template <typename... A>
    explicit promise_type(A&... params) {
      (keep(params), ...);
    }

    Coro get_return_object() {
      return Coro(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    // The forced unwind that ends a thread goes on through resume().
    void unhandled_exception() {
      pass_thread_exit();
      error = std::current_exception();
    }

   private:
    template <typename T>
    void keep(T& param) {
      static_assert(!(std::is_const_v<T> && std::is_base_of_v<py::handle, T>),
                    "coroutine bodies take Python parameters by value");
      if constexpr (std::is_base_of_v<py::object, T>) frame.add(&param);
    }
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

// Awaiter for a Python awaitable. At the suspension it hands the iterator to
// the promise (where the collector sees it) and keeps no reference itself.
struct Coro::Awaiter {
  py::object awaitable;
  Coro::promise_type* promise = nullptr;

  bool await_ready();
  void await_suspend(Coro::Handle h) noexcept {
    promise = &h.promise();
    promise->awaiting = std::move(iterator);
    awaitable = py::object();
  }
  py::object await_resume();

  py::object iterator;
  // "__aenter__" / "__aexit__" when an `async with` awaits what it returned.
  const char* async_with_method = nullptr;
};

inline Coro::Awaiter await_py(py::object awaitable) {
  Coro::Awaiter a;
  a.awaitable = std::move(awaitable);
  return a;
}

// await_py for what `method` ("__aenter__" or "__aexit__") returned in an
// `async with`: an object that cannot be awaited is refused in the words
// the interpreter uses there.
inline Coro::Awaiter await_async_with(py::object awaitable, const char* method) {
  Coro::Awaiter a = await_py(std::move(awaitable));
  a.async_with_method = method;
  return a;
}

// While it lives, `error` is the exception being handled, as inside an
// `except` block: what is raised meanwhile, by the code itself or by anything
// it calls or awaits, gets it as its __context__, and sys.exception() gives
// it. A C++ catch block is invisible to the interpreter, so code that awaits
// or calls clean-up after a failure (an `async with` exit, a release) holds
// one from the capture of the error to its re-raise. In a coroutine body it
// may span co_awaits: the bridge sets it again whenever the body resumes.
class Handling {
 public:
  explicit Handling(py::handle error);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  FrameRefs* frame_ = nullptr;          // the coroutine frame it belongs to
  _PyErr_StackItem* item_ = nullptr;    // or the entry it set in plain code
  py::object saved_;
};

// Lets a captured error go on as it is, as a bare `raise` does: the same
// object with its own traceback and context (raise_object would chain it to
// the exception being handled, as `raise error` does).
[[noreturn]] void reraise(py::handle error);

// The Python coroutine object that owns and drives `coro`. `qualname` is the
// qualified name of the method or function returning it, as a Python
// `async def` has it ("SellerSpriteCategoryResolver.resolve"): it becomes the
// coroutine's __qualname__, its last part the __name__, and it names the
// coroutine in "coroutine '...' was never awaited".
py::object to_python(Coro&& coro, const char* qualname);

// A callable for event emitters (Playwright's page.on): it accepts attributes,
// carries an inspect.Signature with the given positional-only parameters
// (calls are bound by them, with Python's messages), and each call returns a
// bridge coroutine running `body(state, args)`.
//
// `body` is a plain function, not a capturing lambda: a coroutine lambda's
// frame refers to the closure, which may be gone while the coroutine runs;
// parameters taken by value live in the frame itself.
using HandlerBody = Coro (*)(py::object state, py::args args);
py::object make_handler(HandlerBody body, py::object state, const char* name,
                        std::initializer_list<const char*> parameters);

// Registers the bridge's Python types in `m`; call once from every module
// that returns coroutines or handlers.
void init_coro(py::module_& m);

}  // namespace vcore
