/*
 * Builds Python callables from C++ bodies and binds each vectorcall into one value per declared
 * parameter, refusing bad calls with TypeErrors worded as CPython words them. A Signature checks
 * and counts its parameter list once, at construction, and interns the names. bind then places
 * positionals, packs any surplus into *args, routes keywords through keyword_slot or
 * refuse_keyword, reports surplus positionals, and finally fills fallbacks or reports missing
 * parameters. The native function type owns a Callable whose vectorcall runs bind and then the
 * body; its descriptor binds `self` only for methods.
 */
#include "core/args.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace vcore {

namespace {

// plural(1, "argument") gives "1 argument"; plural(3, "argument") gives "3 arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 'a', 'a' and 'b', 'a', 'b', and 'c' — as Python lists missing arguments.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator before name i: the last name gets " and ", or ", and " when there are three or
    // more names; every other name gets ", ". An empty list yields an empty string.
    if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Returns false so that bind, which reports failure as false with a Python error set, can write
// `return set_type_error(...)`.
bool set_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

// The parameter a keyword names, matched as the interpreter matches it: by
// identity first (call sites pass interned names), then by ==, the keyword
// on the left so that a str subclass's own __eq__ decides. Returns the index,
// size() for none, or -1 with an error set.
long Signature::keyword_slot(PyObject* keyword) const {
  // The search starts at posonly_ because positional-only names cannot be passed as keywords. Such
  // a keyword comes back as count, and refuse_keyword reports it.
  const size_t count = params_.size();
  if (PyUnicode_CheckExact(keyword)) {
    // Names are distinct plain strs: one pass by identity or text finds what
    // the two passes below find.
    for (size_t i = posonly_; i < count; ++i) {
      // The names of *args and **kwargs are not keywords either. With star_args("args"), a call
      // f(args=1) lands in **kwargs or is refused.
      if (is_star(i)) continue;
      if (names_[i] == keyword || PyUnicode_Compare(keyword, names_[i]) == 0) {
        return static_cast<long>(i);
      }
    }
    return static_cast<long>(count);
  }
  // The whole identity pass runs before any __eq__, so a str subclass's comparison runs only when
  // no name matches by pointer.
  for (size_t i = posonly_; i < count; ++i) {
    if (names_[i] == keyword && !is_star(i)) return static_cast<long>(i);
  }
  for (size_t i = posonly_; i < count; ++i) {
    if (is_star(i)) continue;
    const int same = PyObject_RichCompareBool(keyword, names_[i], Py_EQ);
    // A raising __eq__ gives -1 with its error set, and bind returns false.
    if (same < 0) return -1;
    if (same) return static_cast<long>(i);
  }
  return static_cast<long>(count);
}

// Refuses `keyword`, which names no parameter: when positional-only names
// were given as keywords, Python lists every such keyword of the call, in
// parameter order; otherwise it names this one. Both messages are made from
// the keyword objects themselves (str() of them, or their text when joined).
bool Signature::refuse_keyword(PyObject* keyword, PyObject* kwnames) const {
  if (posonly_) {
    py::list given;
    for (size_t i = 0; i < posonly_; ++i) {
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j) {
        PyObject* other = PyTuple_GET_ITEM(kwnames, j);
        // The identity test spares a comparison call. Here the parameter name is on the left,
        // unlike in keyword_slot.
        const int same =
            other == names_[i] ? 1 : PyObject_RichCompareBool(names_[i], other, Py_EQ);
        if (same < 0) return false;
        // The outer loop runs over parameters, so the list follows parameter order, not the order
        // of the call's keywords.
        if (same && PyList_Append(given.ptr(), other) < 0) return false;
      }
    }
    // When no keyword of the call names a positional-only parameter, this falls through to the
    // single-keyword message. Example: for `def f(a, /, b)`, the call f(a=1) lists 'a'.
    if (PyList_GET_SIZE(given.ptr()) > 0) {
      py::object joined =
          py::reinterpret_steal<py::object>(PyUnicode_Join(py::str(", ").ptr(), given.ptr()));
      if (!joined) return false;
      PyErr_Format(PyExc_TypeError,
                   "%s() got some positional-only arguments passed as keyword arguments: '%U'",
                   qualname_.c_str(), joined.ptr());
      return false;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(),
               keyword);
  return false;
}

Signature::Signature(std::string qualname, std::vector<Param> params)
    : qualname_(std::move(qualname)), params_(std::move(params)) {
  ParamKind last = ParamKind::PositionalOnly;
  for (size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    // Kinds must not decrease in enum order: PositionalOnly, Positional, KeywordOnly,
    // VarPositional, VarKeyword. So *args is listed after keyword-only parameters, {star_args(),
    // keyword("k")} throws, and a second *args or **kwargs throws too.
    if (p.kind < last || (p.kind == last && (p.kind == ParamKind::VarPositional ||
                                             p.kind == ParamKind::VarKeyword))) {
      throw std::logic_error(qualname_ + ": parameters out of order");
    }
    last = p.kind;
    switch (p.kind) {
      case ParamKind::PositionalOnly:
        // positional_ counts positional-only parameters as well. It is the number of parameters
        // that can be filled by position.
        ++posonly_;
        ++positional_;
        break;
      case ParamKind::Positional:
        ++positional_;
        break;
      case ParamKind::VarPositional:
        // Stays -1 when there is no *args; bind tests for >= 0.
        varargs_ = static_cast<long>(i);
        break;
      case ParamKind::VarKeyword:
        varkw_ = static_cast<long>(i);
        break;
      case ParamKind::KeywordOnly:
        break;
    }
  }
  // The names are made once the list is known to be well formed, into room
  // reserved first, so that each is owned by names_ as soon as it is made;
  // a constructor that throws is not followed by its destructor.
  names_.reserve(params_.size());
  for (const Param& p : params_) {
    // The names are interned so that interned keywords from call sites match by pointer in
    // keyword_slot.
    PyObject* name = PyUnicode_InternFromString(p.name);
    if (!name) {
      for (PyObject* made : names_) Py_DECREF(made);
      names_.clear();
      throw py::error_already_set();
    }
    names_.push_back(name);
  }
}

Signature::~Signature() {
  for (PyObject* name : names_) Py_XDECREF(name);
}

bool Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames,
                     std::vector<py::object>& out) const {
  const size_t count = params_.size();
  // Every slot starts null, and a null slot means "not given yet". Both the duplicate check and
  // the missing check rely on this.
  out.assign(count, py::object());
  // Example: with positional_ = 2 and nargs = 3, two values are placed. The third goes into *args,
  // or with no *args it triggers the "takes 2 positional arguments but 3 were given" error.
  const size_t placed = nargs < positional_ ? nargs : positional_;
  for (size_t i = 0; i < placed; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
  if (varargs_ >= 0) {
    const size_t extra = nargs > positional_ ? nargs - positional_ : 0;
    PyObject* rest = PyTuple_New(static_cast<Py_ssize_t>(extra));
    if (!rest) return false;
    for (size_t i = 0; i < extra; ++i) {
      // PyTuple_SET_ITEM steals a reference, so the borrowed argument is increfed first.
      Py_INCREF(args[positional_ + i]);
      PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i), args[positional_ + i]);
    }
    out[static_cast<size_t>(varargs_)] = py::reinterpret_steal<py::object>(rest);
  }
  py::object extra_keywords;
  if (varkw_ >= 0) {
    // The dict sits in its slot before the keyword loop, so unmatched keywords added through
    // extra_keywords appear in the bound value.
    extra_keywords = py::dict();
    out[static_cast<size_t>(varkw_)] = extra_keywords;
  }

  // The name for messages, built only when a call is refused.
  const auto fn = [this] { return qualname_ + "()"; };
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // Vectorcall puts keyword values right after the nargs positionals, in kwnames order.
    PyObject* value = args[nargs + static_cast<size_t>(k)];
    if (!PyUnicode_Check(keyword)) return set_type_error(fn() + " keywords must be strings");
    const long slot = keyword_slot(keyword);
    if (slot < 0) return false;
    const size_t at = static_cast<size_t>(slot);
    // count means no parameter matched: the keyword goes to **kwargs if there is one, otherwise
    // the call is refused.
    if (at == count) {
      if (varkw_ >= 0) {
        if (PyDict_SetItem(extra_keywords.ptr(), keyword, value) < 0) return false;
        continue;
      }
      return refuse_keyword(keyword, kwnames);
    }
    // The slot was already filled, either by a positional or by an earlier keyword. Example: `def
    // f(a)` called as f(1, a=2).
    if (out[at]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                   qualname_.c_str(), keyword);
      return false;
    }
    out[at] = py::reinterpret_borrow<py::object>(value);
  }

  // This is checked after the keywords so that keyword_only_given counts the ones passed.
  if (nargs > positional_ && varargs_ < 0) {
    size_t required = 0, keyword_only_given = 0;
    for (size_t i = 0; i < count; ++i) {
      const Param& p = params_[i];
      if ((p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::Positional) &&
          p.required) {
        ++required;
      }
      if (p.kind == ParamKind::KeywordOnly && out[i]) ++keyword_only_given;
    }
    const std::string takes =
        required == positional_
            ? plural(positional_, "positional argument")
            : "from " + std::to_string(required) + " to " + std::to_string(positional_) +
                  " positional arguments";
    std::string given = std::to_string(nargs);
    // Trace for `def f(a, *, k)` called as f(1, 2, k=3): required = 1 = positional_, so the
    // message reads "f() takes 1 positional argument but 2 positional arguments (and 1
    // keyword-only argument) were given".
    if (keyword_only_given) {
      given += std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
               plural(keyword_only_given, "keyword-only argument") + ")";
    }
    return set_type_error(fn() + " takes " + takes + " but " + given +
                          (nargs == 1 && !keyword_only_given ? " was" : " were") + " given");
  }

  std::vector<std::string> missing_positional, missing_keyword;
  for (size_t i = 0; i < count; ++i) {
    if (out[i]) continue;
    const Param& p = params_[i];
    if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) continue;
    if (p.required) {
      (p.kind == ParamKind::KeywordOnly ? missing_keyword : missing_positional)
          .push_back(p.name);
    } else {
      // An optional parameter left out gets its fallback, which may be a null handle.
      out[i] = p.fallback;
    }
  }
  // Missing positional parameters are reported first; missing keyword-only ones are named only
  // when no positional one is missing.
  if (!missing_positional.empty()) {
    return set_type_error(fn() + " missing " +
                          plural(missing_positional.size(), "required positional argument") +
                          ": " + quoted_names(missing_positional));
  }
  if (!missing_keyword.empty()) {
    return set_type_error(fn() + " missing " +
                          plural(missing_keyword.size(), "required keyword-only argument") +
                          ": " + quoted_names(missing_keyword));
  }
  return true;
}

// ---------------------------------------------------------------- the callable type

namespace {

// vectorcall must hold the entry point at the offset exported as __vectorcalloffset__. callable is
// owned here and deleted in dealloc. weakrefs is the weak-reference list.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Callable* callable;
  PyObject* weakrefs;
};

PyTypeObject* function_type = nullptr;

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  // Any C++ exception, including error_already_set, becomes the current Python error, and the
  // function returns nullptr.
  Callable* c = reinterpret_cast<FunctionObject*>(self)->callable;
  try {
    // Counted as the interpreter counts a call of its own C functions: a
    // method overridden on an instance by another native method that calls
    // it back has no Python frame between the two.
    CallDepth depth;
    std::vector<py::object> values;
    if (!c->signature->bind(args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
    py::object result = c->body(values);
    // The new reference passes to the caller.
    return result.release().ptr();
  } catch (...) {
    restore_error_from_current();
    return nullptr;
  }
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Weak references are cleared while callable is still intact.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  delete f->callable;
  f->callable = nullptr;
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type, taken at allocation and dropped
  // here last.
  Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  Callable* c = reinterpret_cast<FunctionObject*>(self)->callable;
  // A function without binds_self, or one read through the class or None, comes back as itself.
  // Otherwise obj becomes the first positional argument, matching the "self" or "cls" that
  // with_first prepends.
  if (!c->binds_self || obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  Callable* c = reinterpret_cast<FunctionObject*>(self)->callable;
  return PyUnicode_FromFormat("<built-in function %s>", c->signature->qualname().c_str());
}

PyObject* get_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->callable->name.c_str());
}

PyObject* get_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(
      reinterpret_cast<FunctionObject*>(self)->callable->signature->qualname().c_str());
}

// __module__ per function, as Python functions have it; a getset in the type
// would shadow the type's own __module__, so it is answered here.
PyObject* function_getattro(PyObject* self, PyObject* name) {
  // __module__ is intercepted before the generic lookup; an empty module string reads as None.
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
    const std::string& m = reinterpret_cast<FunctionObject*>(self)->callable->module;
    if (m.empty()) Py_RETURN_NONE;
    return PyUnicode_FromString(m.c_str());
  }
  return PyObject_GenericGetAttr(self, name);
}

PyObject* get_doc(PyObject* self, void*) {
  const std::string& doc = reinterpret_cast<FunctionObject*>(self)->callable->doc;
  if (doc.empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

// No setters are given, so these attributes are read-only.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __vectorcalloffset__ tells the type where each instance's vectorcall pointer lives;
// __weaklistoffset__ enables weak references.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call lets callers that use tp_call reach function_vectorcall too.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Python code cannot instantiate this type; instances come only from make_callable.
PyType_Spec function_spec = {
    "vendra.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

PyTypeObject* ensure_function_type() {
  if (!function_type) {
    // Made once per module and kept for the life of the process.
    PyObject* type = PyType_FromSpec(&function_spec);
    // On failure function_type stays null, so the next call tries again.
    if (!type) throw py::error_already_set();
    function_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return function_type;
}

}  // namespace

py::object make_callable(std::unique_ptr<Callable> callable) {
  PyTypeObject* type = ensure_function_type();
  // If allocation fails, the unique_ptr still owns the callable and frees it; ownership moves to
  // the object only afterwards.
  auto* f = PyObject_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->callable = callable.release();
  f->weakrefs = nullptr;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// ---------------------------------------------------------------- helpers

namespace detail {

// Example: add_method with {positional("name")} prepends "self", so the body must take 2
// parameters.
void check_arity(const Signature& sig, size_t body_arity) {
  if (sig.size() != body_arity) {
    throw std::logic_error(sig.qualname() + ": body takes " + std::to_string(body_arity) +
                           " parameters for " + std::to_string(sig.size()));
  }
}

std::string qualified(py::handle scope, const char* name) {
  // A class whose __qualname__ is "Outer.Inner", with name "get", gives "Outer.Inner.get".
  return utf8(scope.attr("__qualname__")) + "." + name;
}

std::string module_of(py::handle scope) {
  // A module answers with its __name__ and a class with its __module__. A missing or non-str value
  // gives an empty string, which __module__ then reads as None.
  py::object module = getattr_or(scope, PyModule_Check(scope.ptr()) ? "__name__" : "__module__",
                                 py::none());
  return is_str(module) ? utf8(module) : std::string();
}

std::vector<Param> with_first(const char* first, std::initializer_list<Param> params) {
  std::vector<Param> all;
  all.reserve(params.size() + 1);
  // The implicit first parameter is a required positional parameter.
  all.push_back(Param{first, ParamKind::Positional, true, {}});
  for (const Param& p : params) all.push_back(p);
  return all;
}

}  // namespace detail

// ---------------------------------------------------------------- kind checks

void wrong_kind(const std::string& function, const char* argument, const char* expected,
                py::handle got) {
  // The message names the type of the value, never the value itself.
  raise(PyExc_TypeError, function + "() argument '" + argument + "' must be " + expected +
                             ", not " + utf8(py::type::of(got).attr("__name__")));
}

void wrong_kind(const char* function, const char* argument, const char* expected, py::handle got) {
  wrong_kind(std::string(function), argument, expected, got);
}

void expect_str(const char* function, const char* argument, py::handle value) {
  // PyUnicode_Check accepts str subclasses, as PyDict_Check and PyList_Check below accept dict and
  // list subclasses.
  if (!PyUnicode_Check(value.ptr())) wrong_kind(function, argument, "str", value);
}

void expect_dict(const char* function, const char* argument, py::handle value) {
  if (!PyDict_Check(value.ptr())) wrong_kind(function, argument, "dict", value);
}

void expect_list(const char* function, const char* argument, py::handle value) {
  if (!PyList_Check(value.ptr())) wrong_kind(function, argument, "list", value);
}

}  // namespace vcore
