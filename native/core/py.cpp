#include "core/py.hpp"

#include "core/args.hpp"

#include <new>



namespace vcore {

void set_cause(py::handle exc, py::handle cause) {
  // PyException_SetCause steals a reference and sets __suppress_context__.
  PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
}

void raise_object(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void raise(py::handle type, py::handle message, py::handle cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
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

py::str str_of(py::handle value) {
  if (is_plain_container(value)) return container_repr(value);
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str repr_of(py::handle value) {
  if (is_plain_container(value)) return container_repr(value);
  PyObject* s = PyObject_Repr(value.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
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
  PyObject* v = value.ptr();
  if (!(PyTuple_Check(v) || PyList_Check(v)) || PySequence_Size(v) != 2) {
    raise(PyExc_ValueError, std::string(message));
  }
  py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
  return {pair[0], pair[1]};
}

py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& [key, value] : items) d[py::str(key)] = value;
  return d;
}

RecursionGuard::RecursionGuard(const char* where) {
  if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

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

py::object run_sync(py::object coroutine) {
  return py::module_::import("asyncio").attr("run")(coroutine);
}

}  // namespace vcore
