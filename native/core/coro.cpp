#include "core/coro.hpp"

#include "core/args.hpp"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vcore {

void FrameRefs::remove(const py::handle* ref) {
  for (size_t i = refs_.size(); i-- > 0;) {
    if (refs_[i] == ref) {
      refs_.erase(refs_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

namespace detail {
FrameRefs*& running_frame() {
  thread_local FrameRefs* frame = nullptr;
  return frame;
}
}  // namespace detail

namespace {

// A generator made by types.coroutine: awaited as a coroutine is.
bool is_generator_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  py::object code = py::reinterpret_steal<py::object>(PyObject_GetAttrString(o, "gi_code"));
  if (!code) throw py::error_already_set();
  return (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// A refused await's TypeError, worded as the interpreter built against
// words it: 3.14 rewords the one for an object that cannot be awaited, 3.15
// the two for an __await__ that returns something other than an iterator
// (naming the awaited object's type and the result's, fully qualified).
[[noreturn]] void cannot_await(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030E0000
  PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", type->tp_name);
#else
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
               type->tp_name);
#endif
  throw py::error_already_set();
}

[[noreturn]] void await_gave_coroutine([[maybe_unused]] py::handle awaited) {
#if PY_VERSION_HEX >= 0x030F0000
  PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not coroutine",
               awaited.ptr());
#else
  PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
#endif
  throw py::error_already_set();
}

[[noreturn]] void await_gave_non_iterator([[maybe_unused]] py::handle awaited, py::handle result) {
#if PY_VERSION_HEX >= 0x030F0000
  PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not %T", awaited.ptr(),
               result.ptr());
#else
  PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
               Py_TYPE(result.ptr())->tp_name);
#endif
  throw py::error_already_set();
}

// The iterator `await o` drives, by the interpreter's own rules
// (GET_AWAITABLE): a coroutine itself, else what the am_await slot of its
// type gives; an __await__ found on the instance alone does not count.
py::object awaited_iterator(py::handle o, const char* async_with_method) {
  PyObject* p = o.ptr();
  if (PyCoro_CheckExact(p)) {
    // cr_await is set while it is suspended in an await of its own, that
    // is while another awaiter drives it. (The name is made once and kept:
    // this runs at every await of an async def.)
    static PyObject* cr_await = nullptr;
    if (!cr_await && !(cr_await = PyUnicode_InternFromString("cr_await"))) {
      throw py::error_already_set();
    }
    py::object inner = py::reinterpret_steal<py::object>(PyObject_GetAttr(p, cr_await));
    if (!inner) throw py::error_already_set();
    if (!inner.is_none()) raise(PyExc_RuntimeError, "coroutine is being awaited already");
    return py::reinterpret_borrow<py::object>(o);
  }
  if (is_generator_coroutine(p)) return py::reinterpret_borrow<py::object>(o);
  PyTypeObject* type = Py_TYPE(p);
  unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
  if (!getter && async_with_method) {
    PyErr_Format(PyExc_TypeError,
                 "'async with' received an object from %s that does not implement __await__: "
                 "%.100s",
                 async_with_method, type->tp_name);
    throw py::error_already_set();
  }
  if (!getter) cannot_await(type);
  py::object iterator = py::reinterpret_steal<py::object>(getter(p));
  if (!iterator) throw py::error_already_set();
  if (PyCoro_CheckExact(iterator.ptr()) || is_generator_coroutine(iterator.ptr())) {
    await_gave_coroutine(o);
  }
  if (!PyIter_Check(iterator.ptr())) await_gave_non_iterator(o, iterator);
  return iterator;
}

}  // namespace

bool Coro::Awaiter::await_ready() {
  iterator = awaited_iterator(awaitable, async_with_method);
  return false;
}

py::object Coro::Awaiter::await_resume() {
  py::object error = std::move(promise->resume_error);
  py::object value = std::move(promise->resume_value);
  promise->resume_error = py::object();
  promise->resume_value = py::object();
  // The error comes out of the awaited call as it left it, as it propagates
  // into an async def's frame: no new context.
  if (error) reraise(error);
  return value ? value : py::none();
}

Coro::Awaiter Coro::operator co_await() && {
  return await_py(to_python(std::move(*this), "coroutine"));
}

void reraise(py::handle error) {
  PyObject* e = error.ptr();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(e))), Py_NewRef(e),
                PyException_GetTraceback(e));
  throw py::error_already_set();
}

Handling::Handling(py::handle error) {
  PyThreadState* thread = PyThreadState_Get();
  FrameRefs* frame = detail::running_frame();
  if (frame && frame->exc_item == thread->exc_info) {
    // Code of the running bridge body: the frame remembers it.
    frame_ = frame;
    saved_ = std::move(frame->handled);
    frame->handled = py::reinterpret_borrow<py::object>(error);
  } else {
    // Plain code: the entry in use now holds it until this scope ends, as
    // an `except` block of a Python function holds its exception.
    item_ = thread->exc_info;
    saved_ = py::reinterpret_steal<py::object>(item_->exc_value);
    item_->exc_value = nullptr;
  }
  Py_XSETREF(thread->exc_info->exc_value, Py_NewRef(error.ptr()));
}

Handling::~Handling() {
  if (!PyGILState_Check()) {
    // A thread ended at interpreter exit: its entries are left as they are.
    saved_.release();
    return;
  }
  if (frame_) {
    frame_->handled = saved_;
    // Ended while the body runs (in a step, not when a dropped frame is
    // destroyed): the thread's entry follows.
    if (frame_->exc_item) Py_XSETREF(frame_->exc_item->exc_value, Py_XNewRef(saved_.ptr()));
  } else {
    Py_XSETREF(item_->exc_value, saved_.release().ptr());
  }
}

namespace {

// ---------------------------------------------------------------- the coroutine

// The exception `type(value)` (or `type(*value)` for a tuple) makes, as the
// interpreter normalizes a (type, value) pair: an exception of the class, or
// of a subclass, is taken as it is. When that fails, the failure's own error
// is what goes in (`failed` tells).
py::object normalized(py::handle type, py::handle value, bool& failed) {
  int is_subclass = 0;
  if (PyExceptionInstance_Check(value.ptr())) {
    is_subclass =
        PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), type.ptr());
    if (is_subclass > 0) return py::reinterpret_borrow<py::object>(value);
  }
  PyObject* made = nullptr;
  if (is_subclass == 0) {
    if (value.is_none()) {
      made = PyObject_CallNoArgs(type.ptr());
    } else if (PyTuple_Check(value.ptr())) {
      // The tuple's items are the arguments, read as the interpreter reads
      // them (not through a subclass's own __iter__).
      made = PyObject_Call(type.ptr(), value.ptr(), nullptr);
    } else {
      made = PyObject_CallOneArg(type.ptr(), value.ptr());
    }
    if (made && !PyExceptionInstance_Check(made)) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %s",
                   type.ptr(), Py_TYPE(made)->tp_name);
      Py_CLEAR(made);
    }
  }
  if (made) return py::reinterpret_steal<py::object>(made);
  failed = true;
  return fetch_error();
}

// throw(value) / throw(type[, value[, traceback]]) as a generator reads them:
// the arguments are checked first (a wrong one fails the call and leaves the
// coroutine as it was), then the exception is made.
py::object exception_of(PyObject* const* args, Py_ssize_t nargs) {
  py::handle type = args[0];
  py::handle value = nargs > 1 ? args[1] : Py_None;
  py::handle tb = nargs > 2 ? args[2] : Py_None;
  if (!tb.is_none() && !PyTraceBack_Check(tb.ptr())) {
    raise(PyExc_TypeError, "throw() third argument must be a traceback object");
  }
  py::object exc;
  bool failed = false;
  if (PyExceptionClass_Check(type.ptr())) {
    exc = normalized(type, value, failed);
  } else if (PyExceptionInstance_Check(type.ptr())) {
    if (!value.is_none()) {
      raise(PyExc_TypeError, "instance exception may not have a separate value");
    }
    exc = py::reinterpret_borrow<py::object>(type);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (!tb.is_none()) {
    // A failed normalization's error keeps the traceback it brought.
    py::object own = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    if (!(failed && own)) PyException_SetTraceback(exc.ptr(), tb.ptr());
  }
  return exc;
}

// The arguments of one throw() call as the caller gave them (one, two or
// three): an awaited object's throw() gets them unchanged, and they are made
// into one exception only where the frame itself raises it.
struct Thrown {
  PyObject* const* args;
  Py_ssize_t nargs;
  // From 3.12 throw() warns, once per call, that more than one argument is
  // deprecated. When the chain of bridge coroutines awaiting each other ends
  // in a generator or coroutine of the interpreter's own, that one's throw()
  // gives the warning (the interpreter throws into an awaited generator
  // without a warning of its own, and warns only in the outermost throw()).
  bool warned_at_the_end = false;
  // args[0] is the exception, made already: it is raised in the frame where
  // the frame stands, not handed to what it awaits.
  bool made = false;

  PyObject* type() const { return args[0]; }
};

// The awaited generator's throw() raised its deprecation warning as an error
// (a warnings filter "error"), before anything else: throw() fails with it
// and no frame of the chain is resumed, as when the outermost throw() raises
// the warning itself.
struct WarningRaised {
  py::object error;
};

#if PY_VERSION_HEX >= 0x030C0000
constexpr const char* throw_deprecation =
    "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature "
    "instead.";

// The error that warning becomes: a DeprecationWarning of exactly that text,
// with no traceback (nothing else raised in a generator's throw() leaves
// without passing through its frame, which adds one).
bool is_throw_deprecation(py::handle error) {
  PyObject* e = error.ptr();
  if (!e || Py_TYPE(e) != reinterpret_cast<PyTypeObject*>(PyExc_DeprecationWarning)) return false;
  py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(e));
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(e)->args;
  if (tb || !args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) return false;
  PyObject* text = PyTuple_GET_ITEM(args, 0);
  return PyUnicode_CheckExact(text) &&
         PyUnicode_CompareWithASCIIString(text, throw_deprecation) == 0;
}
#endif

// StopIteration(result) set as an instance, so a tuple result stays a tuple;
// a None result is a bare StopIteration(), as a Python coroutine returns it.
void set_stop_iteration(py::handle result) {
  if (result.is_none()) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result.ptr());
  if (!stop) return;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
}

class Bridge;

struct CoroObject {
  PyObject_HEAD
  Bridge* bridge;
  PyObject* weakrefs;
};

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* handler_type = nullptr;

Bridge& bridge_of(PyObject* self) { return *reinterpret_cast<CoroObject*>(self)->bridge; }

// The C++ side of one bridge coroutine: its frame and progress.
class Bridge {
 public:
  Bridge(Coro::Handle h, std::string qualname) : handle_(h), qualname_(std::move(qualname)) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() { destroy(); }

  // What one step gave: a value yielded to the event loop, or the body's
  // result (an error leaves as a C++ exception).
  struct Step {
    bool returned;
    py::object value;
    // A throw() that the frame raises itself (the awaited object has no
    // throw(), or GeneratorExit closed it): nothing was yielded or resumed,
    // and the exception is made next (see throw_).
    bool raised_here = false;
  };

  const std::string& qualname() const { return qualname_; }
  bool running() const { return running_; }
  bool unstarted() const { return handle_ && !started_; }
  bool suspended() const { return handle_ && started_ && !handle_.done(); }
  // Suspended in an await, and not running: what is thrown in goes on to
  // the awaited object.
  bool in_await() const {
    return suspended() && !running_ && handle_.promise().awaiting;
  }

  Step send(py::object value) {
    check_running();
    if (!handle_) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    if (!started_ && !value.is_none()) {
      raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    }
    return step(std::move(value), nullptr);
  }

  // throw() as a coroutine takes it: handed on to the awaited object while
  // the frame waits in an await; else, or when the awaited object does not
  // take it, the exception is made and raised in the frame.
  Step throw_(const Thrown& thrown) {
    if (in_await()) {
      Step passed = step(py::none(), &thrown);
      if (!passed.raised_here) return passed;
    }
    py::object exc = made_here(thrown);
    PyObject* made = exc.ptr();
    Thrown raised{&made, 1};
    raised.made = true;
    return step(py::none(), &raised);
  }

#if PY_VERSION_HEX >= 0x030C0000
  // Whether throw(type, ...) goes on, through bridge coroutines awaiting
  // each other, to a generator or coroutine of the interpreter's own, whose
  // throw() then gives the deprecation warning (see Thrown). GeneratorExit
  // closes what is awaited instead.
  bool ends_in_generator(PyObject* type) const {
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) return false;
    const Bridge* bridge = this;
    // A chain longer than the recursion limit is not gone down in full.
    for (int links = 0; bridge && bridge->in_await() && links <= Py_GetRecursionLimit(); ++links) {
      PyObject* awaited = bridge->handle_.promise().awaiting.ptr();
      if (Py_TYPE(awaited) != coroutine_type) {
        return PyGen_CheckExact(awaited) || PyCoro_CheckExact(awaited);
      }
      bridge = reinterpret_cast<CoroObject*>(awaited)->bridge;
    }
    return false;
  }
#endif

  // GeneratorExit goes in; the body may let it out or return (a clean
  // close either way), but not await again.
  py::object close() {
    check_running();
    if (!handle_) return py::none();
    if (!started_) {
      destroy();
      return py::none();
    }
    py::object exit = py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)();
    PyObject* exit_ptr = exit.ptr();
    Thrown thrown{&exit_ptr, 1};
    Step last{false, py::object()};
    try {
      last = step(py::none(), &thrown);
      if (last.raised_here) {
        thrown.made = true;
        last = step(py::none(), &thrown);
      }
    } catch (py::error_already_set& e) {
      if (error_matches(e, PyExc_GeneratorExit)) return py::none();
      throw;
    }
    if (!last.returned) raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
#if PY_VERSION_HEX >= 0x030D0000
    return last.value;  // 3.13's close() hands back what the body returned
#else
    return py::none();
#endif
  }

  // Every Python reference the suspended frame holds that the collector may
  // see: the promise's and the frame's registered ones.
  int traverse(visitproc visit, void* arg) const {
    if (!handle_) return 0;
    const Coro::promise_type& p = handle_.promise();
    Py_VISIT(p.awaiting.ptr());
    Py_VISIT(p.resume_value.ptr());
    Py_VISIT(p.resume_error.ptr());
    Py_VISIT(p.result.ptr());
    Py_VISIT(p.frame.handled.ptr());
    for (const py::handle* ref : p.frame.refs()) Py_VISIT(ref->ptr());
    return 0;
  }

  // Drops the frame and so every reference it holds, unless it is running.
  void clear() {
    if (!running_) destroy();
  }

 private:
  // The exception throw() raises in the frame itself, made from its
  // arguments. Up to 3.14 it is made first, with the coroutine left as it is
  // (its making may even step it), then the frame's state decides; 3.15
  // refuses a running or finished coroutine first, and makes the exception
  // while the coroutine counts as running.
  py::object made_here(const Thrown& thrown) {
#if PY_VERSION_HEX >= 0x030F0000
    check_running();
    if (!handle_) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    Running making(running_, detail::running_frame());
    return exception_of(thrown.args, thrown.nargs);
#else
    py::object exc = exception_of(thrown.args, thrown.nargs);
    check_running();
    if (!handle_) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return exc;
#endif
  }

  void destroy() {
    if (handle_) {
      Coro::Handle h = handle_;
      handle_ = nullptr;
      h.destroy();
    }
  }

  void check_running() const {
    if (running_) raise(PyExc_ValueError, "coroutine already executing");
  }

  // The frame's own entry in the thread's stack of handled exceptions while
  // a step runs, as the interpreter pushes a coroutine's when it resumes it:
  // what the body handles (see Handling) is seen by all it calls and
  // awaits, and when it handles nothing the caller's exception shows through.
  class HandledEntry {
   public:
    explicit HandledEntry(Coro::Handle h) : handle_(h), thread_(PyThreadState_Get()) {
      FrameRefs& frame = h.promise().frame;
      item_.exc_value = Py_XNewRef(frame.handled.ptr());
      item_.previous_item = thread_->exc_info;
      thread_->exc_info = &item_;
      frame.exc_item = &item_;
    }
    ~HandledEntry() { leave(); }
    HandledEntry(const HandledEntry&) = delete;
    HandledEntry& operator=(const HandledEntry&) = delete;

    // Taken off before the frame is destroyed.
    void leave() {
      if (!handle_) return;
      handle_.promise().frame.exc_item = nullptr;
      handle_ = nullptr;
      thread_->exc_info = item_.previous_item;
      // Left as it is when a thread ended at interpreter exit unwinds
      // without the GIL.
      if (PyGILState_Check()) Py_CLEAR(item_.exc_value);
    }

   private:
    Coro::Handle handle_;
    PyThreadState* thread_;
    _PyErr_StackItem item_{};
  };

  class Running {
   public:
    Running(bool& flag, FrameRefs* frame)
        : flag_(flag), saved_(detail::running_frame()) {
      flag_ = true;
      detail::running_frame() = frame;
    }
    ~Running() {
      flag_ = false;
      detail::running_frame() = saved_;
    }

   private:
    bool& flag_;
    FrameRefs* saved_;
  };

  // The value a StopIteration carries, read from the exception itself as
  // the interpreter reads it (a subclass's `value` property is not asked).
  static py::object stop_value(py::handle stop) {
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(stop.ptr())->value;
    return py::reinterpret_borrow<py::object>(value ? value : Py_None);
  }

  // The awaited iterator is done with: the pending co_await returns `value`
  // or raises `error`.
  static void finish_await(Coro::promise_type& p, py::object value, py::object error) {
    p.awaiting = py::object();
    if (error) {
      p.resume_error = std::move(error);
    } else {
      p.resume_value = std::move(value);
    }
  }

  // An exception raised at the pending co_await itself: one thrown in past an
  // iterator without throw(), or what its close() raised. From 3.12 the
  // interpreter reads a StopIteration there as the awaited call's return.
  static void raise_at_await(Coro::promise_type& p, py::object error) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
      finish_await(p, stop_value(error), py::object());
      return;
    }
#endif
    finish_await(p, py::object(), std::move(error));
  }

  // An exception thrown in that reaches the body (the awaited object has no
  // throw(), its throw() or close() raised, or GeneratorExit after the close)
  // is chained, as the interpreter chains it when it resumes the frame with
  // it, to the exception the frame handles, if any: as a raise in that
  // `except` block would chain it. The frame's entry is on top now.
  static void chain_to_handled(Coro::promise_type& p) {
    PyObject* handled = p.frame.handled.ptr();
    PyObject* error = p.resume_error.ptr();
    if (!error || !handled || handled == Py_None) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    p.resume_error = fetch_error();
  }

  // A method of the awaited iterator looked up as `yield from` looks it up:
  // null when it has none.
  static py::object iterator_method(py::handle iter, const char* name) {
    PyObject* method = PyObject_GetAttrString(iter.ptr(), name);
    if (!method && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    if (!method && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
  }

  // Sends a value into the awaited iterator. Returns what it yielded, or
  // nothing when the iterator finished and the C++ body must go on (its
  // result or error is then stored for the co_await).
  std::optional<py::object> feed(py::handle value) {
    Coro::promise_type& p = handle_.promise();
    if (!p.awaiting) raise(PyExc_SystemError, "bridge coroutine suspended outside an await");
    py::object iter = p.awaiting;
    PyObject* result = nullptr;
    const PySendResult status = PyIter_Send(iter.ptr(), value.ptr(), &result);
    if (status == PYGEN_NEXT) return py::reinterpret_steal<py::object>(result);
    if (status == PYGEN_RETURN) {
      finish_await(p, py::reinterpret_steal<py::object>(result), py::object());
    } else {
      finish_await(p, py::object(), awaited_error(fetch_error()));
    }
    return std::nullopt;
  }

  static py::object awaited_error(py::object error) {
    if (error) return error;
    return py::reinterpret_borrow<py::object>(PyExc_SystemError)(
        "awaited iterator failed without an exception");
  }

  // What a throw() handed on to the awaited iterator came to: a value it
  // yielded; or the await's result or error stored, for the C++ body to go
  // on with; or nothing handed on, the frame raising the exception itself.
  struct Passed {
    std::optional<py::object> yielded;
    bool raised_here = false;
  };

  // Throws into the awaited iterator as `yield from` does (close() comes
  // this way too, with GeneratorExit): GeneratorExit closes it and is then
  // raised in the frame; else the iterator's throw() gets the arguments as
  // they are, and without one the frame raises them.
  //
  // The awaited iterator stays in place until its result or error is stored,
  // so a failure of a look-up leaves the coroutine suspended in the same
  // await, as the interpreter leaves it.
  Passed feed_thrown(const Thrown& thrown) {
    Coro::promise_type& p = handle_.promise();
    py::object iter = p.awaiting;
    if (PyErr_GivenExceptionMatches(thrown.type(), PyExc_GeneratorExit)) {
      // A close() that cannot be looked up is reported and taken as none.
      PyObject* close = PyObject_GetAttrString(iter.ptr(), "close");
      if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
          PyErr_Clear();
        } else {
#if PY_VERSION_HEX >= 0x030E0000
          PyErr_FormatUnraisable("Exception ignored while closing generator %R", iter.ptr());
#else
          PyErr_WriteUnraisable(iter.ptr());
#endif
        }
      } else {
        PyObject* closed = PyObject_CallNoArgs(close);
        Py_DECREF(close);
        if (!closed) {
          raise_at_await(p, fetch_error());
          return {};
        }
        Py_DECREF(closed);
      }
      return {std::nullopt, true};
    }
    PyObject* result = nullptr;
    if (Py_TYPE(iter.ptr()) == coroutine_type) {
      // Another bridge coroutine: thrown into directly, as the interpreter
      // throws into a coroutine it awaits (no second warning).
      result = throw_into(iter, thrown);
    } else {
      // A throw() whose look-up fails fails the call and leaves the await
      // as it was.
      py::object thrower = iterator_method(iter, "throw");
      if (!thrower) return {std::nullopt, true};
      result = PyObject_Vectorcall(thrower.ptr(), thrown.args,
                                   static_cast<size_t>(thrown.nargs), nullptr);
    }
    if (result) return {py::reinterpret_steal<py::object>(result)};
    py::object error = awaited_error(fetch_error());
#if PY_VERSION_HEX >= 0x030C0000
    if (thrown.warned_at_the_end && is_throw_deprecation(error)) throw WarningRaised{error};
#endif
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
      finish_await(p, stop_value(error), py::object());
    } else {
      finish_await(p, py::object(), std::move(error));
    }
    return {};
  }

  // throw() of another bridge coroutine, called from this one: its result,
  // or null with its error set. The warning raised as an error goes on.
  static PyObject* throw_into(py::handle coroutine, const Thrown& thrown) {
    try {
      Step step = bridge_of(coroutine.ptr()).throw_(thrown);
      if (!step.returned) return step.value.release().ptr();
      set_stop_iteration(step.value);
    } catch (WarningRaised&) {
      throw;
    } catch (...) {
      restore_error_from_current();
    }
    return nullptr;
  }

  // One step of the body: `value` sent, or `thrown` thrown in (handed on to
  // the awaited object, or raised in the frame once it is made; before the
  // start it is always made).
  Step step(py::object value, const Thrown* thrown) {
    // Each step is a call, counted as the interpreter counts entering a
    // coroutine's frame: a bridge coroutine awaiting another directly has no
    // Python frame between them. A step refused for depth ends the body
    // with the RecursionError, as a frame that cannot be entered ends.
    std::optional<CallDepth> depth;
    try {
      depth.emplace();
    } catch (py::error_already_set&) {
      started_ = true;
      destroy();
      throw;
    }
    Running running(running_, &handle_.promise().frame);
    Coro::promise_type& p = handle_.promise();
    // What is thrown in goes to the awaited object's throw() or close() as
    // the interpreter hands it on: from outside the frame, whose own entry
    // for its handled exception is pushed only when the frame runs again.
    const bool thrown_past = started_ && p.awaiting && thrown;
    if (thrown_past && thrown->made) {
      raise_at_await(p, py::reinterpret_borrow<py::object>(thrown->type()));
    } else if (thrown_past) {
      Passed passed = feed_thrown(*thrown);
      if (passed.yielded) return {false, std::move(*passed.yielded)};
      if (passed.raised_here) return {false, py::object(), true};
    }
    HandledEntry entry(handle_);
    if (!started_) {
      started_ = true;
      if (thrown) {
        py::object exc = py::reinterpret_borrow<py::object>(thrown->type());
        entry.leave();
        destroy();
#if PY_VERSION_HEX < 0x030C0000
        // 3.11 applies PEP 479 to an exception thrown in before the start too.
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopIteration)) {
          raise_stop_iteration_error(exc);
        }
#endif
        reraise(exc);
      }
      handle_.resume();
    } else if (thrown_past) {
      chain_to_handled(p);
      handle_.resume();
    } else if (p.awaiting) {
      if (auto yielded = feed(value)) return {false, std::move(*yielded)};
      handle_.resume();
    }
    while (!handle_.done()) {
      if (auto yielded = feed(py::none())) return {false, std::move(*yielded)};
      handle_.resume();
    }
    std::exception_ptr error = p.error;
    py::object result = p.result ? p.result : py::none();
    entry.leave();
    destroy();
    if (error) rethrow_body_error(error);
    return {true, std::move(result)};
  }

  // PEP 479: a StopIteration leaving the body would read as its return (and
  // asyncio would leave the task pending), so it leaves as RuntimeError.
  [[noreturn]] static void raise_stop_iteration_error(py::handle stop) {
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("coroutine raised StopIteration");
    set_cause(error, stop);
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(stop).release().ptr());
    // Restored as it is: raising it anew would chain it to the caller's
    // handled exception instead.
    PyErr_Restore(Py_NewRef(PyExc_RuntimeError), error.release().ptr(), nullptr);
    throw py::error_already_set();
  }

  [[noreturn]] static void rethrow_body_error(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_StopIteration)) raise_stop_iteration_error(e.value());
      throw;
    }
  }

  Coro::Handle handle_;
  std::string qualname_;
  bool started_ = false;
  bool running_ = false;
};

PyObject* finish_step(Bridge::Step step) {
  if (!step.returned) return step.value.release().ptr();
  set_stop_iteration(step.value);
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
  try {
    return finish_step(bridge_of(self).send(py::reinterpret_borrow<py::object>(value)));
  } catch (...) {
    restore_error_from_current();
    return nullptr;
  }
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
  try {
    Bridge::Step step = bridge_of(self).send(py::reinterpret_borrow<py::object>(value));
    *result = step.value.release().ptr();
    return step.returned ? PYGEN_RETURN : PYGEN_NEXT;
  } catch (...) {
    restore_error_from_current();
    *result = nullptr;
    return PYGEN_ERROR;
  }
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError,
                 nargs < 1 ? "throw expected at least 1 argument, got %zd"
                           : "throw expected at most 3 arguments, got %zd",
                 nargs);
    return nullptr;
  }
  try {
    Bridge& bridge = bridge_of(self);
    Thrown thrown{args, nargs};
#if PY_VERSION_HEX >= 0x030C0000
    // The warning comes first, as a coroutine's throw() gives it: an error
    // it raises fails the call before anything is thrown.
    if (nargs > 1) {
      thrown.warned_at_the_end = bridge.ends_in_generator(args[0]);
      if (!thrown.warned_at_the_end &&
          PyErr_WarnEx(PyExc_DeprecationWarning, throw_deprecation, 1) < 0) {
        return nullptr;
      }
    }
#endif
    return finish_step(bridge.throw_(thrown));
  } catch (WarningRaised& raised) {
    PyObject* error = raised.error.release().ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error,
                  PyException_GetTraceback(error));
    return nullptr;
  } catch (...) {
    restore_error_from_current();
    return nullptr;
  }
}

PyObject* coro_close(PyObject* self, PyObject*) {
  try {
    return bridge_of(self).close().release().ptr();
  } catch (...) {
    restore_error_from_current();
    return nullptr;
  }
}

PyObject* coro_self(PyObject* self) { return Py_NewRef(self); }

// One awaiter at a time: a coroutine suspended in an await is driven by
// someone already, and a second `await` would steal its result.
PyObject* coro_await(PyObject* self) {
  const Bridge& bridge = bridge_of(self);
  if (bridge.suspended() && !bridge.running()) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return Py_NewRef(self);
}

// A failure of the never-awaited warning, reported as the interpreter
// reports its own.
void report_unawaited_failure(PyObject* self) {
#if PY_VERSION_HEX >= 0x030E0000
  PyErr_FormatUnraisable("Exception ignored while finalizing coroutine %R", self);
#else
  PyErr_WriteUnraisable(self);
#endif
}

// "coroutine '...' was never awaited", warned as the interpreter does it:
// through warnings._warn_unawaited_coroutine when the warnings module has it
// (hosts and tests may replace it), directly otherwise. Called with no error
// set.
void warn_unawaited(PyObject* self) {
  bool warned = false;
  PyObject* warnings = nullptr;
  if (!interpreter_finalizing()) {
    warnings = PyImport_ImportModule("warnings");
  } else if (PyObject* name = PyUnicode_FromString("warnings")) {  // no import while finalizing
    warnings = PyImport_GetModule(name);
    Py_DECREF(name);
  }
  if (warnings) {
    PyObject* warn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
    Py_DECREF(warnings);
    if (warn) {
      PyObject* result = PyObject_CallOneArg(warn, self);
      Py_DECREF(warn);
      // An "error" filter turns the warning into this exception: it warned.
      warned = result || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
      Py_XDECREF(result);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    }
  } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
    PyErr_Clear();
  }
  if (PyErr_Occurred()) report_unawaited_failure(self);
  if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                                  bridge_of(self).qualname().c_str()) < 0) {
    report_unawaited_failure(self);
  }
}

// Python finalizes a suspended coroutine by closing it: GeneratorExit goes
// into the awaited object and the body's clean-up runs. One never started
// is reported as never awaited. What goes wrong is reported as unraisable.
void coro_finalize(PyObject* self) {
  Bridge* bridge = reinterpret_cast<CoroObject*>(self)->bridge;
  if (!bridge || bridge->running()) return;
  const bool unawaited = bridge->unstarted();
  if (!unawaited && !bridge->suspended()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (unawaited) {
    warn_unawaited(self);
  } else if (PyObject* result = coro_close(self, nullptr)) {
    Py_DECREF(result);
  } else {
#if PY_VERSION_HEX >= 0x030E0000
    PyErr_FormatUnraisable("Exception ignored while closing generator %R", self);
#else
    PyErr_WriteUnraisable(self);
#endif
  }
  PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Bridge* bridge = reinterpret_cast<CoroObject*>(self)->bridge;
  return bridge ? bridge->traverse(visit, arg) : 0;
}

int coro_clear(PyObject* self) {
  Bridge* bridge = reinterpret_cast<CoroObject*>(self)->bridge;
  if (bridge) bridge->clear();
  return 0;
}

void coro_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life
  PyObject_GC_UnTrack(self);
  Bridge* bridge = c->bridge;
  c->bridge = nullptr;
  delete bridge;  // a frame never started or left suspended is destroyed here
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine %s>", bridge_of(self).qualname().c_str());
}

PyObject* coro_name(PyObject* self, void*) {
  const std::string& qualname = bridge_of(self).qualname();
  const size_t dot = qualname.rfind('.');
  const size_t start = dot == std::string::npos ? 0 : dot + 1;
  return PyUnicode_FromStringAndSize(qualname.data() + start,
                                     static_cast<Py_ssize_t>(qualname.size() - start));
}

PyObject* coro_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(bridge_of(self).qualname().c_str());
}

// No creation stack is kept; warnings._warn_unawaited_coroutine reads this.
PyObject* coro_origin(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* coro_running(PyObject* self, void*) {
  return PyBool_FromLong(bridge_of(self).running());
}

PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_running, nullptr, nullptr, nullptr},
    {"cr_origin", coro_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(coro_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "vendra._BridgeCoroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    coro_slots,
};

// ---------------------------------------------------------------- handlers

struct HandlerObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  HandlerBody body;
  PyObject* state;
  PyObject* dict;
  PyObject* weakrefs;
  Signature* signature;
};

PyObject* handler_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
  auto* h = reinterpret_cast<HandlerObject*>(self);
  try {
    CallDepth depth;
    std::vector<py::object> values;
    if (!h->signature->bind(args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
    py::tuple bound(values.size());
    for (size_t i = 0; i < values.size(); ++i) bound[i] = values[i];
    py::object state = py::reinterpret_borrow<py::object>(h->state ? h->state : Py_None);
    return to_python(h->body(state, py::reinterpret_borrow<py::args>(bound)),
                     h->signature->qualname().c_str())
        .release()
        .ptr();
  } catch (...) {
    restore_error_from_current();
    return nullptr;
  }
}

int handler_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* h = reinterpret_cast<HandlerObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(h->state);
  Py_VISIT(h->dict);
  return 0;
}

int handler_clear(PyObject* self) {
  auto* h = reinterpret_cast<HandlerObject*>(self);
  Py_CLEAR(h->state);
  Py_CLEAR(h->dict);
  return 0;
}

void handler_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<HandlerObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (h->weakrefs) PyObject_ClearWeakRefs(self);
  handler_clear(self);
  delete h->signature;
  h->signature = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* handler_repr(PyObject* self) {
  return PyUnicode_FromFormat(
      "<handler %s>", reinterpret_cast<HandlerObject*>(self)->signature->qualname().c_str());
}

PyMemberDef handler_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(HandlerObject, vectorcall), READONLY,
     nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(HandlerObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(HandlerObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot handler_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handler_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(handler_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(handler_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(handler_repr)},
    {Py_tp_members, handler_members},
    {0, nullptr},
};

PyType_Spec handler_spec = {
    "vendra._BridgeHandler",
    sizeof(HandlerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    handler_slots,
};

// Both types are made once per module and kept for the life of the process.
void ensure_types() {
  if (!coroutine_type) {
    // Kept only once registered: a registration that fails is tried again.
    py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&coro_spec));
    if (!type) throw py::error_already_set();
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(type);
    coroutine_type = reinterpret_cast<PyTypeObject*>(type.release().ptr());
  }
  if (!handler_type) {
    PyObject* type = PyType_FromSpec(&handler_spec);
    if (!type) throw py::error_already_set();
    handler_type = reinterpret_cast<PyTypeObject*>(type);
  }
}

}  // namespace

py::object to_python(Coro&& coro, const char* qualname) {
  ensure_types();
  auto bridge = std::make_unique<Bridge>(coro.release(), qualname);
  auto* c = PyObject_GC_New(CoroObject, coroutine_type);
  if (!c) throw py::error_already_set();
  c->bridge = bridge.release();
  c->weakrefs = nullptr;
  PyObject_GC_Track(c);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

py::object make_handler(HandlerBody body, py::object state, const char* name,
                        std::initializer_list<const char*> parameters) {
  ensure_types();
  std::vector<Param> params;
  for (const char* p : parameters) params.push_back(positional_only(p));
  auto signature = std::make_unique<Signature>(name, std::move(params));
  auto* h = PyObject_GC_New(HandlerObject, handler_type);
  if (!h) throw py::error_already_set();
  h->vectorcall = handler_vectorcall;
  h->body = body;
  h->state = state.release().ptr();
  h->dict = nullptr;
  h->weakrefs = nullptr;
  h->signature = signature.release();
  PyObject_GC_Track(h);
  py::object handler = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(h));

  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::list described;
  for (const char* p : parameters) {
    described.append(parameter(py::str(p), parameter.attr("POSITIONAL_ONLY")));
  }
  handler.attr("__signature__") = inspect.attr("Signature")(described);
  handler.attr("__name__") = py::str(name);
  handler.attr("__qualname__") = py::str(name);
  return handler;
}

void init_coro(py::module_& m) {
  ensure_types();
  m.attr("_BridgeCoroutine") = py::handle(reinterpret_cast<PyObject*>(coroutine_type));
  m.attr("_BridgeHandler") = py::handle(reinterpret_cast<PyObject*>(handler_type));
}

}  // namespace vcore
