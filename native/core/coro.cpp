#include "core/coro.hpp"

#include <optional>

namespace vcore {

bool Coro::Awaiter::await_ready() {
  // Like GET_AWAITABLE: native coroutines are driven directly, anything else
  // through the iterator its __await__ returns.
  if (PyCoro_CheckExact(awaitable.ptr())) {
    iterator = awaitable;
  } else {
    py::object method = getattr_or(awaitable, "__await__", py::none());
    if (method.is_none()) {
      raise(PyExc_TypeError, "object " + utf8(py::type::of(awaitable).attr("__name__")) +
                                 " can't be used in 'await' expression");
    }
    iterator = method();
    if (!PyIter_Check(iterator.ptr()) || PyCoro_CheckExact(iterator.ptr())) {
      raise(PyExc_TypeError, "__await__() returned non-iterator of type '" +
                                 utf8(py::type::of(iterator).attr("__name__")) + "'");
    }
  }
  return false;
}

py::object Coro::Awaiter::await_resume() {
  py::object error = std::move(promise->resume_error);
  py::object value = std::move(promise->resume_value);
  promise->resume_error = py::object();
  promise->resume_value = py::object();
  if (error) raise_object(error);
  return value ? value : py::none();
}

Coro::Awaiter Coro::operator co_await() && {
  return await_py(to_python(std::move(*this), "coroutine"));
}

namespace {

// The Python face of one C++ coroutine frame.
class BridgeCoroutine {
 public:
  BridgeCoroutine(Coro::Handle h, std::string name) : handle_(h), name_(std::move(name)) {}
  BridgeCoroutine(const BridgeCoroutine&) = delete;
  BridgeCoroutine& operator=(const BridgeCoroutine&) = delete;

  ~BridgeCoroutine() {
    if (!handle_) return;
    if (started_ && !handle_.done()) {
      // Like a generator's finalizer: give the body its GeneratorExit so
      // its clean-up runs, and report what goes wrong as unraisable.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      try {
        close();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("bridge coroutine finalizer");
      } catch (...) {
      }
      PyErr_Restore(type, value, tb);
    }
    destroy();
  }

  const std::string& name() const { return name_; }
  bool running() const { return running_; }

  py::object send(py::object value) {
    check_can_run();
    if (!started_ && !value.is_none()) {
      raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    }
    return step(std::move(value), py::object());
  }

  py::object throw_(py::args args) {
    py::object exc = normalize_exception(args);
    check_running();
    if (!handle_) raise_object(exc);
    return step(py::none(), exc);
  }

  py::object close() {
    check_running();
    if (!handle_) return py::none();
    if (!started_) {
      destroy();
      return py::none();
    }
    py::object exit = py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)();
    try {
      step(py::none(), exit);
    } catch (py::error_already_set& e) {
      if (error_matches(e, PyExc_GeneratorExit) || error_matches(e, PyExc_StopIteration)) {
        return py::none();
      }
      throw;
    }
    raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
  }

 private:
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

  void check_can_run() const {
    check_running();
    if (!handle_) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  }

  static py::object normalize_exception(const py::args& args) {
    if (args.empty() || args.size() > 3) {
      raise(PyExc_TypeError, "throw expected at least 1 argument and at most 3");
    }
    py::object type = args[0];
    py::object value = args.size() > 1 ? py::object(args[1]) : py::none();
    py::object tb = args.size() > 2 ? py::object(args[2]) : py::none();
    py::object exc;
    if (PyExceptionInstance_Check(type.ptr())) {
      if (!value.is_none()) {
        raise(PyExc_TypeError, "instance exception may not have a separate value");
      }
      exc = type;
    } else if (PyExceptionClass_Check(type.ptr())) {
      int is_inst = value.is_none() ? 0 : PyObject_IsInstance(value.ptr(), type.ptr());
      if (is_inst < 0) throw py::error_already_set();
      if (is_inst) {
        exc = value;
      } else if (value.is_none()) {
        exc = type();
      } else if (PyTuple_Check(value.ptr())) {
        exc = type(*py::reinterpret_borrow<py::tuple>(value));
      } else {
        exc = type(value);
      }
    } else {
      raise(PyExc_TypeError,
            "exceptions must be classes or instances deriving from BaseException, not " +
                utf8(py::type::of(type).attr("__name__")));
    }
    if (!tb.is_none()) {
      if (!PyTraceBack_Check(tb.ptr())) {
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
      }
      PyException_SetTraceback(exc.ptr(), tb.ptr());
    }
    return exc;
  }

  class RunningFlag {
   public:
    explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }

   private:
    bool& flag_;
  };

  // Feeds a value or an exception into the awaited iterator. Returns what it
  // yielded, or nothing when the iterator finished and the C++ body must go
  // on (its result or error is then stored for the co_await).
  std::optional<py::object> feed(py::handle value, py::handle exc) {
    Coro::promise_type& p = handle_.promise();
    if (!p.awaiting) raise(PyExc_SystemError, "bridge coroutine suspended outside an await");
    py::object iter = p.awaiting;
    PyObject* result = nullptr;
    PySendResult status;
    if (exc) {
      if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
        // `yield from` closes the sub-iterator, then raises in the body.
        p.awaiting = py::object();
        py::object close = getattr_or(iter, "close", py::none());
        if (!close.is_none()) {
          try {
            close();
          } catch (py::error_already_set& e) {
            p.resume_error = e.value();
            return std::nullopt;
          }
        }
        p.resume_error = py::reinterpret_borrow<py::object>(exc);
        return std::nullopt;
      }
      py::object thrower = getattr_or(iter, "throw", py::none());
      if (thrower.is_none()) {
        p.awaiting = py::object();
        p.resume_error = py::reinterpret_borrow<py::object>(exc);
        return std::nullopt;
      }
      result = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
      if (result) {
        status = PYGEN_NEXT;
      } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        py::object stop = fetch_error();
        result = py::getattr(stop, "value", py::none()).release().ptr();
        status = PYGEN_RETURN;
      } else {
        status = PYGEN_ERROR;
      }
    } else {
      status = PyIter_Send(iter.ptr(), value.ptr(), &result);
    }
    if (status == PYGEN_NEXT) return py::reinterpret_steal<py::object>(result);
    p.awaiting = py::object();
    if (status == PYGEN_RETURN) {
      p.resume_value = py::reinterpret_steal<py::object>(result);
    } else {
      p.resume_error = fetch_error();
      if (!p.resume_error) {
        p.resume_error = py::reinterpret_borrow<py::object>(PyExc_SystemError)(
            "awaited iterator failed without an exception");
      }
    }
    return std::nullopt;
  }

  // One step of the coroutine: returns what it yields to the event loop, or
  // raises StopIteration(result) / the body's exception when it ends.
  py::object step(py::object value, py::object exc) {
    RunningFlag flag(running_);
    Coro::promise_type& p = handle_.promise();
    if (!started_) {
      started_ = true;
      if (exc) {
        destroy();
        raise_object(exc);
      }
      handle_.resume();
    } else if (p.awaiting) {
      if (auto yielded = feed(value, exc)) return *yielded;
      handle_.resume();
    }
    while (!handle_.done()) {
      if (auto yielded = feed(py::none(), py::handle())) return *yielded;
      handle_.resume();
    }
    finish();
  }

  [[noreturn]] void finish() {
    Coro::promise_type& p = handle_.promise();
    std::exception_ptr error = p.error;
    py::object result = p.result ? p.result : py::none();
    destroy();
    if (error) std::rethrow_exception(error);
    // StopIteration(result) built as an instance, so a tuple stays a tuple.
    py::object stop = py::reinterpret_borrow<py::object>(PyExc_StopIteration)(result);
    raise_object(stop);
  }

  Coro::Handle handle_;
  std::string name_;
  bool started_ = false;
  bool running_ = false;
};

// A callable handed to event emitters; returns a bridge coroutine per call.
class BridgeHandler {
 public:
  BridgeHandler(HandlerBody body, py::object state, std::string name)
      : body_(body), state_(std::move(state)), name_(std::move(name)) {}
  py::object call(py::args args) { return to_python(body_(state_, std::move(args)), name_.c_str()); }
  const std::string& name() const { return name_; }

 private:
  HandlerBody body_;
  py::object state_;
  std::string name_;
};

}  // namespace

py::object to_python(Coro&& coro, const char* name) {
  auto owner = std::make_unique<BridgeCoroutine>(coro.release(), name);
  return py::cast(std::move(owner));
}

py::object make_handler(HandlerBody body, py::object state, const char* name,
                        std::initializer_list<const char*> parameters) {
  py::object handler = py::cast(std::make_unique<BridgeHandler>(body, std::move(state), name));
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::list params;
  for (const char* p : parameters) {
    params.append(parameter(py::str(p), parameter.attr("POSITIONAL_ONLY")));
  }
  handler.attr("__signature__") = inspect.attr("Signature")(params);
  handler.attr("__name__") = py::str(name);
  handler.attr("__qualname__") = py::str(name);
  return handler;
}

void init_coro(py::module_& m) {
  py::class_<BridgeCoroutine> coro(m, "_BridgeCoroutine", py::module_local());
  coro.def("send", &BridgeCoroutine::send)
      .def("throw", &BridgeCoroutine::throw_)
      .def("close", &BridgeCoroutine::close)
      .def("__next__", [](BridgeCoroutine& self) { return self.send(py::none()); })
      .def("__iter__", [](py::object self) { return self; })
      .def("__await__", [](py::object self) { return self; })
      .def_property_readonly("cr_running", &BridgeCoroutine::running)
      .def("__repr__", [](py::object self) {
        auto& c = self.cast<BridgeCoroutine&>();
        return "<coroutine " + c.name() + ">";
      });
  // Instances answer __name__/__qualname__ like a coroutine does; setattr on
  // the class would rename the class itself, so the descriptors go straight
  // into its dict.
  py::object name_property = py::module_::import("builtins").attr("property")(
      py::cpp_function([](BridgeCoroutine& self) { return self.name(); }));
  PyObject* cls_dict = reinterpret_cast<PyTypeObject*>(coro.ptr())->tp_dict;
  if (PyDict_SetItemString(cls_dict, "__name__", name_property.ptr()) < 0 ||
      PyDict_SetItemString(cls_dict, "__qualname__", name_property.ptr()) < 0) {
    throw py::error_already_set();
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(coro.ptr()));
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(coro);

  py::class_<BridgeHandler>(m, "_BridgeHandler", py::module_local(), py::dynamic_attr())
      .def("__call__", &BridgeHandler::call)
      .def("__repr__", [](BridgeHandler& h) { return "<handler " + h.name() + ">"; });
}

}  // namespace vcore
