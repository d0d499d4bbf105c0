#include "core/py.hpp"

#include "core/args.hpp"
#include "core/module.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace vcore {

void pass_thread_exit() {
#if defined(__GLIBCXX__)
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
#else
  // libc++abi gives the forced unwind (like any exception not thrown by C++)
  // no C++ type: whatever has none goes on.
  if (!abi::__cxa_current_exception_type()) throw;
#endif
}

namespace {

// What `raise value` raises: an exception instance as itself, an exception
// class called without arguments; anything else is the interpreter's
// TypeError.
py::object raisable(py::handle value) {
  PyObject* v = value.ptr();
  if (PyExceptionInstance_Check(v)) return py::reinterpret_borrow<py::object>(value);
  if (PyExceptionClass_Check(v)) {
    PyObject* made = PyObject_CallNoArgs(v);
    if (!made) throw py::error_already_set();
    py::object instance = py::reinterpret_steal<py::object>(made);
    if (!PyExceptionInstance_Check(made)) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %R", v,
                   Py_TYPE(made));
      throw py::error_already_set();
    }
    return instance;
  }
  PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  throw py::error_already_set();
}

}  // namespace

void set_cause(py::handle exc, py::handle cause) {
  // PyException_SetCause steals a reference and sets __suppress_context__.
  PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
}

void raise_object(py::handle exc) {
  py::object error = raisable(exc);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void raise(py::handle type, py::handle message, py::handle cause) {
  // `raise type(message) from cause`: the instance is made and checked
  // before the cause is attached.
  py::object exc = raisable(py::reinterpret_borrow<py::object>(type)(message));
  if (cause) set_cause(exc, cause);
  raise_object(exc);
}

void raise(py::handle type, const std::string& message, py::handle cause) {
  raise(type, py::str(message), cause);
}

py::object fetch_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return py::object();
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return py::reinterpret_steal<py::object>(value);
}

void restore_error_from_current() {
  pass_thread_exit();
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
  }
}

bool error_matches(const py::error_already_set& err, py::handle type) {
  return PyErr_GivenExceptionMatches(err.type().ptr(), type.ptr()) != 0;
}

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

bool is_exact_bool(py::handle value) { return PyBool_Check(value.ptr()); }

void require_instance(py::handle value, py::handle type, const char* message) {
  int r = PyObject_IsInstance(value.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  if (!r) raise(PyExc_TypeError, std::string(message));
}

void require_str(py::handle value, const char* message) {
  if (!is_str(value)) raise(PyExc_TypeError, std::string(message));
}

py::object getattr_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  // surrogatepass keeps lone surrogates from failing; callers use this for
  // comparison or ASCII texts only.
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  char* data = nullptr;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::object dict_get(py::handle dict, py::handle key, py::object fallback) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return fallback;
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object dict_get(py::handle dict, const char* key, py::object fallback) {
  return dict_get(dict, py::str(key), std::move(fallback));
}

std::pair<py::object, py::object> pair_items(py::handle value, const char* message) {
  // Read from the tuple's or list's own storage, as the interpreter's
  // unpacking reads a tuple: a subclass's __len__ or __getitem__ (which
  // may fail, or change the pair) is never consulted.
  PyObject* v = value.ptr();
  const bool is_tuple = PyTuple_Check(v);
  if (!is_tuple && !PyList_Check(v)) raise(PyExc_ValueError, std::string(message));
  if ((is_tuple ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v)) != 2) {
    raise(PyExc_ValueError, std::string(message));
  }
  PyObject* first = is_tuple ? PyTuple_GET_ITEM(v, 0) : PyList_GET_ITEM(v, 0);
  PyObject* second = is_tuple ? PyTuple_GET_ITEM(v, 1) : PyList_GET_ITEM(v, 1);
  return {py::reinterpret_borrow<py::object>(first), py::reinterpret_borrow<py::object>(second)};
}

py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& [key, value] : items) d[py::str(key)] = value;
  return d;
}

bool has_attr(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

bool contains(py::handle container, py::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

namespace {

// `key, value = pair` compiled by the interpreter, so that unpacking a value
// that is not a pair fails with its own errors (their texts differ between
// versions). Made once per process and never released.
PyObject* pair_unpacker() {
  static PyObject* unpack = nullptr;
  if (!unpack) {
    unpack = defined_in_python("def unpack(pair):\n    key, value = pair\n    return key, value\n",
                               "unpack", "<vendra core>")
                 .release()
                 .ptr();
  }
  return unpack;
}

}  // namespace

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
  PyObject* p = pair.ptr();
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1))};
  }
  PyObject* both = PyObject_CallOneArg(pair_unpacker(), p);
  if (!both) throw py::error_already_set();
  py::object items = py::reinterpret_steal<py::object>(both);
  return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(both, 0)),
          py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(both, 1))};
}

namespace {

// mapping.get(key) (no fallback given) or mapping.get(key, fallback).
py::object call_get(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback ? fallback : py::handle(Py_None));
  }
  py::object method = mapping.attr("get");
  PyObject* value = fallback ? PyObject_CallFunctionObjArgs(method.ptr(), key.ptr(),
                                                            fallback.ptr(), nullptr)
                             : PyObject_CallOneArg(method.ptr(), key.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace

py::object get(py::handle mapping, py::handle key) { return call_get(mapping, key, {}); }

py::object get(py::handle mapping, py::handle key, py::handle fallback) {
  return call_get(mapping, key, fallback);
}

py::object get(py::handle mapping, const char* key) { return get(mapping, py::str(key)); }

py::object get(py::handle mapping, const char* key, py::handle fallback) {
  return call_get(mapping, py::str(key), fallback);
}

py::object iter_of(py::handle iterable) {
  PyObject* iterator = PyObject_GetIter(iterable.ptr());
  if (!iterator) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(iterator);
}

py::object next_item(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (!item && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

Cursor::Cursor(py::handle iterable) {
  PyObject* v = iterable.ptr();
  indexed_ = PyList_CheckExact(v) || PyTuple_CheckExact(v);
  source_ = indexed_ ? py::reinterpret_borrow<py::object>(iterable) : iter_of(iterable);
}

namespace {
// This thread's native calls (one record, so a call reads its thread's
// storage once).
struct NativeCalls {
  // Calls now open on this thread, within this module.
  int depth = 0;
  // Below this address a call would leave too little of the thread's stack
  // for what the call itself and the error that refuses it still need; 0
  // until it is known, 1 where the stack cannot be known.
  std::uintptr_t stack_floor = 0;
};
thread_local NativeCalls native_calls;

std::uintptr_t floor_of(std::uintptr_t low, size_t size) {
  const size_t margin = std::min<size_t>(size / 4, 256 * 1024);
  return low + margin;
}

std::uintptr_t find_stack_floor() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0 && low && size;
    pthread_attr_destroy(&attr);
    if (known) return floor_of(reinterpret_cast<std::uintptr_t>(low), size);
  }
#elif defined(__APPLE__)
  // The stack grows down from the address macOS reports.
  const pthread_t self = pthread_self();
  const auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  const size_t size = pthread_get_stacksize_np(self);
  if (high && size && size < high) return floor_of(high - size, size);
#endif
  return 1;
}

// Whether the running thread's stack is nearly used up.
bool stack_nearly_exhausted(NativeCalls& calls) {
  if (!calls.stack_floor) calls.stack_floor = find_stack_floor();
  char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here) < calls.stack_floor;
}
}  // namespace

CallDepth::CallDepth() {
  // The interpreter's own count first (from 3.12 it counts C calls apart
  // from Python ones, against a bound sized for its own frames); ours keeps
  // a chain of native frames, which are larger, within the Python bound and
  // within what is left of the thread's stack (a raised recursion limit or
  // a thread with a small stack must not let it run out).
  if (Py_EnterRecursiveCall(" while calling a Python object")) throw py::error_already_set();
  thread_ = _PyThreadState_UncheckedGet();
  NativeCalls& calls = native_calls;
  if (calls.depth >= Py_GetRecursionLimit() || stack_nearly_exhausted(calls)) {
    Py_LeaveRecursiveCall();
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
    throw py::error_already_set();
  }
  ++calls.depth;
  depth_ = &calls.depth;
}

CallDepth::~CallDepth() {
  --*depth_;
  // A thread ended at interpreter exit is unwound without its thread state
  // (before 3.12 the state in use is another thread's): nothing to count.
  if (_PyThreadState_UncheckedGet() == thread_) Py_LeaveRecursiveCall();
}

void bind_host(py::module_ target, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* name : names) target.attr(name) = source.attr(name);
}

py::object module_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::object make_class(const char* name, py::tuple bases, py::dict ns, const char* module) {
  ns["__module__"] = py::str(module);
  if (!ns.contains("__qualname__")) ns["__qualname__"] = py::str(name);
  py::object meta = py::module_::import("types").attr("new_class");
  py::object body = function("make_class.<locals>.exec_body", {positional("ns")},
                             [ns](py::object target) { target.attr("update")(ns); });
  return meta(py::str(name), bases, py::dict(), body);
}

py::object make_dataclass(const char* name, py::list fields, const char* module, bool frozen,
                          py::dict namespace_) {
  py::object make = py::module_::import("dataclasses").attr("make_dataclass");
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 make_dataclass sets __module__ itself, to the calling frame's
  // module unless told; a call from C has no frame of its own, so it would
  // name whatever Python code is running (the import machinery at load).
  return make(py::str(name), fields, py::arg("namespace") = namespace_, py::arg("frozen") = frozen,
              py::arg("module") = py::str(module));
#else
  // Before 3.12 there is no module= and the namespace's __module__ stands.
  namespace_["__module__"] = py::str(module);
  return make(py::str(name), fields, py::arg("namespace") = namespace_, py::arg("frozen") = frozen);
#endif
}

py::object dc_field(py::kwargs kwargs) {
  return py::module_::import("dataclasses").attr("field")(**kwargs);
}

py::object defined_in_python(const char* source, const char* name, const char* filename) {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  py::object code =
      py::reinterpret_steal<py::object>(Py_CompileString(source, filename, Py_file_input));
  if (!code) throw py::error_already_set();
  py::object done =
      py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
  if (!done) throw py::error_already_set();
  PyObject* fn = PyDict_GetItemString(ns.ptr(), name);
  if (!fn) throw std::logic_error(std::string(name) + " not defined by its source");
  return py::reinterpret_borrow<py::object>(fn);
}

py::object call_holding(py::handle lock, py::handle body) {
  static PyObject* held = nullptr;  // made once per process, never released
  if (!held) {
    held = defined_in_python("def held(lock, body):\n"
                             "    with lock:\n"
                             "        return body()\n",
                             "held", "<vendra core>")
               .release()
               .ptr();
  }
  PyObject* result = PyObject_CallFunctionObjArgs(held, lock.ptr(), body.ptr(), nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

py::object run_sync(py::object coroutine) {
  return py::module_::import("asyncio").attr("run")(coroutine);
}

namespace {
std::string subinterpreter_refusal(const char* dotted_name) {
  return std::string("module ") + dotted_name + " does not support loading in subinterpreters";
}
}  // namespace

bool loads_in_this_interpreter(const char* dotted_name) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_SetString(PyExc_ImportError, subinterpreter_refusal(dotted_name).c_str());
  return false;
}

void refuse_outside_main_interpreter(const char* dotted_name) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    throw std::runtime_error(subinterpreter_refusal(dotted_name));
  }
}

}  // namespace vcore
